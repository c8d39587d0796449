// The strict reader against plain nlohmann parsing of the same 1 MB document.
// Prints the ratio (strict / baseline); the goal is within 2x.
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "core/codec.h"
#include "core/json.h"
#include "timing.h"

namespace {

using velk::bench::best_of;

std::string make_document(std::size_t target) {
  std::string s = "{\"sessions\":[";
  for (int i = 0; s.size() < target; ++i) {
    if (i) s += ',';
    // Counting up from 100000000000 keeps the last group of the id at twelve digits, so i = 7 ends
    // in 100000000007.
    s += "{\"id\":\"3f2b8c1e-0000-4000-8000-" + std::to_string(100000000000 + i) +
         "\",\"title\":\"Session \\u00e9 number " + std::to_string(i) +
         "\",\"createdAt\":1700000000000,\"starred\":false,\"score\":" + std::to_string(i) +
         ".25,\"tags\":[\"a\",\"b\",null],\"context\":{\"workspaceId\":\"default\",\"depth\":{"
         "\"x\":[1,2,3]}}}";
  }
  s += "]}";
  return s;
}

}  // namespace

int main() {
  const std::string doc = make_document(1 << 20);
  // Collects a size from each parse so that the results are used; the root object has one key, so
  // each parse adds 1, and a sum of 0 becomes exit status 1.
  std::size_t sink = 0;
  double base = best_of(15, [&] { sink += nlohmann::json::parse(doc).size(); });
  double ordered = best_of(15, [&] { sink += nlohmann::ordered_json::parse(doc).size(); });
  double strict = best_of(15, [&] { sink += velk::json::parse(doc)->size(); });
  std::printf("document: %zu bytes\n", doc.size());
  std::printf("nlohmann::json::parse:         %8.2f ms\n", base);
  std::printf("nlohmann::ordered_json::parse: %8.2f ms\n", ordered);
  std::printf("velk::json::parse (strict):    %8.2f ms\n", strict);
  std::printf("ratio strict/nlohmann: %.2fx (goal: within 2x)\n", strict / base);
  return sink == 0;
}
