// The images of an agent CLI turn, on a real workspace database and image
// store: which parts belong to the turn, and each stored path the store
// refuses (or a file it must not read) left out with its warning while the
// others go through in order.
#include "assistant/local_agent/images.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "assistant/engine/support.h"
#include "assistant/store/image_store.h"
#include "assistant/store/queue.h"
#include "core/base64.h"
#include "core/log.h"
#include "db/db_support.h"

namespace velk::assistant::local_agent::images_test {
namespace {

namespace fs = std::filesystem;
using engine::testing::EngineTest;
using engine::testing::ok;

// Log target that `warnings` filters by; a warning logged under another target never reaches the
// comparisons below.
constexpr std::string_view kTarget = "velk_lib::assistant::local_agent";

// A warning as the test compares it: message and fields in order.
struct Warning {
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  bool operator==(const Warning&) const = default;
};

// gtest finds this overload by argument-dependent lookup, so a failed comparison prints the
// message and its key=value pairs instead of raw bytes.
void PrintTo(const Warning& w, std::ostream* os) {
  *os << w.message;
  for (const auto& [k, v] : w.fields) *os << " " << k << "=" << v;
}

// Keeps the warnings in the order they were logged. The capture has to be created before the call
// under test, and tests that start a new one do so to count from zero.
std::vector<Warning> warnings(const log::Capture& capture) {
  std::vector<Warning> out;
  for (const auto& r : capture.records()) {
    if (r.level != log::Level::Warn || r.target != kTarget) continue;
    Warning w{r.message, {}};
    for (const auto& f : r.fields) w.fields.emplace_back(f.key, f.value);
    out.push_back(std::move(w));
  }
  return out;
}

// Builds the part without touching the disk or the store, so a test can hand over a path that the
// store would never have given out.
ContentPart image_at(std::string path, std::string media_type = "image/png") {
  return content_part::Image{"id",         std::move(path), std::move(media_type),
                             std::nullopt, std::nullopt,    std::nullopt};
}
// Throws `std::bad_variant_access` for a part that is not an image. The reference points into the
// part, so the part has to outlive it.
const std::string& path_of(const ContentPart& part) {
  return std::get<content_part::Image>(part).path;
}

class CliImages : public EngineTest {
 protected:
  fs::path root() const { return dir_.path(); }
  fs::path images_dir() const { return root() / ".velk" / "images"; }

  // A stored image of these bytes, as a message part.
  ContentPart stored(std::string_view bytes, std::string media_type = "image/png") {
    std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    // The store picks the file name, so the returned part carries the path and media type that the
    // store reports, not ones made up here.
    auto image = store::image_store::store_image(root(), data, media_type, std::nullopt);
    EXPECT_TRUE(image) << image.error();
    return image_at(image->path, image->media_type);
  }
  // A store-relative path of a fresh name, with nothing behind it yet.
  std::string fresh_path(std::string_view ext = "png") {
    // The counter is static, so names stay distinct across the tests of one process. The first
    // call gives `.velk/images/00000000-0000-4000-8000-000000000001.png`, a UUID-shaped name, so a
    // test gets past the name check and on to the one it is about.
    static int n = 0;
    return fmt::format(".velk/images/00000000-0000-4000-8000-{:012d}.{}", ++n, ext);
  }
  // A file of `size` bytes (sparse: nothing is written) at a fresh path.
  ContentPart sized(std::uint64_t size) {
    // `std::ofstream` creates no directories, so `.velk/images` has to exist by now; the test
    // using this stores real images first. The inner block closes the empty file before it is
    // resized.
    const std::string path = fresh_path();
    { std::ofstream(root() / path); }
    fs::resize_file(root() / path, size);
    return image_at(path);
  }

