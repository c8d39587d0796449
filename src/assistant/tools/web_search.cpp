/*
 * Runs one web search: the query is form-encoded into a URL, fetched hop by hop with redirects
 * followed here, decoded to UTF-8 by the declared charset, and read as an HTML tree into JSON
 * records. execute_web_search hands the blocking part, search, to web::run_off_workers and awaits
 * its outcome. The parser needs no network and can be called with a page alone. The endpoint
 * override is shared state, read and written under endpoint_mu.
 */
#include "assistant/tools/web_search.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "assistant/tools/html_markdown.h"
#include "assistant/tools/web_http.h"
#include "config/text.h"
#include "core/try.h"
#include "core/utf8.h"

namespace velk::assistant::tools::local {

namespace {

constexpr std::string_view kEndpoint = "https://html.duckduckgo.com/html/";
constexpr long kSearchTimeoutMs = 10000;
constexpr int kSearchRedirectsMax = 3;
// A results page is some tens of kilobytes; more than this is not one.
constexpr std::size_t kSearchBodyMax = 8 * 1024 * 1024;

// Process-wide beside kEndpoint, the constant it stands in for; only tests
// set it.
std::mutex endpoint_mu;
std::string& endpoint_override() {
  static std::string value;
  return value;
}

// The result is a copy made under the lock, so a search keeps the endpoint it started with even if
// a test sets another one meanwhile.
std::string endpoint() {
  std::lock_guard lock(endpoint_mu);
  return endpoint_override().empty() ? std::string(kEndpoint) : endpoint_override();
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte: "a b&é" gives
// "a+b%26%C3%A9".
std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An escape is decoded only when two hex digits follow the percent sign; otherwise the sign is
// kept, so "%2Fa%zz" gives "/a%zz". Escapes can spell invalid UTF-8, hence lossy_utf8 on the whole
// result at the end.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return config::lossy_utf8(out);
}

using utf8::ascii_lower;

// The charset parameter of a Content-Type value, lower case; "" when none.
std::string charset_of(std::string_view content_type) {
  std::string lower = ascii_lower(std::string(content_type));
  auto at = lower.find("charset=");
  if (at == std::string::npos) return {};
  std::string v = lower.substr(at + 8);
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  // Quotes come off last, once the next parameter and trailing blanks are cut:
  // charset="ISO-8859-1" ; x=1 ends as iso-8859-1.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

// `bytes` in `charset` as UTF-8, malformed input replaced; unknown
// charsets are read as UTF-8.
std::string decode(const std::string& bytes, const std::string& charset) {
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return config::lossy_utf8(bytes);
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return config::lossy_utf8(bytes);
  std::string out;
  char buf[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    std::size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<std::size_t>(o - buf));
    // E2BIG only means that buf is full, and the next pass goes on from there. Any other error
    // stops at a byte that cannot be converted or at a character cut off by the end of the input.
    // One U+FFFD stands in for that byte and the input moves on by one; without that step the loop
    // would not end.
    if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
      out += "\xEF\xBF\xBD";
      ++in;
      --in_left;
    }
  }
  iconv_close(cd);
  return config::lossy_utf8(out);
}

std::string host_of(CURLU* u) {
  char* h = nullptr;
  if (curl_url_get(u, CURLUPART_HOST, &h, 0) != CURLUE_OK || !h) return {};
  std::string s = ascii_lower(h);
  curl_free(h);
  return s;
}

std::string scheme_of(CURLU* u) {
  char* h = nullptr;
  if (curl_url_get(u, CURLUPART_SCHEME, &h, 0) != CURLUE_OK || !h) return {};
  std::string s = ascii_lower(h);
  curl_free(h);
  return s;
}

std::string url_of(CURLU* u) {
  char* h = nullptr;
  if (curl_url_get(u, CURLUPART_URL, &h, 0) != CURLUE_OK || !h) return {};
  std::string s(h);
  curl_free(h);
  return s;
}

std::expected<Json, std::string> search(const WebSearchParams& params,
                                        const std::atomic<bool>& abandoned) {
  // Unset gives 10, 50 is cut to 20, and 0 stays 0, which yields an empty list.
  const std::size_t max_results = static_cast<std::size_t>(
      std::min(params.max_results.value_or(kSearchResultsDefault), kSearchResultsMax));
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  std::string first = endpoint() + "?q=" + form_encode(params.query);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, first.c_str(), 0) != CURLUE_OK)
    return std::unexpected(std::string("Failed to create HTTP client: invalid search endpoint"));
  // Taken before the first hop, because each redirect rewrites url and its new target is compared
  // with where the search began.
  const std::string home_scheme = scheme_of(url.get()), home_host = host_of(url.get());

  web::HopResponse response;
  // At most four requests are made: the first three may each be redirected, and a redirect in
  // answer to the fourth is refused. Each hop gets the full timeout and body budget.
  for (int redirects = 0;; ++redirects) {
    web::HopRequest hop;
    hop.url = url_of(url.get());
    hop.timeout_ms = kSearchTimeoutMs;
    hop.body_budget = kSearchBodyMax;
    hop.initial_capacity = 64 * 1024;
    hop.abandoned = &abandoned;
    hop.words = {"Web search request failed", "Failed to read search response"};
    VELK_TRY_MAP(auto got, web::perform(hop), error_text);
    const int s = got.status;
    if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) {
      response = std::move(got);
      break;
    }
    if (redirects >= kSearchRedirectsMax)
      return std::unexpected(std::string("Web search request failed: too many redirects"));
    if (!got.location || !web::visible_ascii(*got.location, true))
      return std::unexpected(
          fmt::format("Web search request failed: HTTP {} without a usable Location header", s));
    // libcurl resolves a relative Location against the URL already held, so "/html/?q=x" keeps
    // scheme and host. The flag lets an unknown scheme parse, which leaves its refusal to the
    // comparison below.
    if (curl_url_set(url.get(), CURLUPART_URL, got.location->c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK)
      return std::unexpected(std::string("Web search request failed: invalid redirect location"));
    if (scheme_of(url.get()) != home_scheme || host_of(url.get()) != home_host)
      return std::unexpected(
          std::string("Web search request failed: redirect away from the search endpoint refused"));
  }
  if (response.status < 200 || response.status > 299)
    return std::unexpected(fmt::format("Web search returned HTTP {}", response.status));
  std::string page = decode(response.body, charset_of(response.content_type.value_or("")));
  response.body = std::string();
  auto results = parse_duckduckgo_results(page, max_results);
  Json out = Json::object();
  out["query"] = params.query;
  out["resultCount"] = results.size();
  out["results"] = Json(std::move(results));
  return out;
}

