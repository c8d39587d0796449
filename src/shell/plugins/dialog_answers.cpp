#include "shell/plugins/dialog_answers.h"

#include <cstdlib>
#include <fstream>

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "shell/base/main_thread.h"

namespace velk::shell {

namespace {

// The log target of the window's automation, which these answers serve.
constexpr std::string_view kDialogAnswersTarget = "velk_shell::automation";

// Where the test's answers are; none: real choosers. The window's, not the
// state's: set once per window from its --automation switch and read on the
// main thread only, where the shell's plugins have no state to hold it.
std::optional<std::filesystem::path>& answers_dir() {
  static std::optional<std::filesystem::path> dir;
  return dir;
}

Json asked_record(FileDialogKind kind, const FileDialogOptions& options) {
  Json filters = Json::array();
  for (const auto& f : options.filters)
    filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
  return {{"kind", kind == FileDialogKind::Save ? "save" : "open"},
          {"title", options.title},
          {"defaultPath", options.default_path},
          {"directory", options.directory},
          {"multiple", options.multiple},
          {"filters", std::move(filters)}};
}

// The queue's first answer, removed from it; none for cancelled (also when
// the queue is empty or unreadable, which the log tells).
std::optional<std::vector<std::string>> next_answer(const std::filesystem::path& dir) {
  const auto file = dir / "answers.json";
  auto text = files::read(file);
  auto queue = text ? json::parse(*text) : std::expected<Json, json::Error>(Json());
  if (!queue || !queue->is_array() || queue->empty()) {
    log::warn(kDialogAnswersTarget,
              "A file dialog found no answer queued by the test; it counts as cancelled",
              {log::kv("file", file.string())});
    return std::nullopt;
  }
  Json first = queue->front();
  queue->erase(queue->begin());
  if (auto written = files::write_atomic(file, json::dump(*queue)); !written) {
    log::warn(kDialogAnswersTarget, "The file dialog answers could not be rewritten",
              {log::kv("error", written.error())});
  }
  if (!first.is_array()) return std::nullopt;
  std::vector<std::string> paths;
  for (const auto& p : first) {
    if (p.is_string()) paths.push_back(p.get<std::string>());
  }
  return paths;
}

}  // namespace

void answer_file_dialogs_for_tests(bool automation) {
  const char* dir = automation ? std::getenv("VELK_TEST_FILE_DIALOGS") : nullptr;
  answers_dir() = dir && *dir ? std::optional<std::filesystem::path>(dir) : std::nullopt;
}

bool answer_file_dialog_for_test(
    FileDialogKind kind, const FileDialogOptions& options,
    std::function<void(std::optional<std::vector<std::string>>)>& done) {
  require_main_thread();
  const auto& dir = answers_dir();
  if (!dir) return false;
  std::ofstream asked(*dir / "asked.jsonl", std::ios::app);
  asked << json::dump(asked_record(kind, options)) << '\n';
  if (!asked.flush())
    log::warn(kDialogAnswersTarget, "A file dialog could not be recorded",
              {log::kv("dir", dir->string())});
  auto answer = next_answer(*dir);
  post_to_main(
      [done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
  return true;
}

}  // namespace velk::shell
