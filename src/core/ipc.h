// The contract between whoever delivers calls (the window's web view, velk-cmd)
// and the backend: a call by name with JSON arguments, one answer, events and
// per-call channels flowing back.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"

namespace velk {

// A per-call stream from the backend to the caller. Messages arrive in the
// order they were sent; send may be called from any thread.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual void send(const Json& message) = 0;
};

// Where backend events go: `{event, payload}` to every listener of the name.
// emit may be called from any thread and never blocks on the listener.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

using CallResult = std::expected<Json, std::string>;

// Accepts exactly one answer; may be invoked from any thread. The deliverer
// hands it to its own loop (the GTK main context) itself.
using Reply = std::function<void(CallResult)>;

// Turns the value the caller put under a channel argument's key into a
// channel. Returns null when the value is not a channel handle.
using ChannelResolver = std::function<std::shared_ptr<Channel>(const Json& handle)>;

struct Call {
  std::string name;
  Json args;  // always an object; the deliverer turns anything else into {}
  Reply reply;
  ChannelResolver channels;
};

}  // namespace velk
