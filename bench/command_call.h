#pragma once

// A backend command called from a benchmark as the window calls it, waited
// for on the calling thread.

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "app.h"
#include "command_table.h"

namespace velk::bench {

inline CallResult call(AppHandle& app, const std::string& name, Json args) {
  auto promise = std::make_shared<std::promise<CallResult>>();
  auto future = promise->get_future();
  Call c{name, std::move(args), [promise](CallResult r) { promise->set_value(std::move(r)); }, {}};
  if (!dispatch(app, std::move(c))) std::exit(2);
  return future.get();
}

// The command's answer; a failure ends the benchmark with its sentence.
inline Json ok(AppHandle& app, const std::string& name, Json args = Json::object()) {
  auto r = call(app, name, std::move(args));
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), r.error().c_str());
    std::exit(1);
  }
  return *r;
}

}  // namespace velk::bench
