// A process killed with SIGKILL in the middle of writing leaves a database
// that opens, passes its integrity check and holds every committed row.
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "db_support.h"

namespace velk::testing {
namespace {

constexpr const char* kWriterEnv = "VELK_TEST_DB_WRITER";

// The child: commits a session with a message per transaction and reports
// each commit on standard output, until it is killed.
TEST(CrashWriter, Child) {
  const char* target = std::getenv(kWriterEnv);
  if (!target) GTEST_SKIP() << "runs only as the child of Crash.KilledWriterLosesNothingCommitted";
  auto pool = open_ok(target);
  ASSERT_TRUE(pool);
  auto lease = pool->acquire();
  ASSERT_TRUE(lease);
  std::string content = "[{\"type\":\"text\",\"text\":\"" + std::string(4000, 'x') + "\"}]";
  for (long i = 0;; ++i) {
    SQLite::Transaction tx(lease->db());
    SQLite::Statement session(
        lease->db(), "INSERT INTO assistant_sessions VALUES (?, 'chat', NULL, '{}', ?, ?)");
    session.bind(1, std::to_string(i));
    session.bind(2, static_cast<std::int64_t>(i));
    session.bind(3, static_cast<std::int64_t>(i));
    session.exec();
    SQLite::Statement message(lease->db(),
                              "INSERT INTO assistant_messages VALUES (?, ?, 'user', ?, NULL, ?)");
    message.bind(1, "m" + std::to_string(i));
    message.bind(2, std::to_string(i));
    message.bind(3, content);
    message.bind(4, static_cast<std::int64_t>(i));
    message.exec();
    tx.commit();
    std::printf("committed %ld\n", i);
    std::fflush(stdout);
  }
}

using Crash = DbTest;

TEST_F(Crash, KilledWriterLosesNothingCommitted) {
  ASSERT_TRUE(open_ok(root()));
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  proc::Command writer;
  writer.program = self.string();
  writer.args = {"--gtest_filter=CrashWriter.Child"};
  writer.env_set = {{kWriterEnv, root().string()}};
  auto child = proc::Child::spawn(std::move(writer));
  ASSERT_TRUE(child) << child.error().message;

  long last = -1;
  bool killed = false;
  rt::block_on([&]() -> boost::asio::awaitable<void> {
    while (auto line = co_await child->read_line_stdout()) {
      if (line->rfind("committed ", 0) != 0) continue;
      last = std::stol(line->substr(10));
      // Well past the first WAL checkpoint (1000 pages), so that the kill can
      // land in one too.
      if (last >= 1500 && !killed) {
        child->kill(SIGKILL);
        killed = true;
      }
    }
    auto status = co_await child->wait();
    if (!status) {
      ADD_FAILURE() << status.error().message;
      co_return;
    }
    EXPECT_EQ(status->signal, SIGKILL)
        << "the writer stopped on its own: " << child->collected_stderr();
  }());
  ASSERT_GE(last, 1500);

  ASSERT_TRUE(open_ok(root()));
  EXPECT_EQ(shell(file(), "PRAGMA integrity_check;"), "ok\n");
  auto counted = shell(
      file(), fmt::format("SELECT count(*) FROM assistant_sessions s JOIN assistant_messages m "
                          "ON m.session_id = s.id WHERE CAST(s.id AS INTEGER) <= {};",
                          last));
  EXPECT_EQ(counted, fmt::format("{}\n", last + 1));
}

}  // namespace
}  // namespace velk::testing