  std::vector<ContentPart> turn_parts(const std::string& run_id) {
    return rt::block_on(turn_image_parts(deps_, session_, run_id));
  }
  std::vector<ClaudeImage> read(std::vector<ContentPart> parts) {
    return rt::block_on(resolve_cli_image_parts(root(), std::move(parts)));
  }
};

TEST_F(CliImages, QueuedMessagesElseTheLastUserMessage) {
  const auto r = run();
  const auto a = stored("a");
  const auto b = stored("b");
  const auto c = stored("c");
  message(MessageRole::User, {a});
  message(MessageRole::Assistant, {ContentPart{content_part::Text{"seen"}}});
  message(MessageRole::User, {ContentPart{content_part::Text{"two more"}}, b, c});
  // Nothing has been delivered to this run from the queue yet, so the last user message decides:
  // `a` belongs to an earlier one and the text part is dropped.
  auto parts = turn_parts(r.id);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(path_of(parts[0]), path_of(b));  // part order kept
  EXPECT_EQ(path_of(parts[1]), path_of(c));

  // Three queued messages with one image each, in queue order; one
  // delivered to another run is not this turn's.
  std::vector<ContentPart> queued_images;
  std::vector<std::string> ids;
  // `queued_images` and `ids` grow together, so index i in one belongs to index i in the other.
  // Index 3 is the message meant for another run.
  for (std::string_view bytes : {"q1", "q2", "q3", "other"}) {
    queued_images.push_back(stored(bytes));
    ids.push_back(ok(store::create_user_message_with_content(
                         deps_.db, session_.id, {queued_images.back()}, std::string("conn")))
                      .id);
  }
  ok(store::mark_queued_messages_delivered(deps_.db, session_.id, r.id, {ids[0], ids[1], ids[2]}));
  ok(store::mark_queued_messages_delivered(deps_.db, session_.id, run().id, {ids[3]}));
  // The same call for the same run now returns q1 to q3 and no longer `b` and `c`: delivered
  // queued messages replace the last user message, they are not added to it.
  parts = turn_parts(r.id);
  ASSERT_EQ(parts.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(parts[i], queued_images[i]);
}

TEST_F(CliImages, FailedReadsAreWarningsNotFailures) {
  const auto r = run();
  const auto a = stored("a");
  message(MessageRole::User, {a});
  {
    // Scoped so that this capture ends before the next part of the test starts its own.
    log::Capture capture;
    // With its table gone, the queue read fails with a real database error.
    velk::testing::exec(deps_.db, "DROP TABLE assistant_message_queue");
    auto parts = turn_parts(r.id);
    ASSERT_EQ(parts.size(), 1u);  // the last user message instead
    EXPECT_EQ(parts[0], a);
    auto seen = warnings(capture);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, "CLI image: queued-message read failed; sending text only");
    ASSERT_EQ(seen[0].fields.size(), 1u);
    EXPECT_EQ(seen[0].fields[0].first, "error");
    // Just the prefix is compared, because the rest is the database's own error text.
    EXPECT_TRUE(seen[0].fields[0].second.starts_with("Failed to list delivered queued messages: "));
  }
  log::Capture capture;
  velk::testing::exec(deps_.db, "DROP TABLE assistant_compactions");
  velk::testing::exec(deps_.db, "DROP TABLE assistant_messages");
  EXPECT_TRUE(turn_parts(r.id).empty());
  auto seen = warnings(capture);
  // The queue table is still missing, so its warning comes first again; the failed message read
  // adds the second. With both sources unreadable the turn has no images, yet the call still
  // returns normally.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].message, "CLI image: message read failed; sending text only");
  EXPECT_TRUE(seen[1].fields.at(0).second.starts_with("Failed to load assistant messages: "));
}

TEST_F(CliImages, ClaudeReadsOnlyWhatTheStoreResolvesAndLeavesOutTheRest) {
  const auto one = stored("first image", "image/png");
  const auto two = stored("second", "image/gif");

  const auto deleted = stored("gone");
  fs::remove(root() / path_of(deleted));

  // This file lies in the workspace root and exists, but outside `.velk/images`. The link to it
  // must therefore be refused for where it leads, not for a missing target.
  const fs::path outside = root() / "outside.png";
  { std::ofstream(outside) << "secret"; }
  const std::string link = fresh_path();
  fs::create_symlink(outside, root() / link);

  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. The
  // reader has to notice the file type without waiting, or this test would hang.
  const std::string fifo = fresh_path();
  ASSERT_EQ(::mkfifo((root() / fifo).c_str(), 0600), 0);
  const std::string dir = fresh_path();
  fs::create_directory(root() / dir);

  // The pair pins the limit as inclusive: 20,000,000 bytes go through, one byte more does not.
  const auto at_limit = sized(20'000'000);
  const auto over_limit = sized(20'000'001);
  // Bare file name of an image that really is stored, so the two paths built from it below are
  // wrong in their directory part alone.
  const std::string uuid_name = path_of(one).substr(std::string(".velk/images/").size());

  // `expected` refers to these parts by index, so a part inserted here shifts the numbers there.
  // Of the 14 parts, three become images, ten give a warning and the text part is passed over
  // silently. Good parts stand at both ends to show that a refusal does not stop the rest.
  const std::vector<ContentPart> parts = {
      one,
      ContentPart{content_part::Text{"not an image"}},
      image_at((root() / path_of(one)).string()),       // absolute
      image_at(".velk/images/../images/" + uuid_name),  // ..
      image_at(".velk/images/sub/" + uuid_name),        // a further level
      image_at(".velk/images/photo.png"),               // not a UUID
      image_at(fresh_path("bmp")),                      // not an image extension
      deleted,                                          // missing
      image_at(link),                                   // a link out of the store
      image_at(fifo),
      image_at(dir),
      over_limit,
      at_limit,
      two,
  };
  log::Capture capture;
  const auto images = read(parts);

  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0], (ClaudeImage{"image/png", base64_encode("first image")}));
  EXPECT_EQ(images[1].media_type, "image/png");
  // Base64 turns every started group of 3 bytes into 4 characters: 20,000,000 / 3 rounds up to
  // 6,666,667 groups, times 4 is 26,666,668.
  EXPECT_EQ(images[1].data.size(), 26'666'668u);  // 20,000,000 bytes in base64
  // The resized file reads as zero bytes, and three zero bytes encode to `AAAA`.
  EXPECT_TRUE(images[1].data.starts_with("AAAAAAAA"));
  EXPECT_EQ(images[2], (ClaudeImage{"image/gif", base64_encode("second")}));

