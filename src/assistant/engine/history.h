// The stored history of a session rewritten into a conversation that every
// provider accepts: each tool result right after the assistant message that
// asked for it, each tool call answered, no needless repeat of a role, and
// images only for connections that take them. The stored messages are never
// changed. One normalisation serves every protocol.
#pragma once

#include <vector>

#include "assistant/providers/types.h"
#include "assistant/records/message.h"

namespace velk::assistant::engine {

// Never fails; what it drops is logged (debug for an empty assistant
// placeholder, warnings otherwise).
std::vector<providers::ProviderInputMessage> normalize_history_for_provider(
    const std::vector<AssistantMessage>& messages);

// Every image part, whatever its message's role, becomes the text part
// "[image omitted]", in place.
std::vector<providers::ProviderInputMessage> strip_unsupported_images(
    std::vector<providers::ProviderInputMessage> messages);

}  // namespace velk::assistant::engine
