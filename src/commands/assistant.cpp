#include "commands/assistant.h"

#include "assistant/requests.h"
#include "assistant/tools/ask_user.h"

namespace velk::commands {

boost::asio::awaitable<CallResult> assistant_submit_user_input(AppHandle, Args args) {
  VELK_CO_TRY(auto request, args.req<assistant::AssistantSubmitUserInputRequest>("request"));
  assistant::tools::AskUserAnswer answer{std::move(request.answer), request.selected_option_index,
                                         std::move(request.selected_option_indexes)};
  VELK_CO_TRY_VOID(assistant::tools::ask_user::submit_answer(request.pending_id, std::move(answer)));
  co_return Json(nullptr);
}

}  // namespace velk::commands
