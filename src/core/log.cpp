/*
 * Sends each record to the live captures first and then, if the filter lets it through, to
 * standard error as one line. One process-wide State holds the filter, the logger and the list of
 * captures, and its mutex also guards the records inside each Capture. That mutex is not
 * recursive, so nothing may log while holding it. Calling init first is not required: the filter
 * is read when State is first used, and a logger is made at the first record that needs one.
 */
#include "core/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace velk::log {

namespace {

struct Directive {
  std::string target;  // empty: every target
  Level level;
};

// Matching is exact and in lower case. "trace" counts as Debug, the lowest level there is.
std::optional<Level> parse_level(std::string_view w) {
  if (w == "debug" || w == "trace") return Level::Debug;
  if (w == "info") return Level::Info;
  if (w == "warn") return Level::Warn;
  if (w == "error") return Level::Error;
  return std::nullopt;
}

// "info" when the filter text is empty or any part of it does not parse.
std::vector<Directive> parse_filter(std::string_view spec) {
  std::vector<Directive> out;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    std::string_view part = spec.substr(0, comma);
    // Without a comma the part was the whole rest, so the text becomes empty and the loop ends.
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto l = parse_level(part);
      if (!l) return {{"", Level::Info}};
      out.push_back({"", *l});
    } else {
      auto l = parse_level(part.substr(eq + 1));
      // Refuses "=debug", whose empty target would otherwise stand for every target.
      if (!l || eq == 0) return {{"", Level::Info}};
      out.push_back({std::string(part.substr(0, eq)), *l});
    }
  }
  if (out.empty()) out.push_back({"", Level::Info});
  return out;
}

bool target_matches(std::string_view target, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  // The prefix must end on a whole path segment: "velk_lib::db" covers "velk_lib::db::pool" but
  // not "velk_lib::dbx".
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

bool allowed(const std::vector<Directive>& filter, Level level, std::string_view target) {
  const Directive* best = nullptr;
  for (const auto& d : filter) {
    // The longest matching target wins, and between equal ones the later, so "info,debug" means
    // debug.
    if (target_matches(target, d.target) && (!best || d.target.size() >= best->target.size()))
      best = &d;
  }
  // With no matching directive the record is refused: "velk_lib::db=debug" alone silences all
  // other targets.
  return best && level >= best->level;
}

struct State {
  std::mutex mu;
  std::vector<Directive> filter =
      parse_filter(std::getenv("VELK_LOG") ? std::getenv("VELK_LOG") : "");
  std::shared_ptr<spdlog::logger> logger;
  std::vector<std::vector<Record>*> captures;
  // Kept apart from `logger`, which an early write may have set already; init must still succeed
  // then.
  bool installed = false;
};

// Process-wide: one logger for the process, installed before any state.
State& state() {
  static State s;
  return s;
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    default:
      return spdlog::level::err;
  }
}

std::shared_ptr<spdlog::logger> make_logger() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("velk", sink);
  // The pattern prints a fixed "Z", so the time has to be in UTC.
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %v", spdlog::pattern_time_type::utc);
  // Lets every level through, as the filter has decided already; spdlog's default of info would
  // drop debug records.
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::warn);
  return logger;
}

}  // namespace

// The first field of that name wins. A missing field and an empty value look the same to the
// caller.
std::string Record::field(std::string_view key) const {
  for (const auto& f : fields)
    if (f.key == key) return f.value;
  return {};
}

std::expected<void, std::string> init() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.installed) return std::unexpected("Unable to install global subscriber");
  s.installed = true;
  const char* spec = std::getenv("VELK_LOG");
  // Reads the variable again, so a change made since State was first used takes effect here.
  s.filter = parse_filter(spec ? spec : "");
  s.logger = make_logger();
  return {};
}

bool enabled(std::string_view spec, Level level, std::string_view target) {
  return allowed(parse_filter(spec), level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  auto& s = state();
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(s.mu);
    // Comes before the filter check, so captures also get the records it drops.
    for (auto* c : s.captures)
      c->push_back(
          Record{level, std::string(target), std::string(message), std::vector<Field>(fields)});
    if (!allowed(s.filter, level, target)) return;
    if (!s.logger) s.logger = make_logger();  // before init (tests, tools)
    // The copy keeps the logger alive once the lock is released, even if init replaces it, so
    // formatting and output run without holding up other threads.
    logger = s.logger;
  }
  std::string line = fmt::format("{}: {}", target, message);
  for (const auto& f : fields) {
    // Values that would blur the key=value form are quoted and escaped: `a b` is written as "a b",
    // and an empty value as "". A newline is escaped too, so it cannot split the line.
    bool plain = !f.value.empty() && f.value.find_first_of(" \"=\n") == std::string::npos;
    if (plain)
      line += fmt::format(" {}={}", f.key, f.value);
    else
      line += fmt::format(" {}={:?}", f.key, f.value);
  }
  // Passed as a finished message, not a format string, so braces in a value are printed as they
  // are.
  logger->log(to_spd(level), line);
}

Capture::Capture() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.captures.push_back(&records_);
}

Capture::~Capture() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Removed under the lock, so no write on another thread can still be adding to `records_` when
  // it is destroyed.
  std::erase(s.captures, &records_);
}

std::vector<Record> Capture::records() const {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return records_;
}

std::vector<Record> Capture::find(std::string_view message) const {
  std::vector<Record> out;
  // Goes through a copy taken by `records`, so the lock is not held during the search.
  for (auto& r : records())
    if (r.message == message) out.push_back(r);
  return out;
}

}  // namespace velk::log
