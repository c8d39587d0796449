#include "support/processes.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace velk::testing {

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    // A thread that ends while it is read fails the read (ESRCH), which the
    // stream reports by throwing; it has no children left to list then.
    try {
      std::ifstream list(task.path() / "children");
      for (pid_t child; list >> child;) out.push_back(child);
    } catch (const std::ios_base::failure&) {
    }
  }
  return out;
}

std::string command_line(pid_t pid) {
  std::string text;
  try {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure&) {
    return {};  // the process ended while it was read
  }
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (auto& ch : text)
    if (ch == '\0') ch = ' ';
  return text;
}

UniqueFd pidfd_of(pid_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

void wait_ended(const UniqueFd& pidfd) {
  if (!pidfd) return;
  pollfd p{pidfd.get(), POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace velk::testing
