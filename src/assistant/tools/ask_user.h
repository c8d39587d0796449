// The ask_user tool: one question to the user in the middle of a run,
// optionally with choices, waiting until the user answers in the chat.
//
// The questions wait in the application's PendingQuestions
// (assistant/waits/pending_questions.h), reached through the handle's
// services, with at most one question per session: a newer one supersedes
// the older. Without an application behind the handle there is nothing to
// wait in: the tool and submit_answer answer kRequestsNeedState.
//
// A waiting call owns a guard. When the call is dropped before its question
// was settled (the run was cancelled and its caller stopped waiting), the
// guard cancels the run, removes the entry and emits ask_user_resolved from
// a task of its own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "assistant/store/events.h"
#include "assistant/tools/context.h"
#include "assistant/waits/pending_questions.h"
#include "core/codec.h"

namespace velk::assistant::tools {

struct AskUserParams {
  std::string question;
  std::optional<std::vector<AskUserOption>> options;
  std::optional<bool> multi_select;
  std::optional<std::string> context;
  VELK_RECORD(AskUserParams, required("question", &T::question), defaulted("options", &T::options),
              defaulted("multiSelect", &T::multi_select), defaulted("context", &T::context));
};

using waits::AskUserAnswer;

namespace ask_user {

boost::asio::awaitable<std::expected<Json, std::string>> execute(
    const AssistantDeps& deps, const ToolExecutionContext& context, AskUserParams params);

// Hands the user's answer to the waiting call of the application behind
// the handle.
std::expected<void, std::string> submit_answer(const AppHandle& app, const std::string& pending_id,
                                               AskUserAnswer answer);

// Supersedes every question of the session; the ids removed. None without
// an application.
std::vector<std::string> take_for_session(const AppHandle& app, const std::string& session_id);

bool session_has_pending_ask(const AppHandle& app, const std::string& session_id);

// The choices shown to the user: "Other" is the UI's own, so the model's
// copies of it are dropped; no choice left gives none.
std::optional<std::vector<AskUserOption>> sanitize_options(
    std::optional<std::vector<AskUserOption>> options);

}  // namespace ask_user

}  // namespace velk::assistant::tools
