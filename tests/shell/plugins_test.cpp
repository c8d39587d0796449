// Plugin calls through the window's capability, the opener and the shell's
// refusal to open windows or leave the application's origin.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "shell/support/commands.h"
#include "shell/support/harness.h"
#include "shell/support/xvfb.h"

namespace velk::testing {
namespace {

// Hidden toplevels are left out of the count. The list belongs to the caller and is freed here,
// but the widgets in it are only borrowed.
int visible_windows() {
  int count = 0;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(l->data))) ++count;
  }
  g_list_free(all);
  return count;
}

// Gives a visible toplevel of the type, or null. The type argument is what gets checked at run
// time and the cast relies on it, so the two must name the same class. The loop does not stop
// early: with several matches the last one listed wins. The pointer is borrowed from GTK and must
// not be freed.
template <class T>
T* find_toplevel(GType type) {
  T* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      found = static_cast<T*>(l->data);
    }
  }
  g_list_free(all);
  return found;
}

class Plugins : public ::testing::Test {
 protected:
  // The commands must exist before the harness takes their handler, so the order of the two
  // members below must stay.
  Plugins() : harness_(HarnessOptions{.handler = commands_.handler()}) {}
  TestCommands commands_;
  Harness harness_;
};

TEST_F(Plugins, CommandsOutsideTheCapabilityAreRefused) {
  // The refusal repeats the command and names the window by its label, the same "main" that the
  // generated context holds.
  for (const char* name : {"plugin:clipboard-manager|write_text", "plugin:opener|open_path",
                           "plugin:os|platform", "plugin:fs|read_file"}) {
    Json r = harness_.invoke(name, {{"text", "x"}, {"path", "/etc/passwd"}});
    EXPECT_EQ(r["type"], "string") << name;
    EXPECT_EQ(r["err"], std::string("Command ") + name + " is not allowed for the window \"main\".")
        << name;
  }
  // Granted but not offered by this shell: refused with its own text.
  EXPECT_EQ(harness_.invoke("plugin:tray|new")["err"],
            "Command plugin:tray|new is not available in this shell.");
  // Neither kind of refusal may fall through to the application's command handler.
  EXPECT_TRUE(commands_.seen().empty());
}

// The page is told the same facts as the generated context carries, except for the name, which is
// lower case while the title is upper case.
TEST_F(Plugins, AppAndWindowFacts) {
  EXPECT_EQ(harness_.invoke("plugin:app|version"), (Json{{"ok", "26.8.14"}}));
  EXPECT_EQ(harness_.invoke("plugin:app|name"), (Json{{"ok", "velk"}}));
  EXPECT_EQ(harness_.invoke("plugin:app|identifier"), (Json{{"ok", "local.velk.VELK"}}));
  EXPECT_EQ(harness_.invoke("plugin:window|title"), (Json{{"ok", "VELK"}}));
  EXPECT_EQ(harness_.invoke("plugin:window|inner_size"),
            (Json{{"ok", {{"width", 1280}, {"height", 800}}}}));
}

