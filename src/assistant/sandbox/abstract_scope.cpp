#include "assistant/sandbox/abstract_scope.h"

#include <fmt/format.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <future>
#include <thread>

#include "core/log.h"
#include "core/thread_check.h"

namespace velk::assistant::sandbox::abstract_scope {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kAbstractScopeTarget = "velk_lib::assistant::sandbox::abstract_scope";

// The system headers of the build host may predate the scope; the kernel's
// values are fixed by its ABI.
constexpr int kScopeAbi = 6;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;

struct RulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};

int landlock_abi() {
  long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return v < 0 ? 0 : static_cast<int>(v);
}

// Puts the calling thread into a domain that handles no file or network
// access, only the abstract-socket scope. An error text on failure.
std::optional<std::string> scope_this_thread() {
  if (landlock_abi() < kScopeAbi) return "the kernel's Landlock does not scope abstract sockets";
  RulesetAttr attr;
  attr.scoped = kScopeAbstractUnixSocket;
  int fd = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (fd < 0) return fmt::format("landlock_create_ruleset: {}", std::strerror(errno));
  // Required for an unprivileged domain; bwrap sets it for its children
  // anyway, so what runs in the sandbox gains nothing either way.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    int e = errno;
    ::close(fd);
    return fmt::format("no_new_privs: {}", std::strerror(e));
  }
  long rc = ::syscall(SYS_landlock_restrict_self, fd, 0);
  int e = errno;
  ::close(fd);
  if (rc != 0) return fmt::format("landlock_restrict_self: {}", std::strerror(e));
  return std::nullopt;
}

struct ScopedThread {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  bool scoped = false;
};

ScopedThread* start() {
  // Never destroyed: runs started on it may still be finishing while the
  // process exits, and the thread holds no resource the exit does not free.
  auto* t = new ScopedThread;
  std::promise<std::optional<std::string>> ready;
  auto result = ready.get_future();
  std::thread([t, &ready] {
    rt::require_own_thread();
    auto failure = scope_this_thread();
    const bool ok = !failure;
    ready.set_value(std::move(failure));
    if (ok) t->context.run();
  }).detach();
  if (auto failure = result.get()) {
    log::info(
        kAbstractScopeTarget,
        fmt::format("Abstract sockets cannot be scoped here ({}); a sandbox with network gets a "
                    "network namespace of its own",
                    *failure));
    return t;
  }
  t->scoped = true;
  return t;
}

}  // namespace

// Process-wide: a thread of the process whose scope the kernel keeps; it
// holds nothing of a state. Never destroyed, as a task may still run on it
// at exit.
std::optional<asio::any_io_executor> scoped_executor() {
  static ScopedThread* const thread = start();
  if (!thread->scoped) return std::nullopt;
  return asio::any_io_executor(thread->context.get_executor());
}

}  // namespace velk::assistant::sandbox::abstract_scope
