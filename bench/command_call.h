#pragma once

// A backend command called from a benchmark as the window calls it, waited
// for on the calling thread.

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "app/app.h"
#include "commands/command_table.h"
#include "core/json.h"
#include "core/json_raw.h"

namespace velk::bench {

inline CallResult call(AppHandle& app, const std::string& name, Json args) {
  auto promise = std::make_shared<std::promise<CallResult>>();
  auto future = promise->get_future();
  Call c{name, std::move(args), [promise](CallResult r) { promise->set_value(std::move(r)); }, {}};
  if (!dispatch(app, std::move(c))) std::exit(2);
  return future.get();
}

// The command's answer as a tree (text it carries already written is
// parsed); a failure ends the benchmark with its sentence.
inline Json ok(AppHandle& app, const std::string& name, Json args = Json::object()) {
  auto r = call(app, name, std::move(args));
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), r.error().c_str());
    std::exit(1);
  }
  // Only a whole answer is carried as text: other answers are not walked.
  if (!json::is_raw(*r)) return std::move(*r);
  auto tree = json::parse(json::raw_text(*r));
  if (!tree) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), tree.error().text().c_str());
    std::exit(1);
  }
  return std::move(*tree);
}

// The answer's line as a deliverer writes it: {"ok": value} or
// {"err": "text"}.
inline std::string answer_line(const CallResult& r) {
  if (!r) return "{\"err\":" + json::quote(r.error()) + "}";
  std::string line = "{\"ok\":";
  json::dump_append(line, *r);
  line += '}';
  return line;
}

}  // namespace velk::bench