// Success answers null. The three failures show separate checks: the URL's scope, the ban on
// naming a program even for an allowed URL, and the required argument.
TEST_F(Plugins, OpenUrlFollowsTheScope) {
  EXPECT_EQ(harness_.invoke("plugin:opener|open_url", {{"url", "https://example.org/docs"}}),
            (Json{{"ok", nullptr}}));
  EXPECT_EQ(harness_.invoke("plugin:opener|open_url", {{"url", "mailto:a@example.org"}}),
            (Json{{"ok", nullptr}}));
  Json file = harness_.invoke("plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
  EXPECT_EQ(file["err"], "The URL file:///etc/passwd is not allowed to be opened.");
  Json with =
      harness_.invoke("plugin:opener|open_url", {{"url", "https://example.org/"}, {"with", "sh"}});
  EXPECT_EQ(with["err"], "Opening with a chosen program is not allowed.");
  Json missing = harness_.invoke("plugin:opener|open_url", Json::object());
  EXPECT_EQ(missing["err"],
            "invalid args `url` for command `plugin:opener|open_url`: command "
            "plugin:opener|open_url missing required key url");
  // Comparing the whole list also proves that none of the three failed calls reached the opener.
  EXPECT_EQ(harness_.opened(),
            (std::vector<std::string>{"https://example.org/docs", "mailto:a@example.org"}));
}

// The argument texts of plugin calls: null counts as missing, and each
// reader names what it expected.
TEST_F(Plugins, BadArgumentsAnswerTheirOwnTexts) {
  const std::string kPrefix = "invalid args ";
  // The error is stored without the common opening words, which are added when comparing.
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  // A braced list of pairs that start with a string becomes a JSON object, while {1} and {1, 256}
  // become arrays. The latter fails because 256 does not fit a byte. Types are strict: 1.5, "7"
  // and true are all refused as integers. A "with" of the wrong type gets the type's text, not the
  // one that forbids choosing a program.
  const Case cases[] = {
      {"plugin:opener|open_url",
       {{"url", nullptr}},
       "`url` for command `plugin:opener|open_url`: command plugin:opener|open_url missing "
       "required key url"},
      {"plugin:opener|open_url",
       {{"url", 5}},
       "`url` for command `plugin:opener|open_url`: invalid type: integer `5`, expected a string"},
      {"plugin:opener|open_url",
       {{"url", "https://example.org/"}, {"with", true}},
       "`with` for command `plugin:opener|open_url`: invalid type: boolean `true`, expected a "
       "string"},
      {"plugin:event|listen",
       {{"event", "x"}, {"handler", 1.5}},
       "`handler` for command `plugin:event|listen`: invalid type: floating point `1.5`, expected "
       "an integer"},
      {"plugin:event|unlisten",
       {{"event", "x"}, {"eventId", "7"}},
       "`eventId` for command `plugin:event|unlisten`: invalid type: string \"7\", expected an "
       "integer"},
      {"plugin:event|emit", Json::object(),
       "`event` for command `plugin:event|emit`: command plugin:event|emit missing required key "
       "event"},
      {"plugin:image|new",
       {{"rgba", "abc"}, {"width", 1}, {"height", 1}},
       "`rgba` for command `plugin:image|new`: expected a sequence of bytes"},
      {"plugin:image|new",
       {{"rgba", {1, 256}}, {"width", 1}, {"height", 1}},
       "`rgba` for command `plugin:image|new`: expected a sequence of bytes"},
      {"plugin:image|new",
       {{"rgba", {1, 2, 3, 4}}, {"height", 1}},
       "`width` for command `plugin:image|new`: command plugin:image|new missing required key "
       "width"},
      {"plugin:image|from_bytes",
       {{"bytes", nullptr}},
       "`bytes` for command `plugin:image|from_bytes`: command plugin:image|from_bytes missing "
       "required key bytes"},
      {"plugin:image|size",
       {{"rid", nullptr}},
       "`rid` for command `plugin:image|size`: command plugin:image|size missing required key rid"},
      {"plugin:resources|close",
       {{"rid", true}},
       "`rid` for command `plugin:resources|close`: invalid type: boolean `true`, expected an "
       "integer"},
      {"plugin:dialog|message",
       {{"message", {1}}},
       "`message` for command `plugin:dialog|message`: invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    // The arguments are printed on failure because several cases share a command.
    EXPECT_EQ(harness_.invoke(c.command, c.args)["err"], kPrefix + c.error)
        << c.command << " " << c.args.dump();
  }
}

TEST_F(Plugins, WindowOpenGoesToTheOpenerAndOpensNoWindow) {
  // Counted before the script runs, so windows already open do not matter.
  const int before = visible_windows();
  // Three ways of asking for a window: an outside address, a link with a blank target, and one of
  // the application's own pages. Both script calls must return null, and the own page must not go
  // to the opener either.
  auto r = harness_.eval(R"(
    const w = window.open('https://example.org');
    const a = document.createElement('a');
    a.href = 'https://example.org/blank'; a.target = '_blank';
    document.body.append(a); a.click();
    const own = window.open('/index.html');
    return {w: w === null, own: own === null};
  )");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"w", true}, {"own", true}}));
  // The hand-over to the opener may finish after the script has returned, so the test waits for
  // two entries before it compares.
  ASSERT_TRUE(run_until([&] { return harness_.opened().size() >= 2; }));
  auto opened = harness_.opened();
  // Sorting removes any dependence on which request arrives first. The first address gains a final
  // slash because the web view normalizes it.
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened,
            (std::vector<std::string>{"https://example.org/", "https://example.org/blank"}));
  EXPECT_EQ(visible_windows(), before);
}

// Scripts the shell runs through WebKit's API count as user gestures, as a
// click would; a timer over a second long no longer carries the gesture.
TEST_F(Plugins, NavigationAwayFromTheOriginIsCancelled) {
  // The promise resolves as soon as the address is assigned, not when the navigation is decided.
  // The last pause gives that decision time. That the script can still answer, and from the old
  // address, shows the document was never replaced.
  auto r = harness_.eval(R"(
    const leave = (url) => new Promise((resolve) => setTimeout(() => { location.href = url; resolve(); }, 1100));
    await leave('https://example.org/');
    await leave('file:///etc/passwd');
    await new Promise((resolve) => setTimeout(resolve, 300));
    return location.href;
  )");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "velk://localhost/");
  // Without the user's gesture nothing is handed on.
  EXPECT_TRUE(harness_.opened().empty());
}

TEST_F(Plugins, ClickedOutsideLinkIsCancelledAndHandedToTheOpener) {
  // Both clicks happen while the gesture still counts, so only the scope separates them: the web
  // address is cancelled and handed on, the file address just cancelled. The pause lets both be
  // judged before the address is read.
  auto clicked = harness_.eval(R"(
    for (const href of ['https://example.org/clicked', 'file:///etc/passwd']) {
      const a = document.createElement('a');
      a.href = href;
      document.body.append(a);
      a.click();
    }
    await new Promise((resolve) => setTimeout(resolve, 300));
    return location.href;
  )");
  ASSERT_TRUE(clicked) << clicked.error();
  EXPECT_EQ(*clicked, "velk://localhost/");
  ASSERT_TRUE(run_until([&] { return !harness_.opened().empty(); }));
  // The exact list shows that the file link was dropped even though it was clicked.
  EXPECT_EQ(harness_.opened(), (std::vector<std::string>{"https://example.org/clicked"}));
}

TEST_F(Plugins, ClipboardImageAndImageResources) {
  // This read must come before the test puts its own picture on the clipboard.
  Json empty = harness_.invoke("plugin:clipboard-manager|read_image");
  EXPECT_EQ(empty["err"], "The clipboard does not contain an image.");

  // The arguments ask for an alpha channel, 8 bits a sample, and a picture 2 wide and 3 high.
  // Unequal sides would expose swapped dimensions.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 2, 3);
  // The fill colour is read as red, green, blue, alpha from the highest byte down, which is the
  // order expected in the first pixel below.
  gdk_pixbuf_fill(pixbuf, 0x11223344);
  gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
  // Drops the test's own reference; the clipboard can still supply the picture, as the next read
  // shows.
  g_object_unref(pixbuf);

  // Reading the clipboard gives a resource id, not pixels. Size and bytes are fetched through that
  // id until it is closed, after which it must be refused. If the late call succeeded, "after"
  // would stay undefined and the script itself would fail.
  auto r = harness_.eval(R"(
    const rid = await __VELK__.invoke('plugin:clipboard-manager|read_image');
    const size = await __VELK__.invoke('plugin:image|size', {rid});
    const rgba = await __VELK__.invoke('plugin:image|rgba', {rid});
    await __VELK__.invoke('plugin:resources|close', {rid});
    let after;
    try { await __VELK__.invoke('plugin:image|size', {rid}); } catch (e) { after = e; }
    return {size, first: rgba.slice(0, 4), bytes: rgba.length, after: after.startsWith('No image resource')};
  )");
  ASSERT_TRUE(r) << r.error();
  // Two by three pixels at four bytes each make 24 bytes, with no padding between rows.
  EXPECT_EQ(*r, (Json{{"size", {{"width", 2}, {"height", 3}}},
                      {"first", {0x11, 0x22, 0x33, 0x44}},
                      {"bytes", 24},
                      {"after", true}}));

  Json made =
      harness_.invoke("plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  EXPECT_TRUE(made["ok"].is_number_integer());
  // One pixel needs four bytes, so three are refused when the image is made and no resource id is
  // returned.
  Json bad =
      harness_.invoke("plugin:image|new", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}});
  EXPECT_EQ(bad["err"], "The RGBA bytes do not match the image's width and height.");
}

