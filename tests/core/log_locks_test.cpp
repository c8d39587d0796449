/*
 * Checks which log records a filter string lets through, what a capture records, and how a guarded
 * value behaves once a callback has thrown. The filter cases are independent calls, while the lock
 * test builds on the state left by each step before it.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "core/locks.h"
#include "core/log.h"

namespace velk {
namespace {

TEST(Log, FilterSpecs) {
  using log::Level;
  // A rule for a module replaces the bare default for that module and what lies below it. With
  // "warn,velk_lib::db=debug", velk_lib::db passes at debug, but velk_lib::dbx falls back to warn,
  // because names match by whole segments.
  const std::tuple<const char*, Level, const char*, bool> cases[] = {
      {"", Level::Info, "velk_lib", true},
      {"", Level::Debug, "velk_lib", false},
      {"nonsense", Level::Info, "velk_lib", true},  // unparsable: info
      {"nonsense", Level::Debug, "velk_lib", false},
      {"warn", Level::Info, "velk_lib::db", false},
      {"warn,velk_lib::db=debug", Level::Debug, "velk_lib::db", true},
      {"warn,velk_lib::db=debug", Level::Debug, "velk_lib::dbx", false},
      {"warn,velk_lib::db=debug", Level::Info, "velk_lib", false},
      {"error,velk_lib=info", Level::Info, "velk_lib::agents::tmp", true},
  };
  for (auto [spec, level, target, on] : cases)
    EXPECT_EQ(log::enabled(spec, level, target), on) << spec << " " << target;
}

TEST(Log, CaptureSeesRecordsWithFields) {
  log::Capture cap;
  log::info("velk_lib", "Auto-detected supported provider CLI; registered a connection",
            {log::kv("provider_id", "codex")});
  log::debug("velk_lib::db", "hidden by the filter but captured");
  auto recs = cap.find("Auto-detected supported provider CLI; registered a connection");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].target, "velk_lib");
  EXPECT_EQ(recs[0].field("provider_id"), "codex");
  EXPECT_EQ(cap.records().size(), 2u);
}

TEST(Locks, AThrowInsidePoisonsForEveryone) {
  RwGuarded<int> value(1);
  EXPECT_EQ(value.with([](int& v) { return ++v; }).value(), 2);
  EXPECT_THROW((void)value.with([](int&) -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // Reading from another thread shows that the poison stays with the value; it arrives as an error
  // result, not as an exception.
  std::thread([&] {
    auto r = value.read([](const int& v) { return v; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
  }).join();
  EXPECT_TRUE(value.poisoned());
}

}  // namespace
}  // namespace velk
