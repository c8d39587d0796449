// The window's services as command bodies see them: awaited from a task, the
// work done on the main thread, the task resumed with the answer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <future>
#include <thread>

#include "core/runtime.h"
#include "shell/base/main_thread.h"
#include "shell/plugins/dialog.h"
#include "shell/plugins/image.h"
#include "shell/support/harness.h"
#include "shell/support/xvfb.h"

namespace velk::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The promise is set only when the task returns. If the task throws, the detached spawn drops the
// exception, the promise dies unset and the future's get() throws broken_promise.
template <class T>
asio::awaitable<void> fulfil(asio::awaitable<T> task, std::shared_ptr<std::promise<T>> promise) {
  promise->set_value(co_await std::move(task));
}

// Starts `task` on `executor` (the run time's by default) and leaves the
// main loop to the test.
template <class T>
std::future<T> start(asio::awaitable<T> task,
                     asio::any_io_executor executor = rt::runtime().executor()) {
  // Shared, because the coroutine goes on using the promise after start has returned.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(executor, fulfil(std::move(task), promise), asio::detached);
  return future;
}

// Iterates the main loop until the task has answered.
template <class T>
T finish(std::future<T>& answer) {
  // A zero wait only polls. Blocking on the future here would stop the main loop, which the task
  // needs for its answer. get() empties the future, so finish is called once for each.
  EXPECT_TRUE(run_until(
      [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  return answer.get();
}

// GTK's list also holds toplevels that are hidden, hence the visibility check. Only the list
// itself is freed; the windows in it are borrowed.
template <class T>
std::vector<T*> visible_toplevels(GType type) {
  std::vector<T*> found;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      found.push_back(static_cast<T*>(l->data));
    }
  }
  g_list_free(all);
  return found;
}

// Returns null when no chooser becomes visible before run_until gives up, so callers assert on the
// result before using it.
GtkFileChooserDialog* wait_for_chooser() {
  GtkFileChooserDialog* dialog = nullptr;
  run_until([&] {
    auto open = visible_toplevels<GtkFileChooserDialog>(GTK_TYPE_FILE_CHOOSER_DIALOG);
    dialog = open.empty() ? nullptr : open.front();
    return dialog != nullptr;
  });
  return dialog;
}

// The chooser loads its folder while the main loop runs, so a selection or suggested name may show
// up only after some iterations. Until then the filename can be null; otherwise it is a copy to be
// freed.
bool chooser_shows(GtkFileChooserDialog* dialog, const fs::path& path) {
  return run_until([&] {
    char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    bool same = f && path == f;
    g_free(f);
    return same;
  });
}

const std::string kClosed = "The window is closed.";

class Services : public ::testing::Test {
 protected:
  ShellServices& services() { return *harness_.shell().app().shell; }
  Harness harness_;
};

// Both dialogs open while one thread runs both tasks: neither task holds its
// thread while it waits.
TEST_F(Services, TwoTasksOnOneThreadEachGetTheirOwnDialogsAnswer) {
  asio::io_context io;
  // Without the guard, run() would find no work and return before the first task is spawned.
  auto keep = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  MessageDialogOptions first;
  first.message = "Delete it?";
  first.title = "first";
  first.kind = MessageKind::Warning;
  first.buttons = {"Yes", "No", "Cancel"};
  MessageDialogOptions second = first;
  second.title = "second";
  // Both tasks share the single runner thread, so the second dialog can appear only if the first
  // task has suspended rather than blocked.
  auto a = start(services().message(first), io.get_executor());
  auto b = start(services().message(second), io.get_executor());

  std::vector<GtkMessageDialog*> open;
  ASSERT_TRUE(run_until([&] {
    open = visible_toplevels<GtkMessageDialog>(GTK_TYPE_MESSAGE_DIALOG);
    return open.size() == 2;
  }));
  // The list promises no order, so each dialog is recognised by its title.
  for (auto* dialog : open) {
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), harness_.shell().window());
    // The first by its first button, the second closed as the user would.
    const bool is_first = std::string(gtk_window_get_title(GTK_WINDOW(dialog))) == "first";
    // A response is the button's index, so 0 answers "Yes". Closing the dialog has no index and is
    // expected to come back as "Cancel".
    gtk_dialog_response(GTK_DIALOG(dialog), is_first ? 0 : GTK_RESPONSE_DELETE_EVENT);
  }
  EXPECT_EQ(finish(a), ShellResult<std::string>("Yes"));
  EXPECT_EQ(finish(b), ShellResult<std::string>("Cancel"));

  // Dropping the guard lets run() return once the tasks are done; joining first would wait
  // forever.
  keep.reset();
  runner.join();
}