TEST_F(Plugins, MessageDialogAnswersWithThePressedButton) {
  // The call is deliberately not awaited: its answer depends on the button pressed further down,
  // and the script has to return before the test can get there. The answer is parked in a window
  // variable instead.
  ASSERT_TRUE(harness_.eval(R"(
    window.__answer = undefined;
    __VELK__.invoke('plugin:dialog|message', {message: 'Delete it?', title: 'Confirm', kind: 'warning', buttons: 'OkCancel'})
      .then((a) => { window.__answer = a; });
    return true;
  )"));
  GtkMessageDialog* dialog = nullptr;
  ASSERT_TRUE(run_until([&] {
    return (dialog = find_toplevel<GtkMessageDialog>(GTK_TYPE_MESSAGE_DIALOG)) != nullptr;
  }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Confirm");
  // The dialog must be tied to the shell's window, so that it is shown as belonging to it.
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), harness_.shell().window());
  // Stands in for the click. Response 1 must come back as "Cancel", the second name in "OkCancel".
  gtk_dialog_response(GTK_DIALOG(dialog), 1);
  Json answer;
  ASSERT_TRUE(run_until([&] {
    // Undefined has no JSON form, so an open answer is reported as null and polling goes on until
    // a real value appears.
    auto r = harness_.eval("return window.__answer === undefined ? null : window.__answer;");
    if (r && !r->is_null()) answer = *r;
    return !answer.is_null();
  }));
  EXPECT_EQ(answer, "Cancel");
}

TEST_F(Plugins, OpenDialogAnswersPathsOrNull) {
  const auto dir = fresh_dir("dialog");
  for (const char* name : {"a.txt", "b.txt"}) std::ofstream(dir / name) << "x";

  // Starts a dialog from the page, waits for the chooser, lets the callback operate it and returns
  // what the page received. The options are pasted in as JavaScript source. EXPECT is used because
  // a fatal assertion returns without a value, which this lambda cannot do. The marker is
  // "pending" and not null, since null is the genuine answer to a cancelled dialog.
  auto choose = [&](const std::string& options, std::function<void(GtkFileChooserDialog*)> act) {
    EXPECT_TRUE(harness_.eval(
        "window.__picked = 'pending'; __VELK__.invoke('plugin:dialog|open', {options: " + options +
        "}).then((p) => { window.__picked = p; }); return true;"));
    GtkFileChooserDialog* dialog = nullptr;
    EXPECT_TRUE(run_until([&] {
      return (dialog = find_toplevel<GtkFileChooserDialog>(GTK_TYPE_FILE_CHOOSER_DIALOG)) !=
             nullptr;
    }));
    // Without a chooser the callback would work on a null pointer; this value makes the caller's
    // comparison fail instead.
    if (!dialog) return Json("no dialog");
    act(dialog);
    Json picked = "pending";
    // The outcome of the wait is not checked here: if time runs out, "pending" is returned and the
    // caller's expectation fails.
    run_until([&] {
      auto r = harness_.eval("return window.__picked;");
      if (r) picked = *r;
      return picked != "pending";
    });
    return picked;
  };

  // Asking for a directory must switch the chooser to selecting folders, and cancelling must
  // answer null, not an empty list or text.
  Json cancelled =
      choose("{directory: true, multiple: false, title: 'Select skill source directory'}",
             [](GtkFileChooserDialog* d) {
               EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "Select skill source directory");
               EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(d)),
                         GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
               gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
             });
  EXPECT_TRUE(cancelled.is_null());

  const std::string file = (dir / "a.txt").string();
  // The path is quoted as a JSON string, which is also a valid JavaScript literal, so special
  // characters in it do no harm. The callback captures the file name by reference and runs before
  // the call returns.
  Json one =
      choose("{defaultPath: " + json::quote(dir.string()) + "}", [&](GtkFileChooserDialog* d) {
        gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(d), file.c_str());
        // The chooser loads its folder in the background, so the selection does not take hold at
        // once. Accepting too early would answer without the file. The returned name is a fresh
        // copy that must be freed on every round, and it is null while nothing is selected.
        run_until([&] {
          char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
          bool ok = f && file == f;
          g_free(f);
          return ok;
        });
        gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
      });
  // Without "multiple" the answer is a plain text, not a list of one.
  EXPECT_EQ(one, file);
}

