// web_fetch: one public web page as text, HTML turned into Markdown.
//
// Only http and https reach the network, and only public addresses: names
// under the local suffixes are refused outright, every address a name
// resolves to must be public, and the connection is pinned to exactly the
// checked addresses (a gate on socket opening refuses anything else), so
// that no second lookup can swap them. Redirects are followed by hand, each
// hop checked again, and a fetch begun on https never falls back to http.
// The body is read as a stream and never beyond its byte budget.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/codec.h"
#include "core/json.h"

namespace velk::assistant::tools {

struct WebFetchParams {
  std::string url;
  std::optional<std::uint64_t> max_content_chars;
  std::optional<std::uint64_t> timeout_ms;
  VELK_RECORD(WebFetchParams, required("url", &T::url),
              defaulted("maxContentChars", &T::max_content_chars),
              defaulted("timeoutMs", &T::timeout_ms));
};

namespace local {

inline constexpr std::uint64_t kFetchCharsDefault = 20000, kFetchCharsMax = 100000;
inline constexpr std::uint64_t kFetchTimeoutDefault = 15000, kFetchTimeoutMax = 30000;
inline constexpr std::size_t kFetchBudgetMax = 400000, kFetchInitialCapacityMax = 16384;
inline constexpr int kFetchRedirectsMax = 5;

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;
using IpAddress = std::variant<Ipv4, Ipv6>;

// An absolute URL as libcurl's URL parser holds it (IPv4 shorthand such as
// "127.1" already spelled out, an empty path made "/").
class WebUrl {
 public:
  std::string text() const;    // the whole URL
  std::string scheme() const;  // lower case
  // As the client connects to it: an international name in its ASCII
  // form, IPv6 in brackets; "" when none.
  std::string host() const;
  std::optional<std::string> port() const;  // explicit only
  // The URL as requested: without user name, password and fragment.
  std::string request_text() const;
  // `reference` resolved against this URL; the parser's text on failure.
  std::expected<WebUrl, std::string> join(const std::string& reference) const;

  struct Handle;
  std::shared_ptr<Handle> handle;
};

std::expected<WebUrl, std::string> parse_web_fetch_url(const std::string& text);
std::expected<void, std::string> validate_web_fetch_scheme(const WebUrl& url);
bool is_blocked_web_fetch_hostname(std::string_view normalised_host);
bool is_private_web_fetch_ipv4(const Ipv4& address);
std::expected<void, std::string> reject_private_web_fetch_ip(const IpAddress& address);
std::optional<IpAddress> parse_ip_literal(std::string_view text);

// Where a redirect with `status` and `location` leads from `current`: the
// Location resolved against it, on http or https, and never from a fetch
// begun on https to plain http.
std::expected<WebUrl, std::string> next_web_fetch_url(const WebUrl& current, int status,
                                                      const std::optional<std::string>& location,
                                                      bool started_https);

boost::asio::awaitable<std::expected<Json, std::string>> execute_web_fetch(WebFetchParams params);

// Lets 127.0.0.0/8 and ::1 through the address check, so that tests can
// serve pages on loopback. Never set outside tests.
void set_loopback_allowed_for_testing(bool allowed);

}  // namespace local

}  // namespace velk::assistant::tools
