// Locks that remember a failure inside them. When code holding the lock
// throws, the lock is marked poisoned and every later attempt reports it
// (never clears it): state left half-changed must not be used as if whole.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

namespace velk {

inline constexpr const char* kPoisonedText = "poisoned lock: another task failed inside";

template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  template <class... A>
  explicit Guarded(A&&... a) : value_(std::forward<A>(a)...) {}

  // Runs `f(T&)` under the exclusive lock. The error is the lock's text,
  // which callers wrap in "Lock error: {}" and the like.
  template <class F>
  auto with(F&& f) -> std::expected<decltype(f(std::declval<T&>())), std::string> {
    using R = decltype(f(std::declval<T&>()));
    std::unique_lock lock(mu_);
    if (poisoned_) return std::unexpected(std::string(kPoisonedText));
    try {
      if constexpr (std::is_void_v<R>) {
        f(value_);
        return {};
      } else {
        return f(value_);
      }
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  // Runs `f(const T&)` under the shared lock (Mutex = std::shared_mutex).
  template <class F>
  auto read(F&& f) const -> std::expected<decltype(f(std::declval<const T&>())), std::string> {
    using R = decltype(f(std::declval<const T&>()));
    std::shared_lock lock(mu_);
    if (poisoned_) return std::unexpected(std::string(kPoisonedText));
    try {
      if constexpr (std::is_void_v<R>) {
        f(value_);
        return {};
      } else {
        return f(value_);
      }
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  bool poisoned() const { return poisoned_; }

 private:
  mutable Mutex mu_;
  mutable std::atomic<bool> poisoned_ = false;
  T value_;
};

template <class T>
using RwGuarded = Guarded<T, std::shared_mutex>;

}  // namespace velk
