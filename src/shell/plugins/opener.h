// The opener's checks, shared by the opener plugin and the services the
// shell offers to command bodies.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velk::shell {

struct PluginHost;

// Main thread. Hands `url` to the host's opener when the window's URL scope
// allows it; otherwise "The URL {} is not allowed to be opened.".
std::expected<void, std::string> open_in_scope(PluginHost& host, const std::string& url);

bool existing_absolute(const std::filesystem::path& path);

// "The path {} does not exist."
std::string path_does_not_exist(std::string_view path);

}  // namespace velk::shell