// Searches below root, not root itself. Children are pushed last to first so that they are popped
// in document order and the first match on the page wins. root must be an element or a template,
// as its children are read without a check.
const GumboNode* first_with_class(const GumboNode* root, std::string_view name) {
  std::vector<const GumboNode*> stack;
  const GumboVector& top = root->v.element.children;
  for (unsigned i = top.length; i-- > 0;)
    stack.push_back(static_cast<const GumboNode*>(top.data[i]));
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) continue;
    if (has_class(n, name)) return n;
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = kids.length; i-- > 0;)
      stack.push_back(static_cast<const GumboNode*>(kids.data[i]));
  }
  return nullptr;
}

std::string trimmed_text(const GumboNode* n) {
  return std::string(config::trim_white_space(html_text(n)));
}

}  // namespace

// Walks the tree in document order, so the results keep the page's order. The explicit stack
// spares the call stack on deeply nested pages. A block without a link, a title or a usable target
// is skipped and does not count towards max_results.
std::vector<Json> parse_duckduckgo_results(std::string_view page, std::size_t max_results) {
  std::vector<Json> out;
  ParsedHtml doc(page);
  if (!doc.root()) return out;
  std::vector<const GumboNode*> stack{doc.root()};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = kids.length; i-- > 0;)
      stack.push_back(static_cast<const GumboNode*>(kids.data[i]));
    if (!has_class(n, "result")) continue;
    if (out.size() >= max_results) break;
    const GumboNode* link = first_with_class(n, "result__a");
    if (!link) continue;
    std::string title = trimmed_text(link);
    if (title.empty()) continue;
    const GumboAttribute* href_attr = gumbo_get_attribute(&link->v.element.attributes, "href");
    std::string_view href = href_attr ? href_attr->value : "";
    std::string target;
    // The uddg parameter carries the target: "uddg=a%2Fb&x=1" is cut at the ampersand to "a%2Fb",
    // then decoded to "a/b". Cutting comes first, since a decoded target may hold an ampersand of
    // its own.
    if (auto at = href.find("uddg="); at != std::string_view::npos) {
      std::string_view v = href.substr(at + 5);
      v = v.substr(0, v.find('&'));
      if (v.empty()) continue;
      target = form_decode(v);
    } else if (href.starts_with("http")) {
      target = std::string(href);
    } else {
      continue;
    }
    const GumboNode* snippet = first_with_class(n, "result__snippet");
    Json r = Json::object();
    r["snippet"] = snippet ? trimmed_text(snippet) : std::string();
    r["title"] = std::move(title);
    r["url"] = std::move(target);
    out.push_back(std::move(r));
  }
  return out;
}

void set_web_search_endpoint_for_testing(std::string value) {
  std::lock_guard lock(endpoint_mu);
  endpoint_override() = std::move(value);
}

boost::asio::awaitable<std::expected<Json, std::string>> execute_web_search(
    WebSearchParams params) {
  auto job = [params = std::move(params)](const std::atomic<bool>& abandoned) {
    return search(params, abandoned);
  };
  // There are two layers of outcome: an empty r means the job gave no result at all, while a
  // failed search arrives inside it and is passed on unchanged.
  auto r = co_await web::run_off_workers<std::expected<Json, std::string>>(std::move(job));
  if (!r)
    co_return std::unexpected(
        std::string("Web search request failed: the request ended unexpectedly"));
  co_return std::move(*r);
}

}  // namespace velk::assistant::tools::local
