// Bytes as text for data that travels in JSON (images sent to a model).
#pragma once

#include <string>
#include <string_view>

namespace velk {

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace velk
