#include "assistant/tools/web_fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "assistant/tools/html_markdown.h"
#include "assistant/tools/web_http.h"
#include "config/text.h"
#include "core/try.h"
#include "core/utf8.h"

namespace velk::assistant::tools::local {

namespace {

constexpr std::string_view kAbsolute = "URL must be an absolute http:// or https:// URL";
constexpr std::string_view kScheme = "URL must start with http:// or https://";
constexpr std::string_view kPrivate = "Fetching private/local URLs is not allowed";
constexpr const char* kAccept = "Accept: text/html, text/plain, application/xhtml+xml";

// Only tests allow the loopback addresses; the program never does.
std::atomic<bool> loopback_allowed{false};

using utf8::ascii_lower;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "scheme:" at the start of the text, as URL syntax allows a scheme.
std::optional<std::string> syntactic_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ':') return ascii_lower(std::string(text.substr(0, i)));
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || !out) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

bool in_v4(const Ipv4& a, std::uint32_t net, int bits) {
  std::uint32_t v =
      (std::uint32_t(a[0]) << 24) | (std::uint32_t(a[1]) << 16) | (std::uint32_t(a[2]) << 8) | a[3];
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
  return (v & mask) == (net & mask);
}

constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) |
         std::uint32_t(d);
}

bool in_v6(const Ipv6& a, std::initializer_list<std::uint8_t> prefix, int bits) {
  std::array<std::uint8_t, 16> p{};
  std::copy(prefix.begin(), prefix.end(), p.begin());
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (p[i] & mask)) return false;
  }
  return true;
}

Ipv4 last_v4(const Ipv6& a) { return {a[12], a[13], a[14], a[15]}; }

bool is_loopback(const IpAddress& address) {
  if (auto* a = std::get_if<Ipv4>(&address)) return (*a)[0] == 127;
  const auto& b = std::get<Ipv6>(address);
  return in_v6(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128);
}

// One address a connection may go to, as the socket gate compares it.
struct Endpoint {
  IpAddress address;
  std::uint16_t port;
};

std::optional<Endpoint> endpoint_of(const sockaddr* sa, socklen_t len) {
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    Ipv4 a;
    std::memcpy(a.data(), &in->sin_addr, 4);
    return Endpoint{a, ntohs(in->sin_port)};
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    Ipv6 a;
    std::memcpy(a.data(), &in->sin6_addr, 16);
    return Endpoint{a, ntohs(in->sin6_port)};
  }
  return std::nullopt;
}

std::string address_text(const IpAddress& address) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (auto* a = std::get_if<Ipv4>(&address)) {
    inet_ntop(AF_INET, a->data(), buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, std::get<Ipv6>(address).data(), buf, sizeof buf);
  return fmt::format("[{}]", buf);
}

struct Target {
  std::vector<std::string> resolve;
  std::vector<Endpoint> allowed;
};

