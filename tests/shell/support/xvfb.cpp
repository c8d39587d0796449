/*
 * Gives the test process a private X server and a throwaway home. The first call to
 * desktop_environment creates the directories, points the environment at them, starts Xvfb, and
 * initialises GTK against it; later calls return the same root. Everything is torn down by one
 * exit handler. fresh_dir builds on that root, so calling it also triggers the setup.
 */
#include "shell/support/xvfb.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace velk::testing {

Xvfb::Xvfb() {
  int fds[2];
  // Both ends close on exec. dup() does not carry that flag over, so the child's duplicate is the
  // one descriptor of the pipe that Xvfb inherits.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The write end must survive exec: Xvfb writes the display number to it.
    int fd = dup(fds[1]);
    const std::string fd_text = std::to_string(fd);
    setpgid(0, 0);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0), dup2(null, 1), dup2(null, 2);
    // -noreset keeps the server from resetting when its last client disconnects, as happens
    // between tests that each open their own connection.
    execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", "1920x1200x24",
           "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's copy closed, a child that dies early gives end of file at once instead of
  // using up the 20-second poll.
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // Xvfb writes the number once it accepts connections.
  while (poll(&p, 1, 20000) > 0) {
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
    // The number may arrive in pieces; the newline marks it as complete. "99\n" ends up as display
    // ":99".
    if (number.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) {
    // The destructor does not run when a constructor throws, so the child is killed and reaped
    // here.
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not start");
  }
  display_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

namespace {

std::filesystem::path make_root() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "velk-shell-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the real path.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::atomic<int> counter{0};

}  // namespace

const std::filesystem::path& desktop_environment() {
  // The static initialiser makes the setup run once, even with concurrent callers. If it throws,
  // the next call tries again.
  static const std::filesystem::path root = [] {
    auto dir = make_root();
    auto set = [&](const char* name, const std::filesystem::path& path) {
      std::filesystem::create_directories(path);
      setenv(name, path.c_str(), 1);
    };
    set("HOME", dir / "home");
    set("VELK_HOME", dir / "home" / ".velk");
    set("XDG_CONFIG_HOME", dir / "home" / ".config");
    set("XDG_DATA_HOME", dir / "home" / ".local" / "share");
    set("XDG_CACHE_HOME", dir / "home" / ".cache");
    set("XDG_RUNTIME_DIR", dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    // The default skill source's refresh at start-up may use local
    // repositories only: no test reaches the network.
    setenv("GIT_ALLOW_PROTOCOL", "file", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_A11Y", "none", 1);
    setenv("GIO_USE_VFS", "local", 1);
    setenv("GTK_USE_PORTAL", "0", 1);
    // No session bus: nothing may reach the real desktop's services.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    static std::unique_ptr<Xvfb> server = std::make_unique<Xvfb>();
    setenv("DISPLAY", server->display().c_str(), 1);
    static std::filesystem::path removed_at_exit = dir;
    // atexit takes a plain function, so the handler can capture nothing and reaches the server and
    // path through statics. Registered after both are built, it runs before their destructors, and
    // it stops the server before removing the files.
    std::atexit([] {
      server.reset();
      std::error_code ec;
      std::filesystem::remove_all(removed_at_exit, ec);
    });
    // Comes last because GTK connects to DISPLAY and reads the settings made above.
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("gtk_init failed");
    return dir;
  }();
  return root;
}

std::filesystem::path fresh_dir(const std::string& name) {
  // The counter is shared by all names: "home" and then "data" give home-0 and data-1.
  auto dir = desktop_environment() / "dirs" / (name + "-" + std::to_string(counter++));
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace velk::testing
