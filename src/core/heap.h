// Process-wide settings of the allocator, made once at start.
#pragma once

namespace velk::heap {

// Bounds glibc's malloc to a few arenas (kArenas). By default every thread
// that allocates may get an arena of its own, up to eight per core; the
// process runs some sixty threads, and memory freed in an arena stays
// there, fragmented around whatever long-lived objects were allocated in
// it. Opening a thousand workspace databases at start left two thirds of
// the heap as such free space. Call it before the first thread starts:
// arenas made before it stay.
void bound_arenas();

inline constexpr int kArenas = 4;

}  // namespace velk::heap
