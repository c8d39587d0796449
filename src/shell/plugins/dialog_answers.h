// The file dialogs of a driven window, answered by the test (see
// shell/automation.h for the driving itself).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/plugins/dialog.h"

namespace velk::shell {

// A driven window cannot operate a native file chooser, so under automation
// the test answers them: the directory named by VELK_TEST_FILE_DIALOGS holds
// `answers.json`, a JSON array whose first entry answers the next dialog and
// is then removed (null: cancelled; else a list of paths), and each dialog
// asked for is appended to `asked.jsonl` as one JSON object (kind, title,
// defaultPath, directory, multiple, filters). With the queue empty a dialog
// counts as cancelled. Without the switch, or without the variable, real
// choosers are shown. Main thread; called once per window.
void answer_file_dialogs_for_tests(bool automation);

// Main thread. True when the test answers this dialog: `done` then runs on a
// later turn of the main loop, as it would once a real chooser closed.
bool answer_file_dialog_for_test(
    FileDialogKind kind, const FileDialogOptions& options,
    std::function<void(std::optional<std::vector<std::string>>)>& done);

}  // namespace velk::shell
