// Children on a pseudo-terminal: the slave side is their controlling
// terminal in a session of their own, sizes reach them, and reading the
// master ends once they are gone.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "core/process.h"

namespace velk::proc {
namespace {

using namespace std::chrono_literals;

// Everything the master side gives until `until` appears in it or the
// child's side is gone; the bound only turns a hang into a failure.
std::string read_until(int fd, const std::string& until = {}) {
  std::string seen;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < give_up) {
    if (!until.empty() && seen.find(until) != std::string::npos) return seen;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      seen.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      struct pollfd p {
        fd, POLLIN, 0
      };
      ::poll(&p, 1, 100);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return seen;  // end of input, or EIO: nobody holds the slave any more
    }
  }
  ADD_FAILURE() << "the terminal did not give " << until << "; so far: " << seen;
  return seen;
}

// Field `n` (1-based) of /proc/<pid>/stat.
std::string stat_field(pid_t pid, int n) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= n && rest >> field; ++i) {
  }
  return field;
}

TEST(ChildOnTerminal, OwnsTheTerminalInASessionOfItsOwnAndSeesItsSize) {
  auto pty = Pty::open({.rows = 0, .cols = 0});  // 0 is taken as 1
  ASSERT_TRUE(pty) << pty.error().message;
  ASSERT_TRUE(pty->resize({.rows = 33, .cols = 101}));
  auto child = Child::spawn(
      Command{.program = "sh",
              .args = {"-c", "stty size; tty; read line; stty size; echo \"got $line\"; exit 7"}},
      {.terminal = &*pty});
  ASSERT_TRUE(child) << child.error().message;
  const pid_t pid = child->pid();

  auto first = read_until(pty->fd(), pty->slave_path());
  EXPECT_NE(first.find("33 101"), std::string::npos) << first;
  // Session id and group id are its own pid; its terminal is the slave.
  EXPECT_EQ(stat_field(pid, 6), std::to_string(pid));
  EXPECT_EQ(stat_field(pid, 5), std::to_string(pid));
  EXPECT_EQ(stat_field(pid, 8), stat_field(pid, 5))
      << "the terminal's foreground group is the child's";

  ASSERT_TRUE(pty->resize({.rows = 0, .cols = 9}));
  ASSERT_EQ(::write(pty->fd(), "hello\r", 6), 6);
  auto rest = read_until(pty->fd());  // to the end: the child is gone
  EXPECT_NE(rest.find("1 9"), std::string::npos) << rest;
  EXPECT_NE(rest.find("got hello"), std::string::npos) << rest;

  auto status = child->wait_blocking();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->exit_code, 7);
}

TEST(ChildOnTerminal, RefusesInputDataAndSeesHangUpThroughItsSession) {
  auto pty = Pty::open({.rows = 24, .cols = 80});
  ASSERT_TRUE(pty);
  auto refused = Child::spawn(Command{.program = "cat", .stdin_data = "x"}, {.terminal = &*pty});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::SpawnFailed);

  // A second descriptor of the master outlives the Pty it came from.
  auto copy = pty->duplicate();
  ASSERT_TRUE(copy);
  auto child = Child::spawn(Command{.program = "sh", .args = {"-c", "echo ready; exec sleep 60"}},
                            {.terminal = &*pty});
  ASSERT_TRUE(child);
  read_until(copy->get(), "ready");
  child->kill(SIGHUP);
  auto status = child->wait_blocking();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGHUP);
  read_until(copy->get());  // ends: the slave went with the child
}

}  // namespace
}  // namespace velk::proc
