// The assistant event envelope as an emitter receives it, and the image
// store on a real workspace directory.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "assistant/store/events.h"
#include "assistant/store/image_store.h"
#include "core/ids.h"
#include "support/temp_home.h"

namespace velk::assistant {
namespace {

namespace fs = std::filesystem;

// Keeps the events in the order they were emitted, each as its name and its dumped JSON text.
// Holding text rather than the parsed value lets the tests check key order and left-out keys
// exactly.
class RecordingEmitter final : public EventEmitter {
 public:
  // Both arguments are borrowed for the length of the call, so the name is copied and the payload
  // is turned to text before returning.
  void emit(std::string_view event, const Json& payload) override {
    // Guards the list against emits from several threads. The tests read the list without the
    // lock, which holds as long as they do so after their own emit calls have returned.
    std::lock_guard lock(mutex_);
    events.emplace_back(std::string(event), json::dump(payload));
  }
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events;
};

// Stands in for an emitter whose receiver has gone away: the exception must come back from
// emit_event as an error value and must not leave emit_or_drop.
struct ThrowingEmitter final : EventEmitter {
  void emit(std::string_view, const Json&) override {
    throw std::runtime_error("the window is gone");
  }
};

// Five events are emitted first and checked together afterwards, so the index into shapes is the
// order of emission. Between them they cover a run id and a workspace id, present and absent, and
// optional payload members.
TEST(EmitEvent, EnvelopeAsTheEmitterGetsIt) {
  auto emitter = std::make_shared<RecordingEmitter>();
  AppHandle app;
  app.events = emitter;
  AssistantSession session;
  session.id = "s1";
  // Taken before the first emit, as the lower bound for each timestamp checked below.
  const auto before = now_ms();

  // Emitted while the session has no workspace id and the call has no run id, so neither key may
  // appear in shapes[0].
  ASSERT_TRUE(
      store::events::emit_event(app, session, std::nullopt, ui_event::QueuedMessagesDelivered{}));
  // Must come after the first emit: from here on the envelopes carry workspaceId.
  session.context.workspace_id = "w1";
  ASSERT_TRUE(store::events::emit_event(app, session, "r1", ui_event::AssistantDelta{"m1", "Hel"}));
  // With an empty option list and no extra context both keys are left out of the payload, while
  // multi_select is written even when false.
  ASSERT_TRUE(store::events::emit_event(
      app, session, "r1", ui_event::AskUserRequested{"p", "Which?", {}, false, std::nullopt}));
  // An option without a description is written with a null description, unlike an absent
  // extra_context, whose key is dropped.
  ASSERT_TRUE(store::events::emit_event(
      app, session, std::nullopt,
      ui_event::AskUserRequested{
          "p", "Which?", {{"A", std::nullopt}, {"B", "second"}}, true, "ctx"}));
  ASSERT_TRUE(
      store::events::emit_event(app, session, std::nullopt, ui_event::MessageDeleted{"m9"}));

  // Stops the test here on a wrong count, since the fixed indexes below would otherwise run past
  // the end of shapes.
  ASSERT_EQ(emitter->events.size(), 5u);
  std::vector<std::string> shapes;
  for (auto& [name, payload] : emitter->events) {
    EXPECT_EQ(name, "assistant://event");
    auto v = Json::parse(payload);
    const auto ts = v["timestamp"].get<std::int64_t>();
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, now_ms());
    // The time differs from run to run, so its digits are replaced by a bare T. That makes the
    // text invalid JSON, which is why the payload is parsed before this step and compared as plain
    // text after it.
    shapes.push_back(
        payload.replace(payload.find(std::to_string(ts)), std::to_string(ts).size(), "T"));
  }
  EXPECT_EQ(
      shapes[0],
      R"({"sessionId":"s1","timestamp":T,"event":{"type":"queued_messages_delivered","payload":{"message_ids":[]}}})");
  EXPECT_EQ(
      shapes[1],
      R"({"sessionId":"s1","runId":"r1","workspaceId":"w1","timestamp":T,"event":{"type":"assistant_delta",)"
      R"("payload":{"message_id":"m1","text":"Hel"}}})");
  EXPECT_EQ(
      shapes[2],
      R"({"sessionId":"s1","runId":"r1","workspaceId":"w1","timestamp":T,"event":{"type":"ask_user_requested",)"
      R"("payload":{"pending_id":"p","question":"Which?","multi_select":false}}})");
  EXPECT_EQ(
      shapes[3],
      R"({"sessionId":"s1","workspaceId":"w1","timestamp":T,"event":{"type":"ask_user_requested",)"
      R"("payload":{"pending_id":"p","question":"Which?","options":[{"label":"A","description":null},)"
      R"({"label":"B","description":"second"}],"multi_select":true,"extra_context":"ctx"}}})");
  EXPECT_EQ(
      shapes[4],
      R"({"sessionId":"s1","workspaceId":"w1","timestamp":T,"event":{"type":"message_deleted","payload":{"message_id":"m9"}}})");
}

// A record inside an event must have the same text as the record written on its own, so that a
// page can read both with one reader.
TEST(EmitEvent, RecordsKeepTheirOwnForms) {
  auto emitter = std::make_shared<RecordingEmitter>();
  AppHandle app;
  app.events = emitter;
  AssistantSession session{"s", SessionKind::Interactive, std::nullopt, {}, 1, 2};
  AssistantRun run{"r", "s", RunStatus::Failed, RunTrigger::Retry, "c", "p", "m", 3};
  // The params are given with b before a, to show that they come out sorted by key.
  ToolInvocation call{"t", "r", "s", "read", Json{{"b", 1}, {"a", 1}}, ToolCallStatus::Failed};
  ASSERT_TRUE(store::events::emit_event(app, session, "r", ui_event::SessionCreated{session}));
  ASSERT_TRUE(store::events::emit_event(app, session, "r", ui_event::RunFailed{run}));
  ASSERT_TRUE(store::events::emit_event(app, session, "r", ui_event::ToolCallFailed{call}));
  // Reads the recorded text again and picks its event member. The index counts emitted events from
  // zero.
  auto event = [&](std::size_t i) { return Json::parse(emitter->events[i].second)["event"]; };
  EXPECT_EQ(json::dump(event(0)["payload"]["session"]), json::to_text(session));
  EXPECT_EQ(event(1)["type"], "run_failed");
  EXPECT_EQ(json::dump(event(1)["payload"]["run"]), json::to_text(run));
  EXPECT_EQ(json::dump(event(2)["payload"]["tool_call"]["params"]), R"({"a":1,"b":1})");

  // Only the handle's emitter is swapped. The exception's own text must end up behind the fixed
  // prefix of the returned error.
  app.events = std::make_shared<ThrowingEmitter>();
  EXPECT_EQ(
      store::events::emit_event(app, session, std::nullopt, ui_event::AskUserResolved{"p"}).error(),
      "Failed to emit assistant event: the window is gone");
  // Where nothing answers a request the event is dropped and the caller goes on.
  store::events::emit_or_drop(app, session, std::nullopt, ui_event::AskUserResolved{"p"});
}

// Gives each test its own temporary home. The fixture only names the workspace directory, so the
// store has to create the directories it needs.
class ImageStore : public ::testing::Test {
 protected:
  // The bytes are one repeated value and no real picture. The tests can store them because size
  // and declared type decide, not the content.
  std::vector<std::uint8_t> bytes(std::size_t n) { return std::vector<std::uint8_t>(n, 0x89); }
  fs::path root() const { return home_.root() / "ws"; }
  testing::TempHome home_;
};

TEST_F(ImageStore, StoresWithinTheLimitAndTypes) {
  // Exactly the maximum size is still accepted. The declared type is trimmed and lowercased before
  // it is matched, so " IMAGE/PNG " becomes "image/png".
  auto big = store::image_store::store_image(root(), bytes(store::image_store::kMaxImageBytes),
                                             " IMAGE/PNG ", "shot.jpeg");
  ASSERT_TRUE(big.has_value()) << big.error();
  EXPECT_EQ(big->media_type, "image/png");
  // The extension follows the media type and not the given filename: "shot.jpeg" declared as PNG
  // is stored as .png, and the filename is kept only as data.
  EXPECT_EQ(big->path, ".velk/images/" + big->id + ".png");
  EXPECT_EQ(big->filename, "shot.jpeg");
  EXPECT_EQ(fs::file_size(root() / big->path), store::image_store::kMaxImageBytes);
  EXPECT_TRUE(store::image_store::is_store_relative_path(big->path));
  EXPECT_EQ(store::image_store::resolve_store_path(root(), big->path),
            fs::canonical(root() / big->path));

  // "image/jpg" is accepted as another spelling and recorded as "image/jpeg", with the extension
  // .jpg.
  auto jpg = store::image_store::store_image(root(), bytes(3), "image/jpg", std::nullopt);
  ASSERT_TRUE(jpg.has_value());
  EXPECT_EQ(jpg->media_type, "image/jpeg");
  EXPECT_TRUE(jpg->path.ends_with(".jpg"));
  EXPECT_FALSE(jpg->filename.has_value());

  struct Refusal {
    std::size_t size;
    std::string type, error;
  };
  // The zero-size row also has an unsupported type, which fixes the order of the checks: empty
  // data is reported first. The type is quoted as the caller gave it, so two spaces stay two
  // spaces after the colon.
  const Refusal refused[] = {
      {store::image_store::kMaxImageBytes + 1, "image/png",
       "Image is too large (10000001 bytes, max 10000000)"},
      {0, "image/svg+xml", "Image data is empty"},
      {1, "image/svg+xml", "Unsupported image type: image/svg+xml"},
      {1, "  ", "Unsupported image type:   "},
      {1, "", "Unsupported image type: "},
  };
  for (const auto& r : refused) {
    auto out = store::image_store::store_image(root(), bytes(r.size), r.type, std::nullopt);
    ASSERT_FALSE(out.has_value()) << r.type;
    EXPECT_EQ(out.error(), r.error);
  }
  // Two files for the two accepted images: a refused call may leave nothing behind, not even a
  // partial file.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root() / ".velk/images")) ++files;
  EXPECT_EQ(files, 2u);
}

// The check looks at the text alone, as none of these files exist. A path needs the exact prefix,
// one name directly below it, a UUID as the stem and a known lowercase extension.
TEST_F(ImageStore, PathTest) {
  const std::string id = new_uuid();
  // A UUID without hyphens and in capitals. The stem may take any of the usual UUID spellings, but
  // the extension may not change case.
  const std::string upper = "A1B2C3D4E5F6478899AABBCCDDEEFF00";
  const std::pair<std::string, bool> cases[] = {
      {".velk/images/" + id + ".png", true},
      {".velk/images/" + id + ".jpeg", true},
      {".velk/images/" + upper + ".webp", true},
      {".velk/images/{" + id + "}.gif", true},
      {".velk/images/urn:uuid:" + id + ".jpg", true},
      {".velk/images/" + id + ".PNG", false},
      {"/.velk/images/" + id + ".png", false},
      {"./.velk/images/" + id + ".png", false},
      {".velk/images/x/" + id + ".png", false},
      {".velk/images/../images/" + id + ".png", false},
      {".velk/images/..", false},
      {".velk/images/not-a-uuid.png", false},
      {".velk/images/" + id, false},
      {".velk/images/" + id + ".svg", false},
      {".velk/images/", false},
      {".velk\\images\\" + id + ".png", false},
  };
  for (const auto& [path, accepted] : cases)
    EXPECT_EQ(store::image_store::is_store_relative_path(path), accepted) << path;
}

// A well-formed path is not enough to be resolved: the file must exist, and its real location must
// lie inside a real store directory.
TEST_F(ImageStore, ResolvesOnlyFilesInsideTheStore) {
  const std::string missing = ".velk/images/" + new_uuid() + ".png";
  EXPECT_FALSE(
      store::image_store::resolve_store_path(root(), missing).has_value());  // no store yet
  auto stored = store::image_store::store_image(root(), bytes(4), "image/gif", std::nullopt);
  ASSERT_TRUE(stored.has_value());
  // The path keeps its valid form after the removal, so the refusal below can only come from the
  // missing file.
  fs::remove(root() / stored->path);
  EXPECT_FALSE(store::image_store::resolve_store_path(root(), stored->path).has_value());

  // A link in the store that leads out of it is never served.
  fs::create_directories(root() / "secret");
  { std::ofstream(root() / "secret" / "key.png") << "x"; }
  // The link gets a valid store name, so the text check passes and only following the link shows
  // that it leads out.
  const std::string link = ".velk/images/" + new_uuid() + ".png";
  fs::create_symlink(root() / "secret" / "key.png", root() / link);
  EXPECT_FALSE(store::image_store::resolve_store_path(root(), link).has_value());
  // Nor a store that is itself a link to another directory; nothing is
  // written through it either.
  const fs::path other = home_.root() / "other";
  fs::create_directories(other / ".velk");
  fs::create_directories(home_.root() / "elsewhere");
  // Here .velk is a real directory and only images is a link, so checking the parent alone would
  // not catch it.
  fs::create_directory_symlink(home_.root() / "elsewhere", other / ".velk" / "images");
  auto through = store::image_store::store_image(other, bytes(1), "image/png", std::nullopt);
  ASSERT_FALSE(through.has_value());
  EXPECT_TRUE(through.error().starts_with("Failed to create image store ")) << through.error();
  // Checked before the next file is planted there, or the directory would no longer be empty.
  EXPECT_TRUE(fs::is_empty(home_.root() / "elsewhere"));
  // The planted file has a valid name and can be reached through the link, so only the linked
  // store directory itself can cause the refusal.
  const std::string planted = ".velk/images/" + new_uuid() + ".png";
  { std::ofstream(home_.root() / "elsewhere" / fs::path(planted).filename()) << "x"; }
  EXPECT_FALSE(store::image_store::resolve_store_path(other, planted).has_value());
}

}  // namespace
}  // namespace velk::assistant
