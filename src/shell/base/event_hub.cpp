/*
 * Turns each backend event into one JSON item for the page, naming the handler ids to call, and
 * pushes it to the outbox. Events without listeners are dropped, not kept for a later one.
 */
#include "shell/base/event_hub.h"

#include "core/json.h"

namespace velk::shell {

void EventHub::emit(std::string_view event, const Json& payload) {
  // Serialised before taking the lock: payloads can be large.
  std::string body = json::dump(payload);
  std::string name = json::quote(event);
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(event);
  if (it == listeners_.end() || it->second.empty()) return;
  // Event "tick" with payload 5 and listeners 3 and 7 becomes {"e":"tick","l":[3,7],"p":5}, so the
  // payload is sent once however many listeners there are.
  std::string item = "{\"e\":" + name + ",\"l\":[";
  bool first = true;
  for (auto id : it->second) {
    if (!first) item += ',';
    item += std::to_string(id);
    first = false;
  }
  item += "],\"p\":" + body + "}";
  // The outbox discards the item if a new page begins between reading the page number and the
  // push.
  outbox_->push(std::move(item), outbox_->page());
}

void EventHub::listen(const std::string& event, std::int64_t handler) {
  std::lock_guard lock(mutex_);
  // A set, so registering the same handler twice still delivers once.
  listeners_[event].insert(handler);
}

void EventHub::unlisten(const std::string& event, std::int64_t handler) {
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(handler);
  if (it->second.empty()) listeners_.erase(it);
}

void EventHub::clear() {
  std::lock_guard lock(mutex_);
  listeners_.clear();
}

std::size_t EventHub::listener_count(const std::string& event) const {
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(event);
  return it == listeners_.end() ? 0 : it->second.size();
}

}  // namespace velk::shell
