/*
 * Lets one holder at a time into each session through a per-session async mutex. enter finds or
 * creates the entry and waits on it; destroying the Pass releases it, and the last user erases the
 * entry.
 */
#include "assistant/waits/session_gate.h"

#include <map>
#include <mutex>

#include "core/verify.h"

namespace velk::assistant::waits {

struct SessionGate::Table {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<SessionGate::Pass::Entry>, std::less<>> entries;
};

struct SessionGate::Pass::Entry {
  // Keeps the table alive for a pass that outlives its gate; erasing the entry breaks the
  // ownership cycle.
  std::shared_ptr<SessionGate::Table> table;
  std::string session_id;
  rt::AsyncMutex mutex;
  std::size_t users = 0;  // guarded by the table's lock
};

SessionGate::SessionGate() : table_(std::make_shared<Table>()) {}

SessionGate::Pass::Pass(std::shared_ptr<Entry> entry, rt::AsyncMutex::Guard guard)
    : entry_(std::move(entry)), guard_(std::move(guard)) {}

SessionGate::Pass::~Pass() {
  if (!entry_) return;  // moved from
  // Released before the count drops; otherwise a newcomer could get a fresh entry while this mutex
  // is still held.
  guard_.reset();
  auto& t = *entry_->table;
  std::lock_guard lock(t.mu);
  if (--entry_->users == 0) t.entries.erase(entry_->session_id);
}

const std::string& SessionGate::Pass::session_id() const {
  VELK_VERIFY(entry_ != nullptr);  // a moved-from pass proves nothing
  return entry_->session_id;
}

boost::asio::awaitable<SessionGate::Pass> SessionGate::enter(std::string session_id) {
  std::shared_ptr<Pass::Entry> entry;
  {
    auto& t = *table_;
    std::lock_guard lock(t.mu);
    auto& slot = t.entries[session_id];
    if (!slot) {
      slot = std::make_shared<Pass::Entry>();
      slot->table = table_;
      slot->session_id = session_id;
    }
    // Counted before waiting: with one holder and one waiter users is 2, so the holder's exit
    // leaves 1 and the entry stays.
    ++slot->users;
    entry = slot;
  }
  auto guard = co_await entry->mutex.lock();
  co_return Pass(std::move(entry), std::move(guard));
}

std::size_t SessionGate::open_entries() const {
  auto& t = *table_;
  std::lock_guard lock(t.mu);
  return t.entries.size();
}

}  // namespace velk::assistant::waits
