// The questions the ask_user tool put to the user and that wait for an
// answer in the chat, of every workspace, by a random pending id, with at
// most one per session (a newer one supersedes the older). One per
// application state, reached through AssistantServices::waiting_questions;
// the tool (assistant/tools/ask_user.h) puts questions in and waits on them.
//
// A waiting call parks on a one-shot channel whose sender sits in its entry;
// it receives the user's answer or `Superseded`. The map sits behind a plain
// mutex held only for map work and the one-shot sends (which never block),
// so an entry is either answered or superseded, never both.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "assistant/waits/pending_requests.h"
#include "core/locks.h"
#include "core/runtime.h"

namespace velk::assistant::waits {

// The user's answer to one question.
struct AskUserAnswer {
  std::string answer;
  std::optional<std::uint64_t> selected_option_index;
  std::optional<std::vector<std::uint64_t>> selected_option_indexes;
};

class PendingQuestions {
 public:
  using Outcome = std::variant<AskUserAnswer, Superseded>;

  PendingQuestions() = default;
  PendingQuestions(const PendingQuestions&) = delete;
  PendingQuestions& operator=(const PendingQuestions&) = delete;

  // Stores the session's question under the id; the channel its answer
  // comes on. "ask_user pending map poisoned: {}" when the lock is broken.
  std::expected<rt::OneshotReceiver<Outcome>, std::string> add(std::string pending_id,
                                                               std::string session_id);

  // Drops the question unanswered (its channel closes); nothing when it is
  // gone already.
  void remove(const std::string& pending_id);

  // Hands the user's answer to the waiting call: "No pending ask_user with
  // id `{}`", "ask_user receiver was dropped (run already ended)".
  std::expected<void, std::string> submit(const std::string& pending_id, AskUserAnswer answer);

  // Supersedes every question of the session; the ids removed.
  std::vector<std::string> take_for_session(const std::string& session_id);

  bool session_has_pending(const std::string& session_id);

 private:
  struct Entry {
    std::string session_id;
    rt::OneshotSender<Outcome> sender;
  };
  using Map = std::unordered_map<std::string, Entry>;

  Guarded<Map> map_;
};

}  // namespace velk::assistant::waits