TEST_F(Services, PickersAnswerThePathsChosenOrNothing) {
  const auto dir = fresh_dir("pick");
  const fs::path file = dir / "a.txt";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // chooser lists it.
  std::ofstream(file) << "x";

  FileDialogOptions open;
  open.default_path = dir.string();
  open.title = "Add files to workspace";
  auto opened = start(services().pick_open(open));
  GtkFileChooserDialog* chooser = wait_for_chooser();
  ASSERT_NE(chooser, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Add files to workspace");
  gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), file.c_str());
  // Accepting before the selection has taken effect could answer without the file.
  ASSERT_TRUE(chooser_shows(chooser, file));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(finish(opened), (ShellResult<std::vector<fs::path>>(std::vector<fs::path>{file})));

  // Saving suggests the default path's name in its folder.
  FileDialogOptions save;
  save.default_path = (dir / "report.pdf").string();
  auto saved = start(services().pick_save(save));
  chooser = wait_for_chooser();
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_SAVE);
  ASSERT_TRUE(chooser_shows(chooser, dir / "report.pdf"));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(finish(saved), ShellResult<std::optional<fs::path>>(dir / "report.pdf"));

  // Cancelling is a successful result holding no path, not an error.
  auto cancelled = start(services().pick_save(save));
  chooser = wait_for_chooser();
  ASSERT_NE(chooser, nullptr);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  EXPECT_EQ(finish(cancelled), ShellResult<std::optional<fs::path>>(std::nullopt));
}

TEST_F(Services, ClipboardImageComesAsRgbaBytes) {
  // This read must come before the test puts its own image on the clipboard.
  auto empty = start(services().read_clipboard_image());
  auto nothing = finish(empty);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "The clipboard does not contain an image.");

  // Three channels without alpha, 2 by 3 pixels. The fill colour is read as RGBA, so 0x11223300
  // gives 11 22 33 and its last byte is ignored.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 2, 3);
  gdk_pixbuf_fill(pixbuf, 0x11223300);
  gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
  // The clipboard holds its own reference, so the test can drop its one.
  g_object_unref(pixbuf);
  auto read = start(services().read_clipboard_image());
  auto image = finish(read);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 2);
  EXPECT_EQ(image->height, 3);
  // 2 x 3 pixels of 4 bytes make 24. The pixbuf pads its 6-byte rows to 8, so copying its buffer
  // unchanged would not give this layout.
  ASSERT_EQ(image->rgba.size(), 24u);
  // An image without alpha comes opaque.
  EXPECT_EQ(std::vector<std::uint8_t>(image->rgba.begin(), image->rgba.begin() + 4),
            (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0xff}));
}

TEST_F(Services, TheOpenerTakesAddressesInScopeAndPathsThatExist) {
  const auto dir = fresh_dir("open");
  struct Case {
    bool url;
    std::string target;
    ShellResult<void> answer;
  };
  // An empty answer, {}, stands for success; the others carry the exact error text.
  const Case cases[] = {
      {true, "https://example.org/release", {}},
      {true, "file:///etc/passwd",
       std::unexpected(std::string("The URL file:///etc/passwd is not allowed to be opened."))},
      {false, dir.string(), {}},
      {false, (dir / "missing").string(),
       std::unexpected("The path " + (dir / "missing").string() + " does not exist.")},
      {false, "relative/dir",
       std::unexpected(std::string("The path relative/dir does not exist."))},
  };
  for (const auto& c : cases) {
    auto answer =
        c.url ? start(services().open_url(c.target)) : start(services().open_path(c.target));
    EXPECT_EQ(finish(answer), c.answer) << c.target;
  }
  // Only the two accepted targets reached the opener, in the order they were asked for; the
  // refused ones left no trace.
  EXPECT_EQ(harness_.opened(),
            (std::vector<std::string>{"https://example.org/release", dir.string()}));
}

// Checks two stages: the window closed with its harness still alive, then the harness gone as
// well. The shared pointer taken at the start keeps the services usable through both.
TEST(ServicesWithoutWindow, EveryCallAnswersThatTheWindowIsClosed) {
  auto harness = std::make_unique<Harness>();
  auto services = harness->shell().app().shell;
  harness->shell().close();
  MessageDialogOptions message;
  message.message = "Still there?";
  auto shown = start(services->message(message));
  EXPECT_EQ(finish(shown), ShellResult<std::string>(std::unexpected(kClosed)));

  harness.reset();
  auto picked = start(services->pick_open(FileDialogOptions{}));
  EXPECT_EQ(finish(picked), (ShellResult<std::vector<fs::path>>(std::unexpected(kClosed))));
  auto opened = start(services->open_url("https://example.org/"));
  EXPECT_EQ(finish(opened), ShellResult<void>(std::unexpected(kClosed)));
}

// The check holds in release builds too.
TEST(MainThread, DialogsAndTheClipboardStopTheProcessWhenReachedFromAnotherThread) {
  // The threadsafe style runs the test binary afresh for the child instead of continuing in a fork
  // of a process that already has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The call is made from a new thread inside the child, and the pattern ties the message on
  // stderr to the function that was reached.
  EXPECT_DEATH(std::thread([] {
                 shell::show_message_dialog(nullptr, MessageDialogOptions{}, [](std::string) {});
               }).join(),
               "show_message_dialog.*must run on the GTK main thread");
  EXPECT_DEATH(std::thread([] {
                 shell::request_clipboard_image([](std::shared_ptr<shell::ImageResource>) {});
               }).join(),
               "request_clipboard_image.*must run on the GTK main thread");
}

}  // namespace
}  // namespace velk::testing
