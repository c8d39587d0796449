/*
 * Keeps the map of open sessions and hangs up a session's shell when it is closed. Map operations
 * run inside the registry's guard, and or_poisoned turns a failed guard into an exception. Handles
 * leave the guard as shared pointers, so closing or destroying one happens outside it.
 */
#include "terminals.h"

#include <csignal>
#include <stdexcept>
#include <utility>

namespace velk::terminals {
namespace {

template <class T>
T or_poisoned(std::expected<T, std::string> result) {
  if (!result) throw std::logic_error("terminal registry poisoned");
  return std::move(*result);
}

void or_poisoned(std::expected<void, std::string> result) {
  if (!result) throw std::logic_error("terminal registry poisoned");
}

}  // namespace

// Reads `waited` and signals in one step, so the caller must hold the killer's lock, as close
// does.
void TerminalKiller::hang_up() {
  if (waited || !child) return;
  child->kill(SIGHUP);
}

void TerminalHandle::close() {
  if (closed) closed->store(true);
  (void)killer.with([](TerminalKiller& killer) { killer.hang_up(); });
}

TerminalRegistry::TerminalRegistry() : map_(std::make_shared<Guarded<Map>>()) {}

std::shared_ptr<TerminalHandle> TerminalRegistry::get(const std::string& id) const {
  return or_poisoned(map_->with([&](Map& map) -> std::shared_ptr<TerminalHandle> {
    auto it = map.find(id);
    return it == map.end() ? nullptr : it->second;
  }));
}

void TerminalRegistry::insert(std::string id, std::shared_ptr<TerminalHandle> handle) {
  // A replaced handle is released after the lock, like everything else here.
  std::shared_ptr<TerminalHandle> replaced;
  or_poisoned(map_->with([&](Map& map) {
    if (auto it = map.find(id); it != map.end()) {
      // The old session is released but not closed: no flag is set and no signal sent.
      replaced = std::exchange(it->second, std::move(handle));
    } else {
      map.emplace(std::move(id), std::move(handle));
    }
  }));
}

std::shared_ptr<TerminalHandle> TerminalRegistry::remove(const std::string& id) {
  return or_poisoned(map_->with([&](Map& map) -> std::shared_ptr<TerminalHandle> {
    auto node = map.extract(id);
    return node.empty() ? nullptr : std::move(node.mapped());
  }));
}

void TerminalRegistry::close_all() {
  auto taken = or_poisoned(map_->with([](Map& map) { return std::exchange(map, Map{}); }));
  for (auto& [id, handle] : taken) {
    // The check covers a null handle, which insert would accept.
    if (handle) handle->close();
  }
}

}  // namespace velk::terminals
