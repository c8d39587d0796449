#include "core/heap.h"

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/thread_check.h"

namespace velk::heap {

namespace {

using Clock = std::chrono::steady_clock;

// Never destroyed: a connection may close during static destruction, and
// the trimming thread, once started, lives as long as the process.
struct Trimmer {
  std::mutex mu;
  std::condition_variable wake;
  bool asked = false;            // guarded by mu
  Clock::time_point last_ask{};  // guarded by mu
  std::atomic<unsigned long> trims{0};

  void run() {
    rt::require_own_thread();
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [this] { return asked; });
      // Until a whole quiet spell passed since the latest request.
      while (Clock::now() < last_ask + kQuiet) wake.wait_until(lock, last_ask + kQuiet);
      asked = false;
      lock.unlock();
      ::malloc_trim(0);
      trims.fetch_add(1, std::memory_order_relaxed);
      lock.lock();
    }
  }
};

Trimmer& trimmer() {
  static auto* t = [] {
    auto* made = new Trimmer;
    std::thread([made] { made->run(); }).detach();
    return made;
  }();
  return *t;
}

}  // namespace

void bound_arenas() {
#ifdef M_ARENA_MAX
  ::mallopt(M_ARENA_MAX, kArenas);
#endif
  // Setting either also keeps the threshold for blocks of their own
  // mappings at its initial 128 KB instead of following the largest freed.
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  ::mallopt(M_TOP_PAD, kTopPad);
}

void release_free_pages_soon() {
  auto& t = trimmer();
  {
    std::lock_guard lock(t.mu);
    t.last_ask = Clock::now();
    if (t.asked) return;
    t.asked = true;
  }
  t.wake.notify_one();
}

unsigned long trims_made() { return trimmer().trims.load(std::memory_order_relaxed); }

}  // namespace velk::heap
