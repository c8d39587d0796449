#include "shell/page_channel.h"

#include <string>

#include "core/json.h"

namespace velk::shell {

// The end mark carries the next unused index: after messages 4 and 5 it says 6, which tells how
// many came before it.
PageChannel::~PageChannel() {
  // No lock needed: nobody else holds the channel any more.
  outbox_->push("{\"c\":" + std::to_string(id_) + ",\"i\":" + std::to_string(next_) + ",\"end\":1}",
                page_);
}

void PageChannel::send(const Json& message) {
  std::string body = json::dump(message);
  // One lock covers taking the index and pushing, so concurrent sends enter the outbox in index
  // order; the message is serialised before it to keep the lock short.
  std::lock_guard lock(mutex_);
  outbox_->push("{\"c\":" + std::to_string(id_) + ",\"i\":" + std::to_string(next_++) +
                    ",\"m\":" + body + "}",
                page_);
}

std::optional<std::int64_t> channel_handle_id(const Json& handle) {
  if (!handle.is_object() || handle.size() != 1) return std::nullopt;
  auto it = handle.find(kChannelKey);
  if (it == handle.end() || !it->is_number_integer()) return std::nullopt;
  auto id = it->get<std::int64_t>();
  if (id <= 0) return std::nullopt;
  return id;
}

ChannelResolver make_channel_resolver(std::shared_ptr<PageOutbox> outbox) {
  struct State {
    std::mutex mutex;  // the resolver may be used from a worker thread
    std::map<std::int64_t, std::shared_ptr<PageChannel>> channels;
  };
  auto state = std::make_shared<State>();
  // Fixed when the resolver is made, so a channel resolved after a page change still names the old
  // document and its messages are dropped.
  const std::uint64_t page = outbox->page();
  return [state, outbox = std::move(outbox), page](const Json& handle) -> std::shared_ptr<Channel> {
    auto id = channel_handle_id(handle);
    if (!id) return nullptr;
    std::lock_guard lock(state->mutex);
    // A repeated handle shares one channel and one run of indexes. The map also keeps the channel
    // alive, so its end mark waits until the resolver's last copy is gone.
    auto& slot = state->channels[*id];
    if (!slot) slot = std::make_shared<PageChannel>(outbox, *id, page);
    return slot;
  };
}

}  // namespace velk::shell
