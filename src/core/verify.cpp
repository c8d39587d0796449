/*
 * Ends the process on a broken invariant: verify_failed words the condition and hands it to
 * stop_process, which logs it before aborting.
 */
#include "core/verify.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/log.h"

namespace velk::detail {

void stop_process(std::source_location where, std::string_view what) {
  const std::string line = fmt::format("{} ({}:{}) {}; stopping.", where.function_name(),
                                       where.file_name(), where.line(), what);
  log::error("velk_core::verify", line);
  // abort need not flush open streams, so pending stderr output is pushed out first.
  std::fflush(stderr);
  std::abort();
}

void verify_failed(const char* condition, std::source_location where) {
  stop_process(where, fmt::format("broke the invariant `{}`", condition));
}

}  // namespace velk::detail
