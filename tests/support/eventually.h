// Waiting in tests for something another thread or process does.
#pragma once

#include <chrono>
#include <thread>

namespace velk::testing {

// Polls `done` until it holds or a generous bound passes; the bound only
// turns a hang into a failure, it measures nothing.
template <class F>
bool eventually(F done) {
  using namespace std::chrono_literals;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace velk::testing
