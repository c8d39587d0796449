// Per-call channels: the page passes `{"__velkChannel": id}` as an argument
// and the command body streams messages back over it. Messages are numbered
// from 0; when the backend lets go of the channel an end marker with the next
// number follows, and the page releases its callback once every message
// before it has been delivered.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/ipc.h"
#include "shell/base/outbox.h"

namespace velk::shell {

inline constexpr const char* kChannelKey = "__velkChannel";

class PageChannel final : public Channel {
 public:
  PageChannel(std::shared_ptr<PageOutbox> outbox, std::int64_t id, std::uint64_t page)
      : outbox_(std::move(outbox)), id_(id), page_(page) {}
  ~PageChannel() override;

  void send(const Json& message) override;
  std::int64_t id() const { return id_; }

 private:
  std::shared_ptr<PageOutbox> outbox_;
  const std::int64_t id_;
  const std::uint64_t page_;
  std::mutex mutex_;  // numbers and pushes one message at a time, so pushes stay in number order
  std::uint64_t next_ = 0;
};

// The channel id inside a handle, or nothing when `handle` is not one.
std::optional<std::int64_t> channel_handle_id(const Json& handle);

// A resolver for one call: each handle id gives one channel for the life of
// the resolver (and of whoever keeps the channel).
ChannelResolver make_channel_resolver(std::shared_ptr<PageOutbox> outbox);

}  // namespace velk::shell
