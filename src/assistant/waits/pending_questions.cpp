/*
 * Keeps waiting questions in one guarded map and pairs each with a one-shot channel. add stores
 * the sender and hands the receiver to the caller; submit, take_for_session or remove then takes
 * the entry out under the same lock, so just one of them settles it.
 */
#include "assistant/waits/pending_questions.h"

#include <fmt/format.h>

#include <utility>

#include "core/try.h"

namespace velk::assistant::waits {

std::expected<rt::OneshotReceiver<PendingQuestions::Outcome>, std::string> PendingQuestions::add(
    std::string pending_id, std::string session_id) {
  auto [sender, receiver] = rt::oneshot<Outcome>();
  // Supersedes nothing itself: one question per session holds only if take_for_session runs first.
  // emplace keeps an entry already under the id, so ids must be unique.
  auto inserted = map_.with([&](Map& m) {
    m.emplace(std::move(pending_id), Entry{std::move(session_id), std::move(sender)});
  });
  if (!inserted)
    return std::unexpected(fmt::format("ask_user pending map poisoned: {}", inserted.error()));
  return std::move(receiver);
}

void PendingQuestions::remove(const std::string& pending_id) {
  (void)map_.with([&](Map& m) { m.erase(pending_id); });
}

std::vector<std::string> PendingQuestions::take_for_session(const std::string& session_id) {
  auto taken = map_.with([&](Map& m) {
    std::vector<std::string> ids;
    for (auto it = m.begin(); it != m.end();) {
      if (it->second.session_id == session_id) {
        ids.push_back(it->first);
        it->second.sender.send(Superseded{});
        it = m.erase(it);
      } else {
        ++it;
      }
    }
    return ids;
  });
  // A broken lock reads as no questions, not as an error.
  return taken ? std::move(*taken) : std::vector<std::string>{};
}

bool PendingQuestions::session_has_pending(const std::string& session_id) {
  auto found = map_.with([&](Map& m) {
    for (const auto& [id, e] : m)
      if (e.session_id == session_id) return true;
    return false;
  });
  return found.value_or(false);
}

std::expected<void, std::string> PendingQuestions::submit(const std::string& pending_id,
                                                          AskUserAnswer answer) {
  auto take = [&](Map& m) -> std::expected<void, std::string> {
    auto it = m.find(pending_id);
    if (it == m.end())
      return std::unexpected(fmt::format("No pending ask_user with id `{}`", pending_id));
    // Moved out first, since erasing would destroy the sender. The entry is gone even if the send
    // fails, so a second submit finds no such id.
    auto entry = std::move(it->second);
    m.erase(it);
    if (!entry.sender.send(std::move(answer)))
      return std::unexpected(std::string("ask_user receiver was dropped (run already ended)"));
    return {};
  };
  VELK_TRY_FMT(auto done, map_.with(take), "ask_user pending map poisoned");
  return done;
}

}  // namespace velk::assistant::waits