std::expected<Target, std::string> resolve_public_web_fetch_target(const WebUrl& url) {
  VELK_TRY_VOID(validate_web_fetch_scheme(url));
  std::string host = url.host();
  if (host.empty()) return std::unexpected(std::string("URL must include a host"));
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  std::string name = bare;
  while (!name.empty() && name.back() == '.') name.pop_back();
  name = ascii_lower(name);
  if (is_blocked_web_fetch_hostname(name)) return std::unexpected(std::string(kPrivate));

  std::uint16_t port = url.scheme() == "https" ? 443 : 80;
  if (auto explicit_port = url.port())
    port = static_cast<std::uint16_t>(std::stoul(*explicit_port));

  Target target;
  if (auto literal = parse_ip_literal(bare)) {
    VELK_TRY_VOID(reject_private_web_fetch_ip(*literal));
    target.allowed.push_back({*literal, port});
    return target;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(bare.c_str(), service.c_str(), &hints, &found);
  if (rc != 0)
    return std::unexpected(fmt::format("Failed to resolve URL host: {}", gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
  for (auto* ai = found; ai; ai = ai->ai_next) {
    auto e = endpoint_of(ai->ai_addr, ai->ai_addrlen);
    if (!e) continue;
    e->port = port;
    VELK_TRY_VOID(reject_private_web_fetch_ip(e->address));
    bool seen = std::any_of(target.allowed.begin(), target.allowed.end(),
                            [&](const Endpoint& x) { return x.address == e->address; });
    if (!seen) target.allowed.push_back(*e);
  }
  if (target.allowed.empty())
    return std::unexpected(std::string("URL host did not resolve to any address"));

  std::string addresses;
  for (const auto& e : target.allowed) {
    if (!addresses.empty()) addresses += ',';
    addresses += address_text(e.address);
  }
  // Pinned under the spelling of the URL and without trailing dots, which
  // the client may drop before its lookup; the socket gate holds either way.
  target.resolve.push_back(fmt::format("{}:{}:{}", bare, port, addresses));
  std::string undotted = bare;
  while (!undotted.empty() && undotted.back() == '.') undotted.pop_back();
  if (undotted != bare && !undotted.empty())
    target.resolve.push_back(fmt::format("{}:{}:{}", undotted, port, addresses));
  return target;
}

std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The first `chars` scalar values of valid UTF-8 `text`.
std::string_view first_chars(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == chars) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::expected<Json, std::string> fetch_public_url(const WebFetchParams& params,
                                                  const std::atomic<bool>& abandoned) {
  const std::uint64_t max_chars =
      std::min(params.max_content_chars.value_or(kFetchCharsDefault), kFetchCharsMax);
  const std::uint64_t timeout =
      std::min(params.timeout_ms.value_or(kFetchTimeoutDefault), kFetchTimeoutMax);
  const std::size_t budget =
      static_cast<std::size_t>(std::min<std::uint64_t>(4 * max_chars, kFetchBudgetMax));

  std::string trimmed(config::trim_white_space(params.url));
  VELK_TRY(auto url, parse_web_fetch_url(trimmed));
  VELK_TRY_VOID(validate_web_fetch_scheme(url));
  const bool started_https = url.scheme() == "https";
  int redirects = 0;

  web::HopResponse response;
  for (;;) {
    VELK_TRY(auto target, resolve_public_web_fetch_target(url));
    web::HopRequest hop;
    hop.url = url.request_text();
    hop.headers = {kAccept};
    hop.timeout_ms = static_cast<long>(timeout);
    hop.resolve = target.resolve;
    hop.may_connect = [allowed = target.allowed](const sockaddr* sa, socklen_t len) {
      auto e = endpoint_of(sa, len);
      return e && std::any_of(allowed.begin(), allowed.end(), [&](const Endpoint& x) {
               return x.address == e->address && x.port == e->port;
             });
    };
    hop.body_budget = budget;
    hop.initial_capacity = std::min(budget, kFetchInitialCapacityMax);
    hop.abandoned = &abandoned;
    hop.words = {"Fetch failed", "Failed to read response body"};
    VELK_TRY_MAP(auto got, web::perform(hop), error_text);
    if (!is_redirect(got.status)) {
      response = std::move(got);
      break;
    }
    if (redirects >= kFetchRedirectsMax)
      return std::unexpected(std::string("Fetch exceeded redirect limit"));
    ++redirects;
    VELK_TRY(url, next_web_fetch_url(url, got.status, got.location, started_https));
  }

  if (response.status < 200 || response.status > 299)
    return std::unexpected(fmt::format("Fetch returned HTTP {}", response.status));
  std::string content_type = response.content_type.value_or("");
  std::string text = config::lossy_utf8(response.body);
  response.body = std::string();
  // A page too costly to parse whole is read from its beginning, and that
  // is a cut too.
  bool shortened = false;
  if (content_type.find("text/html") != std::string::npos ||
      content_type.find("xhtml") != std::string::npos)
    text = html_to_markdown(text, &shortened);
  if (scalar_count(text) > max_chars) {
    text = std::string(first_chars(text, static_cast<std::size_t>(max_chars)));
    shortened = true;
  }
  Json out = Json::object();
  const std::size_t length = text.size();
  out["content"] = std::move(text);
  out["contentLength"] = length;
  out["contentType"] = content_type;
  out["truncated"] = response.cut || shortened;
  out["url"] = url.text();
  return out;
}

}  // namespace

std::expected<WebUrl, std::string> next_web_fetch_url(const WebUrl& current, int status,
                                                      const std::optional<std::string>& location,
                                                      bool started_https) {
  if (!location)
    return std::unexpected(fmt::format("Fetch returned HTTP {} without a Location header", status));
  if (!web::visible_ascii(*location, true))
    return std::unexpected(std::string("Redirect location is not valid UTF-8"));
  // A reference with a scheme of its own is absolute, whatever the client
  // would make of it.
  if (auto scheme = syntactic_scheme(*location); scheme && *scheme != "http" && *scheme != "https")
    return std::unexpected(std::string(kScheme));
  VELK_TRY_FMT(auto next, current.join(*location), "Invalid redirect location");
  VELK_TRY_VOID(validate_web_fetch_scheme(next));
  if (started_https && next.scheme() != "https")
    return std::unexpected(
        std::string("Refusing to follow an https->http redirect (transport downgrade)"));
  return next;
}

struct WebUrl::Handle {
  CURLU* u = nullptr;
  ~Handle() {
    if (u) curl_url_cleanup(u);
  }
};

std::string WebUrl::text() const { return part(handle->u, CURLUPART_URL, CURLU_NO_DEFAULT_PORT); }
std::string WebUrl::scheme() const { return ascii_lower(part(handle->u, CURLUPART_SCHEME)); }
std::string WebUrl::host() const {
  // An international name is checked, resolved and pinned in the ASCII
  // form the client connects to ("ｌｏｃａｌｈｏｓｔ" is "localhost" to it);
  // when that form cannot be made, the connection fails all the same.
  std::string ascii = part(handle->u, CURLUPART_HOST, CURLU_PUNYCODE);
  return ascii.empty() ? part(handle->u, CURLUPART_HOST) : ascii;
}

std::optional<std::string> WebUrl::port() const {
  std::string p = part(handle->u, CURLUPART_PORT);
  if (p.empty()) return std::nullopt;
  return p;
}

std::string WebUrl::request_text() const {
  CURLU* copy = curl_url_dup(handle->u);
  if (!copy) return text();
  curl_url_set(copy, CURLUPART_USER, nullptr, 0);
  curl_url_set(copy, CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(copy, CURLUPART_FRAGMENT, nullptr, 0);
  std::string out = part(copy, CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  curl_url_cleanup(copy);
  return out;
}

std::expected<WebUrl, std::string> WebUrl::join(const std::string& reference) const {
  auto h = std::make_shared<Handle>();
  h->u = curl_url_dup(handle->u);
  if (!h->u) return std::unexpected(std::string("out of memory"));
  CURLUcode rc = curl_url_set(h->u, CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  WebUrl out;
  out.handle = std::move(h);
  return out;
}

std::expected<WebUrl, std::string> parse_web_fetch_url(const std::string& text) {
  auto h = std::make_shared<WebUrl::Handle>();
  h->u = curl_url();
  if (!h->u) return std::unexpected(std::string(kAbsolute));
  auto scheme = syntactic_scheme(text);
  CURLUcode rc = scheme ? curl_url_set(h->u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME)
                        : CURLUE_BAD_SCHEME;
  if (rc != CURLUE_OK) {
    // Text with a scheme of its own is an absolute URL of another kind.
    if (scheme && *scheme != "http" && *scheme != "https")
      return std::unexpected(std::string(kScheme));
    return std::unexpected(std::string(kAbsolute));
  }
  WebUrl out;
  out.handle = std::move(h);
  return out;
}

std::expected<void, std::string> validate_web_fetch_scheme(const WebUrl& url) {
  auto s = url.scheme();
  if (s == "http" || s == "https") return {};
  return std::unexpected(std::string(kScheme));
}

bool is_blocked_web_fetch_hostname(std::string_view host) {
  return host == "localhost" || ends_with(host, ".localhost") || ends_with(host, ".local") ||
         ends_with(host, ".internal");
}

bool is_private_web_fetch_ipv4(const Ipv4& a) {
  if (a == Ipv4{0, 0, 0, 0}) return true;
  static constexpr std::pair<std::uint32_t, int> kRanges[] = {
      {v4(10, 0, 0, 0), 8},      {v4(100, 64, 0, 0), 10},  {v4(127, 0, 0, 0), 8},
      {v4(169, 254, 0, 0), 16},  {v4(172, 16, 0, 0), 12},  {v4(192, 0, 0, 0), 24},
      {v4(192, 0, 2, 0), 24},    {v4(192, 168, 0, 0), 16}, {v4(198, 18, 0, 0), 15},
      {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24}, {v4(224, 0, 0, 0), 4},
      {v4(240, 0, 0, 0), 4}};
  return std::any_of(std::begin(kRanges), std::end(kRanges),
                     [&](const auto& r) { return in_v4(a, r.first, r.second); });
}

std::expected<void, std::string> reject_private_web_fetch_ip(const IpAddress& address) {
  if (loopback_allowed.load() && is_loopback(address)) return {};
  bool refused = false;
  if (auto* a = std::get_if<Ipv4>(&address)) {
    refused = is_private_web_fetch_ipv4(*a);
  } else {
    const auto& b = std::get<Ipv6>(address);
    if (in_v6(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96) ||
        in_v6(b, {0x00, 0x64, 0xff, 0x9b}, 96))
      refused = is_private_web_fetch_ipv4(last_v4(b));
    else
      refused = in_v6(b, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48) || in_v6(b, {}, 127) ||
                in_v6(b, {0xff}, 8) || in_v6(b, {0xfc}, 7) || in_v6(b, {0xfe, 0x80}, 9) ||
                in_v6(b, {0x20, 0x01, 0x0d, 0xb8}, 32) || in_v6(b, {0x20, 0x02}, 16);
  }
  if (refused) return std::unexpected(std::string(kPrivate));
  return {};
}

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  std::string s(text);
  Ipv4 a4;
  if (inet_pton(AF_INET, s.c_str(), a4.data()) == 1) return a4;
  Ipv6 a6;
  if (inet_pton(AF_INET6, s.c_str(), a6.data()) == 1) return a6;
  return std::nullopt;
}

void set_loopback_allowed_for_testing(bool allowed) { loopback_allowed.store(allowed); }

boost::asio::awaitable<std::expected<Json, std::string>> execute_web_fetch(WebFetchParams params) {
  auto job = [params = std::move(params)](const std::atomic<bool>& abandoned) {
    return fetch_public_url(params, abandoned);
  };
  auto r = co_await web::run_off_workers<std::expected<Json, std::string>>(std::move(job));
  if (!r) co_return std::unexpected(std::string("Fetch failed: the request ended unexpectedly"));
  co_return std::move(*r);
}

}  // namespace velk::assistant::tools::local
