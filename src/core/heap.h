// Process-wide settings of the allocator, made once at start, and the
// handing back of its free pages.
#pragma once

#include <chrono>

namespace velk::heap {

// Bounds glibc's malloc to a few arenas (kArenas). By default every thread
// that allocates may get an arena of its own, up to eight per core; the
// process runs some sixty threads, and memory freed in an arena stays
// there, fragmented around whatever long-lived objects were allocated in
// it. Opening a thousand workspace databases at start left two thirds of
// the heap as such free space. Call it before the first thread starts:
// arenas made before it stay.
//
// It also fixes how much free memory an arena may keep at its top
// (kTrimThreshold, then kTopPad after a trim). glibc raises that bound to
// twice the largest block it ever mapped apart and handed back (the answers
// of a list of a thousand workspaces are such blocks), and malloc_trim
// shrinks the top of the first arena only: the others kept up to a
// megabyte of free top resident between them.
void bound_arenas();

inline constexpr int kArenas = 4;
inline constexpr int kTrimThreshold = 128 * 1024;
inline constexpr int kTopPad = 64 * 1024;

// Asks for the allocator's free pages to go back to the system once no
// such request came for kQuiet: a closed database connection leaves its
// schema, statements and page cache as free space between records that
// live on, which glibc keeps resident unless told (malloc_trim). A burst
// of closes (a fleet's connections evicted one after the other) costs one
// trim, made on a thread of its own after the burst; nothing waits for it.
// Thread-safe; returns at once.
void release_free_pages_soon();

inline constexpr std::chrono::milliseconds kQuiet{1500};

// How many trims release_free_pages_soon has made in this process.
unsigned long trims_made();

}  // namespace velk::heap