  // A path refused by the store is logged exactly as the message part had it.
  auto rejected = [](const ContentPart& part) {
    return Warning{"CLI image: non-store/escaping path rejected; skipping",
                   {{"path", path_of(part)}}};
  };
  // Here the path was already resolved when the read failed, so the warning names the canonical
  // file. `fs::canonical` needs an existing target, which the FIFO, the directory and the
  // oversized file are.
  auto unread = [&](const ContentPart& part, std::string error) {
    return Warning{
        "CLI image: read failed; skipping",
        {{"error", std::move(error)}, {"path", fs::canonical(root() / path_of(part)).string()}}};
  };
  const std::vector<Warning> expected = {
      rejected(parts[2]),
      rejected(parts[3]),
      rejected(parts[4]),
      rejected(parts[5]),
      rejected(parts[6]),
      rejected(parts[7]),
      rejected(parts[8]),
      unread(parts[9], "Not a regular file"),
      unread(parts[10], "Not a regular file"),
      unread(parts[11], "Image is too large (20000001 bytes, max 20000000)"),
  };
  // Comparing the whole list also checks the order and that no further warning was logged, for
  // instance for the text part.
  EXPECT_EQ(warnings(capture), expected);
}

TEST_F(CliImages, UserImagesNeedAWorkspaceRootOnlyWhenThereAreImages) {
  const auto r = run();
  message(MessageRole::User, {ContentPart{content_part::Text{"no pictures"}}});
  {
    log::Capture capture;
    // A missing root matters only once there is an image to resolve; a turn of plain text must not
    // log a warning about it.
    EXPECT_TRUE(rt::block_on(resolve_cli_user_images(deps_, session_, r.id, std::nullopt)).empty());
    EXPECT_TRUE(
        rt::block_on(resolve_codex_image_paths(deps_, session_, r.id, std::nullopt)).empty());
    EXPECT_TRUE(warnings(capture).empty());
  }
  const auto picture = stored("picture");
  message(MessageRole::User, {ContentPart{content_part::Text{"look"}}, picture});
  log::Capture capture;
  EXPECT_TRUE(rt::block_on(resolve_cli_user_images(deps_, session_, r.id, std::nullopt)).empty());
  EXPECT_TRUE(rt::block_on(resolve_codex_image_paths(deps_, session_, r.id, std::nullopt)).empty());
  // One warning from each resolver, told apart by its prefix, and without fields since no single
  // path is at fault.
  EXPECT_EQ(warnings(capture),
            (std::vector<Warning>{
                {"CLI image: no workspace root for session; sending text only", {}},
                {"Codex image: no workspace root for session; sending text only", {}}}));

  // The same message resolves once a root is given, so the empty results above came from the
  // missing root.
  const auto images = rt::block_on(resolve_cli_user_images(deps_, session_, r.id, root()));
  EXPECT_EQ(images, (std::vector<ClaudeImage>{{"image/png", base64_encode("picture")}}));
}

TEST_F(CliImages, CodexGetsCanonicalPathsOfStoredFiles) {
  const auto r = run();
  const auto one = stored("one");
  const auto deleted = stored("gone");
  fs::remove(root() / path_of(deleted));
  const fs::path outside = root() / "outside.png";
  { std::ofstream(outside) << "secret"; }
  const std::string link = fresh_path();
  fs::create_symlink(outside, root() / link);
  const auto two = stored("two", "image/webp");
  // The three bad paths stand between two good ones, so the result shows both that they are
  // skipped and that the order is kept.
  message(MessageRole::User, {one, deleted, image_at(link), image_at("/etc/hostname"), two});

  log::Capture capture;
  const auto paths = rt::block_on(resolve_codex_image_paths(deps_, session_, r.id, root()));
  // Codex is given file paths rather than encoded data. The expected paths are canonical as well,
  // so the comparison holds even if the temporary directory is itself reached through a link.
  EXPECT_EQ(paths, (std::vector<fs::path>{fs::canonical(root() / path_of(one)),
                                          fs::canonical(root() / path_of(two))}));
  for (const auto& p : paths) EXPECT_TRUE(p.is_absolute());
  // Unlike the Claude reader's text, this one names the missing file too; all three refusals share
  // it and differ in the logged path alone.
  const std::string rejected = "Codex image: non-store/escaping/missing path rejected; skipping";
  EXPECT_EQ(warnings(capture), (std::vector<Warning>{{rejected, {{"path", path_of(deleted)}}},
                                                     {rejected, {{"path", link}}},
                                                     {rejected, {{"path", "/etc/hostname"}}}}));
}

}  // namespace
}  // namespace velk::assistant::local_agent::images_test
