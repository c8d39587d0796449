// Turning the argument text a model streamed for a tool call into JSON.
#pragma once

#include <string_view>

#include "core/json.h"

namespace velk::assistant::providers {

// Blank text gives {}; text that is one JSON value gives that value (of any
// kind); anything else is logged as a warning and kept as
// {"invalid_json": raw}. Never fails.
Json parse_tool_arguments(std::string_view tool_name, std::string_view raw);

}  // namespace velk::assistant::providers
