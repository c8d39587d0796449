#include "core/heap.h"

#include <malloc.h>

namespace velk::heap {

void bound_arenas() {
#ifdef M_ARENA_MAX
  ::mallopt(M_ARENA_MAX, kArenas);
#endif
}

}  // namespace velk::heap
