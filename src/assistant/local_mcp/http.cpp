/*
 * Answers yes or no from header text: whether a host or origin names this machine, whether a media
 * type is admitted, whether a target lies under a base path. The origin check strips the scheme
 * and passes the rest to the host check, so both share one notion of loopback. Accept elements and
 * Content-Type values go through the same normalising before they are compared. No state is kept
 * between calls, so their order does not matter.
 */
#include "assistant/local_mcp/http.h"

#include <cctype>
#include <string>

namespace velk::assistant::local_mcp::http {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast matters: `std::tolower` is undefined for a negative char, which a byte above 0x7F can
  // be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

// `text` from ';' on dropped, blanks trimmed, lower case.
std::string media_type_of(std::string_view text) {
  return lower(trim(text.substr(0, text.find(';'))));
}

// True when the parameters of one Accept element (after its first ';')
// hold q=0, q=0.0, q=0.00 or q=0.000.
bool zero_quality(std::string_view params) {
  // The first q parameter decides. "q=0.00" gives true; "q=0.5" stops at the '5' and gives false,
  // as does a q with no value. A name that merely starts with q, such as "quality=0", is passed
  // over because no '=' follows the q.
  while (!params.empty()) {
    const auto semi = params.find(';');
    auto param = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q')) continue;
    param.remove_prefix(1);
    param = trim(param);
    if (param.empty() || param.front() != '=') continue;
    param = trim(param.substr(1));
    if (param.empty() || param.front() != '0') return false;
    for (char c : param.substr(1))
      if (c != '.' && c != '0') return false;
    return true;
  }
  return false;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  const std::string h = lower(host);
  std::string_view name = h;
  // Must come before the split at the first colon, which would leave an empty name and refuse the
  // bare address.
  if (name == "::1") return true;
  if (name.starts_with('[')) {
    const auto close = name.find(']');
    if (close == std::string_view::npos || name.substr(1, close - 1) != "::1") return false;
    // For "[::1]:8080" the bracket closes at index 4, so the address is the 3 characters from
    // index 1 and `rest` is ":8080".
    const auto rest = name.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && is_port(rest.substr(1)));
  }
  if (const auto colon = name.find(':'); colon != std::string_view::npos) {
    // Everything after the first colon has to be a port, so "localhost:80:90" fails on its second
    // colon.
    if (!is_port(name.substr(colon + 1))) return false;
    name = name.substr(0, colon);
  }
  return name == "localhost" || name == "127.0.0.1";
}

bool is_loopback_origin(std::string_view origin) {
  const std::string o = lower(origin);
  std::string_view rest = o;
  if (rest.starts_with("http://"))
    rest.remove_prefix(7);
  else if (rest.starts_with("https://"))
    rest.remove_prefix(8);
  else
    return false;
  if (rest.find_first_of("/?#@\\") != std::string_view::npos) return false;
  return is_loopback_host(rest);
}

bool accepts(std::string_view accept, std::string_view media_type) {
  const auto slash = media_type.find('/');
  const auto type_wildcard = std::string(media_type.substr(0, slash)) + "/*";
  while (!accept.empty()) {
    const auto comma = accept.find(',');
    const auto element = accept.substr(0, comma);
    // `accept` shrinks by one element before any `continue`, which is what ends the loop. An empty
    // value never enters it and admits nothing.
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    const auto semi = element.find(';');
    const auto range = media_type_of(element);
    if (range != media_type && range != type_wildcard && range != "*/*") continue;
    if (semi != std::string_view::npos && zero_quality(element.substr(semi + 1))) continue;
    return true;
  }
  return false;
}

bool is_json_media_type(std::string_view content_type) {
  return media_type_of(content_type) == "application/json";
}

bool path_within(std::string_view target, std::string_view base) {
  const auto path = target.substr(0, target.find('?'));
  if (!path.starts_with(base)) return false;
  const auto rest = path.substr(base.size());
  // The boundary check keeps "/mcpx" out of "/mcp" while "/mcp/x" passes. A base ending in '/'
  // already contains its boundary.
  return rest.empty() || rest.front() == '/' || base.ends_with('/');
}

}  // namespace velk::assistant::local_mcp::http
