// The backend's event emitter: delivers `{event, id, payload}` to the page's
// listeners of an event name. Listeners are registered by the page through
// "plugin:event|listen"; an event nobody listens to costs one map look-up.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/ipc.h"
#include "shell/base/outbox.h"

namespace velk::shell {

class EventHub final : public EventEmitter {
 public:
  explicit EventHub(std::shared_ptr<PageOutbox> outbox) : outbox_(std::move(outbox)) {}

  void emit(std::string_view event, const Json& payload) override;

  // Main thread, from the page's listen and unlisten calls.
  void listen(const std::string& event, std::int64_t handler);
  void unlisten(const std::string& event, std::int64_t handler);

  // Main thread: a new document has no listeners yet.
  void clear();

  std::size_t listener_count(const std::string& event) const;

 private:
  std::shared_ptr<PageOutbox> outbox_;
  mutable std::mutex mutex_;  // guards listeners_; pushes to the outbox happen under it
                              // so that two emits reach the page in emit order
  std::map<std::string, std::set<std::int64_t>, std::less<>> listeners_;
};

}  // namespace velk::shell