// Under automation the test answers file dialogs from a queue and sees what
// was asked; without the switch the same variable is ignored.
class TestAnsweredDialogs : public ::testing::Test {
 protected:
  // Sets the variable while the harness's argument is being evaluated, so it is in place before
  // the harness is constructed. That is also why each test builds its own harness and the fixture
  // holds none.
  static HarnessOptions with_answers(const std::filesystem::path& dir, bool automation) {
    setenv("VELK_TEST_FILE_DIALOGS", dir.c_str(), 1);
    return HarnessOptions{.automation = automation};
  }
  // The environment belongs to the whole process, so the variable is removed here to keep it from
  // later tests. The harness, a local of the test body, is gone by then.
  ~TestAnsweredDialogs() override { unsetenv("VELK_TEST_FILE_DIALOGS"); }

  // Takes JavaScript that evaluates to a promise and returns what it resolves to. It also stops
  // waiting once a real chooser is visible, and then returns "pending". Without that second
  // condition, the test that expects a chooser would sit through the whole wait, because nobody
  // answers it.
  Json ask(Harness& harness, const std::string& call) {
    EXPECT_TRUE(harness.eval("window.__picked = 'pending'; " + call +
                             ".then((p) => { window.__picked = p; }); return true;"));
    Json picked = "pending";
    run_until([&] {
      auto r = harness.eval("return window.__picked;");
      if (r) picked = *r;
      return picked != "pending" ||
             find_toplevel<GtkFileChooserDialog>(GTK_TYPE_FILE_CHOOSER_DIALOG);
    });
    return picked;
  }

