// An in-process shell for tests: the real window and web view under the
// test's own X server, serving pages the test packs itself, with a command
// handler the test provides.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "shell/shell.h"
#include "shell/support/page_eval.h"

namespace velk::testing {

// Packs {key -> file text} into a brotli asset table, as the build step does.
class TestAssets {
 public:
  explicit TestAssets(
      std::map<std::string, std::pair<std::string, std::string>> files);  // key -> {mime, text}
  std::span<const shell::AssetEntry> entries() const { return entries_; }

 private:
  std::vector<std::string> storage_;
  std::vector<shell::AssetEntry> entries_;
};

// The default test document: a root element and nothing else.
std::string plain_page(const std::string& body = "");

struct HarnessOptions {
  std::map<std::string, std::pair<std::string, std::string>>
      files;                      // empty: plain_page as /index.html
  shell::CommandHandler handler;  // empty: nothing is a command
  shell::UrlOpener opener;        // empty: records only
  std::filesystem::path home;     // empty: a fresh directory
  bool automation = false;        // as under --automation
};

class Harness {
 public:
  explicit Harness(HarnessOptions options = {});
  ~Harness();

  shell::Shell& shell() { return *shell_; }
  WebKitWebView* view() { return shell_->view(); }

  // Runs an async function body in the page's main world; its return value
  // is JSON-stringified. Fails with the JavaScript error's message.
  std::expected<Json, std::string> eval(const std::string& body,
                                        std::chrono::milliseconds limit = std::chrono::seconds(30));

  // `invoke(name, args)` from the page: {"ok": value} or {"err": rejection, "type": typeof}.
  Json invoke(const std::string& name, const Json& args = Json::object());

  std::vector<std::string> opened() const { return *opened_; }

 private:
  shell::ShellContext context_;
  std::unique_ptr<TestAssets> assets_;
  std::shared_ptr<std::vector<std::string>> opened_ = std::make_shared<std::vector<std::string>>();
  std::unique_ptr<shell::Shell> shell_;
};

}  // namespace velk::testing
