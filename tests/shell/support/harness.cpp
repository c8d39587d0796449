/*
 * Builds a complete shell inside the test process and serves it pages packed from memory. The
 * constructor prepares the desktop environment, fills the asset table, creates and shows the
 * shell, then drives the main loop until the page has loaded and its bridge object answers. A step
 * that fails there throws, so a constructed harness is ready for scripts. eval and invoke both go
 * through eval_in_page, which needs the main loop on the calling thread.
 */
#include "shell/support/harness.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <thread>

#include "shell/support/xvfb.h"

namespace velk::testing {

TestAssets::TestAssets(std::map<std::string, std::pair<std::string, std::string>> files) {
  // Entries keep raw pointers into these strings, so the vector must not reallocate while it
  // fills. Each file pushes three strings (key, MIME type, packed bytes): two files reserve 6
  // slots.
  storage_.reserve(files.size() * 3);
  for (auto& [key, file] : files) {
    const std::string& text = file.second;
    std::string packed(BrotliEncoderMaxCompressedSize(text.size()) + 64, '\0');
    // Goes in as the buffer's capacity and comes back as the number of bytes written, to which the
    // buffer is then cut.
    size_t size = packed.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const uint8_t*>(text.data()), &size,
                          reinterpret_cast<uint8_t*>(packed.data()));
    packed.resize(size);
    storage_.push_back(key);
    const std::string& k = storage_.back();
    storage_.push_back(file.first);
    const std::string& m = storage_.back();
    storage_.push_back(std::move(packed));
    const std::string& d = storage_.back();
    entries_.push_back({k, m, d.data(), d.size(), text.size()});
  }
}

std::string plain_page(const std::string& body) {
  return "<!doctype html><html><head><meta charset=\"UTF-8\"><title>test</title></head>"
         "<body style=\"background:#0a0e14\"><div id=\"root\"></div>" +
         body + "</body></html>";
}

Harness::Harness(HarnessOptions options) : context_(shell::generated_shell_context()) {
  // Must come before the shell is created: it sets DISPLAY and the home directories and
  // initialises GTK.
  desktop_environment();
  if (options.files.empty()) options.files["/index.html"] = {"text/html", plain_page()};
  assets_ = std::make_unique<TestAssets>(std::move(options.files));
  context_.assets = shell::AssetTable(assets_->entries());

  shell::ShellOptions shell_options;
  shell_options.home = options.home.empty() ? fresh_dir("home") : options.home;
  shell_options.console_to_stdout = getenv("VELK_TEST_CONSOLE") != nullptr;
  shell_options.automation = options.automation;
  // The callback holds its own shared pointer to the list, so it does not depend on the address or
  // lifetime of this Harness.
  auto opened = opened_;
  auto opener = options.opener;
  shell_options.opener = [opened,
                          opener](const std::string& target) -> std::expected<void, std::string> {
    opened->push_back(target);
    if (opener) return opener(target);
    return {};
  };
  auto handler = options.handler ? options.handler : [](const AppHandle&, Call) { return false; };
  auto created = shell::Shell::create(context_, std::move(shell_options), nullptr, handler);
  if (!created) throw std::runtime_error(created.error());
  shell_ = std::move(*created);
  shell_->show();
  bool loaded = run_until([&] {
    // A view that has not begun to load also reports that it is not loading; the URI test keeps
    // the wait from ending that early.
    return !webkit_web_view_is_loading(view()) && webkit_web_view_get_uri(view()) != nullptr;
  });
  if (!loaded) throw std::runtime_error("the test page did not load");
  auto ready = eval("return typeof window.__VELK__;");
  if (!ready || *ready != "object") throw std::runtime_error("the page bridge is missing");
}

Harness::~Harness() {
  shell_.reset();
  // Let WebKit finish tearing the view down before the next test builds one.
  run_until([] { return false; }, std::chrono::milliseconds(50));
}

std::expected<Json, std::string> Harness::eval(const std::string& body,
                                               std::chrono::milliseconds limit) {
  return eval_in_page(view(), body, limit);
}

Json Harness::invoke(const std::string& name, const Json& args) {
  // The name and arguments are written into the script as JSON text. A rejection is caught in the
  // page and comes back under "err", so "eval_error" is left for failures of the evaluation
  // itself.
  auto result = eval("try { return {ok: await __VELK__.invoke(" + json::quote(name) + ", " +
                     json::dump(args) + ")}; } catch (e) { return {err: e, type: typeof e}; }");
  if (!result) return Json{{"eval_error", result.error()}};
  return *result;
}

}  // namespace velk::testing
