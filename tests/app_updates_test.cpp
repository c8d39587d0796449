// The update state start-up creates, and the start-up check of a build
// without an updater.
#include "app_updates.h"

#include <gtest/gtest.h>

#include "app.h"
#include "core/log.h"
#include "support/eventually.h"

namespace velk::testing {
namespace {

using namespace app_updates;

// Shows that a copied runtime refers to the same cache and locks as its source while a separately
// built one starts empty, and that the start-up check leaves exactly one debug record.
TEST(AppUpdateRuntime, StartsEmptyWithFreeLocksAndCopiesShareIt) {
  AppUpdateRuntime runtime;
  EXPECT_EQ(runtime.last_check_slot->with([](auto& slot) { return slot.has_value(); }), false);
  EXPECT_EQ(runtime.package_cache->with([](PackageCache& cache) { return cache.package.has_value(); }),
            false);
  auto check = runtime.check_lock->try_lock();
  auto install = runtime.install_lock->try_lock();
  EXPECT_TRUE(check);
  EXPECT_TRUE(install);  // the two locks are distinct

  AppUpdateRuntime copy = runtime;
  ASSERT_TRUE(copy.package_cache->with([](PackageCache& cache) {
    cache.package = DownloadedPackage{.version = "2.0.0", .bytes = {1, 2, 3}};
  }));
  EXPECT_EQ(runtime.package_cache->with([](PackageCache& cache) { return cache.package->version; }),
            "2.0.0");
  // `check` is still in scope and holds the lock, so an attempt through the copy has to fail.
  // Releasing it before this point would make the expectation fail although the lock is shared.
  EXPECT_FALSE(copy.check_lock->try_lock());

  // Each fresh runtime has state of its own.
  AppUpdateRuntime other;
  EXPECT_EQ(other.package_cache->with([](PackageCache& cache) { return cache.package.has_value(); }),
            false);
}

TEST(AppUpdates, StartupCheckOnlyLogsThatItIsUnavailable) {
  log::Capture capture;
  spawn_startup_check(AppHandle{});
  const auto text = "Update check is not available in this build";
  // The record may arrive after the spawning call has returned, so it is polled for first and
  // counted afterwards.
  ASSERT_TRUE(eventually([&] { return !capture.find(text).empty(); }));
  auto records = capture.find(text);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Debug);
  EXPECT_EQ(records[0].target, "velk_lib::app_updates");
}

}  // namespace
}  // namespace velk::testing