  // The test puts its answers into this folder, and the shell writes its record of the questions
  // there.
  std::filesystem::path dir_ = fresh_dir("dialog-answers");
};

TEST_F(TestAnsweredDialogs, AnswersComeFromTheQueueInOrder) {
  // One entry serves one dialog: two paths for the multiple choice, one for saving, and null for a
  // cancelled dialog. The stream is a temporary, so the file is written and closed before the
  // harness starts.
  std::ofstream(dir_ / "answers.json") << R"([["/w/a.txt", "/w/b.txt"], ["/w/out.md"], null])";
  Harness harness(with_answers(dir_, true));

  EXPECT_EQ(
      ask(harness,
          "__VELK__.invoke('plugin:dialog|open', {options: {multiple: true, title: 'Add files'}})"),
      (Json{"/w/a.txt", "/w/b.txt"}));
  // Saving takes the single path out of its list and answers with plain text.
  EXPECT_EQ(
      ask(harness, "__VELK__.invoke('plugin:dialog|save', {options: {defaultPath: 'notes.md'}})"),
      "/w/out.md");
  EXPECT_TRUE(ask(harness, "__VELK__.invoke('plugin:dialog|open', {options: {}})").is_null());
  // The queue is spent: a further dialog is cancelled, never shown.
  EXPECT_TRUE(ask(harness, "__VELK__.invoke('plugin:dialog|open', {options: {}})").is_null());
  // Confirms that no chooser was left on the screen.
  EXPECT_EQ(find_toplevel<GtkFileChooserDialog>(GTK_TYPE_FILE_CHOOSER_DIALOG), nullptr);

  std::ifstream asked(dir_ / "asked.jsonl");
  std::vector<Json> lines;
  // The record holds one JSON value a line.
  for (std::string line; std::getline(asked, line);) lines.push_back(*json::parse(line));
  // Four lines for three queued answers: the dialog asked after the queue ran out is recorded as
  // well.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["kind"], "open");
  EXPECT_EQ(lines[0]["title"], "Add files");
  EXPECT_EQ(lines[0]["multiple"], true);
  EXPECT_EQ(lines[1]["kind"], "save");
  EXPECT_EQ(lines[1]["defaultPath"], "notes.md");
}

TEST_F(TestAnsweredDialogs, WithoutAutomationTheRealChooserShows) {
  // The queue is filled on purpose: if it were read despite the switch being off, the page would
  // receive this path and no chooser would appear.
  std::ofstream(dir_ / "answers.json") << R"([["/etc/passwd"]])";
  Harness harness(with_answers(dir_, false));
  // The returned value is ignored, because the call is expected to end when the chooser shows,
  // before the page has an answer.
  ask(harness, "__VELK__.invoke('plugin:dialog|open', {options: {}})");
  GtkFileChooserDialog* dialog = find_toplevel<GtkFileChooserDialog>(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(dialog, nullptr);
  // Ends the open dialog, so that it is not left waiting when the harness is torn down.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  // The missing record shows that the question did not pass through the queue at all.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "asked.jsonl"));
}

}  // namespace
}  // namespace velk::testing
