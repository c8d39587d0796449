// The header checks of the own MCP server's HTTP side, apart from the
// sockets: which Host and Origin values count as this machine, what an
// Accept or Content-Type value admits, which request targets the service
// owns. Plain text in, yes or no out.
#pragma once

#include <string_view>

namespace velk::assistant::local_mcp::http {

// "localhost", "127.0.0.1", "[::1]" (or a bare "::1"), each with an
// optional ":port"; letters in any case. Anything else, a trailing dot or
// an empty port included, is another host.
bool is_loopback_host(std::string_view host);

// An "http://" or "https://" origin whose host is a loopback host as above;
// "null", paths, user information and other schemes are not.
bool is_loopback_origin(std::string_view origin);

// Whether an Accept value admits `media_type` ("type/subtype", lower case):
// the type itself, "type/*" or "*/*", unless its q is zero.
bool accepts(std::string_view accept, std::string_view media_type);

// Whether a Content-Type value's media type, parameters aside, is
// application/json.
bool is_json_media_type(std::string_view content_type);

// Whether the path of `target` (the query aside) is `base` or lies below it.
bool path_within(std::string_view target, std::string_view base);

}  // namespace velk::assistant::local_mcp::http
