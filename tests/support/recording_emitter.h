// Records the assistant events a test's application emits, in order.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/ipc.h"
#include "core/json.h"
#include "core/runtime.h"

namespace velk::testing {

class RecordingEmitter : public EventEmitter {
 public:
  void emit(std::string_view, const Json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back(payload);
  }
  std::vector<Json> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The events' types, in order.
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e["event"]["type"].get<std::string>());
    return out;
  }
  std::vector<Json> of_type(const std::string& type) {
    std::vector<Json> out;
    for (const auto& e : events())
      if (e["event"]["type"] == type) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Json> events_;
};

// The value of a store operation, which the test needs to succeed.
template <class T>
T ok(boost::asio::awaitable<std::expected<T, std::string>> task) {
  auto r = rt::block_on(std::move(task));
  if (!r) throw std::runtime_error("store operation failed: " + r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace velk::testing
