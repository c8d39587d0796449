// web_search: the model's query sent to DuckDuckGo's HTML-only results
// page, and the page read back as a list of titles, target URLs and
// snippets. Redirects of the search page stay on https and on the
// endpoint's own host.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec.h"
#include "core/json.h"

namespace velk::assistant::tools {

struct WebSearchParams {
  std::string query;
  std::optional<std::uint64_t> max_results;
  VELK_RECORD(WebSearchParams, required("query", &T::query),
              defaulted("maxResults", &T::max_results));
};

namespace local {

inline constexpr std::uint64_t kSearchResultsDefault = 10, kSearchResultsMax = 20;

boost::asio::awaitable<std::expected<Json, std::string>> execute_web_search(WebSearchParams params);

// Never fails: a page it cannot read yields no results.
std::vector<Json> parse_duckduckgo_results(std::string_view page, std::size_t max_results);

// Points the tool at another results page (a loopback server in tests);
// an empty text restores the real one.
void set_web_search_endpoint_for_testing(std::string endpoint);

}  // namespace local

}  // namespace velk::assistant::tools
