/*
 * Talks to a velk-cmd child through JSON lines on its standard input and output. A reader thread
 * parses the child's output into lines_ under mu_ and signals cv_, while the test thread sends
 * commands and waits for matching lines. Lines are kept for the whole session, so waits can be
 * made in any order. finish() or the destructor must end the child before joining the reader,
 * which stops at end of output.
 */
#include "support/cmd_session.h"

#include <gtest/gtest.h>

#include "core/runtime.h"

namespace velk::testing {

CmdSession::CmdSession(const TempHome& home, const std::map<std::string, std::string>& env,
                       const std::vector<std::string>& args) {
  proc::Command cmd;
  cmd.program = VELK_CMD_PATH;
  cmd.args = args;
  cmd.env_set = {{"VELK_HOME", home.velk_home().string()},
                 {"HOME", home.user_home().string()},
                 {"XDG_CONFIG_HOME", home.config_home().string()},
                 {"VELK_LOG", "warn"}};
  // Applied last, so a test can override the defaults above, VELK_LOG for example.
  for (const auto& [k, v] : env) cmd.env_set[k] = v;
  auto child = proc::Child::spawn(std::move(cmd));
  if (!child) {
    ADD_FAILURE() << "velk-cmd did not start: " << child.error().message;
    // Lets a later wait_for fail at once instead of sitting out its timeout.
    ended_ = true;
    return;
  }
  child_ = std::make_unique<proc::Child>(std::move(*child));
  reader_ = std::thread([this] {
    for (;;) {
      // Read before taking the lock, so waiting for output does not block the test thread.
      auto line = rt::block_on(child_->read_line_stdout());
      std::lock_guard lock(mu_);
      if (!line) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      auto v = json::parse(*line);
      if (v)
        lines_.push_back(std::move(*v));
      else
        ADD_FAILURE() << "velk-cmd printed a line that is not JSON: " << *line;
      cv_.notify_all();
    }
  });
}

CmdSession::~CmdSession() {
  // After finish() the child has already been waited for. Otherwise it is killed here, which ends
  // its output and lets the reader be joined.
  if (!finished_ && child_) {
    child_->kill();
    (void)rt::block_on(child_->wait());
  }
  if (reader_.joinable()) reader_.join();
}

void CmdSession::send(int id, const std::string& cmd, const Json& args) {
  if (!child_) return;
  Json line = {{"id", id}, {"cmd", cmd}, {"args", args}};
  auto written = rt::block_on(child_->write_stdin(json::dump(line) + "\n"));
  EXPECT_TRUE(written) << "velk-cmd's input: " << (written ? "" : written.error().message);
}

Json CmdSession::wait_for(const std::function<bool(const Json&)>& match,
                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Starts at the first line of the session, so an answer that came before this call is still
  // found. Within one call each line is tested once, with mu_ held.
  std::size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; seen < lines_.size(); ++seen)
      if (match(lines_[seen])) return lines_[seen];
    if (ended_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // The reader may have stored a line just as the deadline passed, so the remaining lines get
      // a last look before the failure is recorded.
      for (; seen < lines_.size(); ++seen)
        if (match(lines_[seen])) return lines_[seen];
      ADD_FAILURE() << (ended_ ? "velk-cmd ended" : "timed out")
                    << " before the awaited line; stderr: "
                    << (child_ ? child_->collected_stderr() : "");
      return Json();
    }
  }
}

Json CmdSession::answer(int id, std::chrono::milliseconds timeout) {
  // Lines without an id, such as events, are passed over.
  return wait_for([id](const Json& l) { return l.contains("id") && l["id"] == id; }, timeout);
}

std::vector<Json> CmdSession::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<Json> CmdSession::assistant_events() const {
  std::vector<Json> out;
  for (const auto& l : lines())
    if (l.contains("event") && l["event"] == "assistant://event") out.push_back(l["payload"]);
  return out;
}

pid_t CmdSession::pid() const { return child_ ? child_->pid() : -1; }

int CmdSession::finish() {
  if (!child_) return -1;
  // End of input is the child's signal to finish. Joining the reader afterwards means lines() is
  // complete once this returns; -1 stands for a child that did not start or could not be waited
  // for.
  child_->close_stdin();
  auto status = rt::block_on(child_->wait());
  finished_ = true;
  if (reader_.joinable()) reader_.join();
  return status ? status->exit_code : -1;
}

}  // namespace velk::testing
