// A tool as it is offered to a model: its name, what it does, and the JSON
// Schema of its input. Each provider protocol writes it in its own form.
#pragma once

#include <string>

#include "core/json.h"

namespace velk::assistant::tools {

struct ToolDefinition {
  std::string name;
  std::string description;
  Json input_schema;  // an object schema, keys sorted

  bool operator==(const ToolDefinition&) const = default;
};

}  // namespace velk::assistant::tools
