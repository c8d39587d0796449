// The real window against a bare GTK + WebKitGTK program showing a trivial
// page, both started the same way (fork and exec of this binary) in the same
// run, rounds alternating: the first paint (the splash), the fleet shown and
// taking input (empty home and 100 workspaces), and the proportional memory
// of the whole process tree, of the app's own process and the anonymous part
// of the web process once idle, on the fleet (one workspace, 100 and 1,000)
// and with a workspace whose session holds 10,000 messages open. Neither
// side composites (`WEBKIT_DISABLE_COMPOSITING_MODE`), as on a machine
// without a GPU; VELK_BENCH_COMPOSITING=1 leaves both to WebKit's choice.
// Prints medians with their spread and each figure as a ratio against the
// bare program's; asserts nothing.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <dirent.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "bench_home.h"
#include "command_call.h"
#include "commands/command_table.h"
#include "config/config_manager.h"
#include "config/workspace_config.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/runtime.h"
#include "db/pool.h"
#include "seeding.h"
#include "shell/desktop_services.h"
#include "shell/run.h"
#include "shell/support/xvfb.h"
#include "workspaces/index.h"

using namespace velk;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTrivialPage =
    "<!doctype html><html><head><title>bare</title></head><body><p "
    "id=\"page\">VELK</p></body></html>";

// Page-side waits, run from the moment the document is committed: until
// `condition` holds, then two frames (the first painted) and a task turn
// (the page's main thread takes input again).
std::string probe(const std::string& condition) {
  return bench::wait_in_page(condition) +
         "await new Promise((done) => setTimeout(done, 0));\nreturn 1;";
}

// Milliseconds since this process was started, for VELK_BENCH_TRACE.
double since_exec_ms() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
  }
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 - std::atof(field.c_str()) / ticks) *
         1000.0;
}

struct Watch {
  int fd;
  std::vector<std::pair<char, std::string>> marks;  // byte to write, condition
};

void run_probe(WebKitWebView* view, Watch* watch, size_t index) {
  if (index >= watch->marks.size()) return;
  const std::string source = probe(watch->marks[index].second);
  struct Step {
    Watch* watch;
    size_t index;
  };
  webkit_web_view_call_async_javascript_function(
      view, source.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        auto* step = static_cast<Step*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(object), result, &error);
        if (value) g_object_unref(value);
        if (error) {
          std::fprintf(stderr, "probe failed: %s\n", error->message);
          g_error_free(error);
          _exit(3);
        }
        const char mark = step->watch->marks[step->index].first;
        if (std::getenv("VELK_BENCH_TRACE"))
          std::fprintf(stderr, "mark %c at %.0f ms\n", mark, since_exec_ms());
        (void)!write(step->watch->fd, &mark, 1);
        run_probe(WEBKIT_WEB_VIEW(object), step->watch, step->index + 1);
        delete step;
      },
      new Step{watch, index});
}

// Writes each mark's byte to `fd` as its condition comes true in the page.
void watch_page(WebKitWebView* view, int fd, std::vector<std::pair<char, std::string>> marks) {
  g_signal_connect_data(
      view, "load-changed",
      G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* watch = static_cast<Watch*>(data);
        if (std::getenv("VELK_BENCH_TRACE")) {
          std::fprintf(stderr, "load event %d at %.0f ms\n", static_cast<int>(event),
                       since_exec_ms());
        }
        if (event != WEBKIT_LOAD_COMMITTED || watch->fd < 0) return;
        run_probe(view, watch, 0);
      }),
      new Watch{fd, std::move(marks)}, [](gpointer p, GClosure*) { delete static_cast<Watch*>(p); },
      static_cast<GConnectFlags>(0));
}

constexpr int kSessionMessages = 10'000;

// The last seeded message's text, which the open transcript shows.
std::string seeded_text(int i) {
  return "Seeded message " + std::to_string(i) +
         ": a message of ordinary length, a sentence or two of it.";
}

// Run in a process of its own (the run time's threads must not be in the
// process that forks the children): one workspace under the home's
// directory whose session holds kSessionMessages messages, user and
// assistant in turn. Prints the workspace's id.
int seed_session_home(const fs::path& root) {
  AppHandle app = bench::seeding_app(root);
  if (!app.state) return 1;
  auto call = [&](const std::string& name, Json args) {
    return bench::ok(app, name, std::move(args));
  };
  const std::string id = call("workspace_create", {{"title", "Long session"}}).get<std::string>();
  const std::string session =
      call("workspace_get_or_create_session", {{"workspaceId", id}})["session"]["id"];
  auto pool = rt::block_on(app.state->workspace_db(id));
  if (!pool) return 3;
  auto inserted = rt::block_on((*pool)->run([&session](SQLite::Database& db) {
    SQLite::Transaction transaction(db);
    SQLite::Statement insert(
        db,
        "INSERT INTO assistant_messages (id, session_id, role, content_json, created_at) "
        "VALUES (?, ?, ?, ?, ?)");
    for (int i = 1; i <= kSessionMessages; ++i) {
      insert.bind(1, fmt::format("m{:05}", i));
      insert.bind(2, session);
      insert.bind(3, i % 2 ? "\"user\"" : "\"assistant\"");
      insert.bind(4, Json::array({Json{{"type", "text"}, {"text", seeded_text(i)}}}).dump());
      insert.bind(5, static_cast<std::int64_t>(1'700'000'000'000 + i * 1000));
      insert.exec();
      insert.reset();
    }
    transaction.commit();
  }));
  if (!inserted) return 4;
  std::printf("%s\n", id.c_str());
  app.state.reset();
  rt::shutdown();
  return 0;
}

std::string seed_session(const char* self, const fs::path& root) {
  const std::string command = std::string(self) + " --seed " + root.string();
  std::string text = bench::output_of(command, "cannot seed the session's home");
  if (text.empty()) throw std::runtime_error("cannot seed the session's home");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// `workspaces`: how many the fleet must count; `open`: a workspace to open
// once the fleet is shown, whose transcript must show the last seeded message.
int child_velk(int fd, int workspaces, std::string open) {
  RunOptions options;
  options.after_setup = [fd, workspaces, open](const AppHandle& app) {
    if (std::getenv("VELK_BENCH_TRACE"))
      std::fprintf(stderr, "set up at %.0f ms\n", since_exec_ms());
    auto* services = dynamic_cast<shell::DesktopServices*>(app.shell.get());
    const std::string fleet =
        "!document.getElementById('splash-screen') && document.querySelector('.main-layout') && "
        "Number(document.querySelector('.fleet-summary strong')?.textContent) >= " +
        std::to_string(std::max(workspaces, 1));
    std::vector<std::pair<char, std::string>> marks = {
        {'p', "document.getElementById('splash-screen')"}, {'f', fleet}};
    if (!open.empty()) {
      // The router follows the address the way the rail's link would set it.
      const std::string go = "(window.__benchOpened ?\?= (history.pushState({}, '', '/workspace/" +
                             open + "'), dispatchEvent(new PopStateEvent('popstate')), 1))";
      marks.emplace_back(
          's', go +
                   " && [...document.querySelectorAll('.chat-message__body')].some((m) => "
                   "m.textContent.includes('Seeded message " +
                   std::to_string(kSessionMessages) + ":'))");
    }
    watch_page(services->view(), fd, std::move(marks));
  };
  return run(std::move(options));
}

void trace(const char* what) {
  if (std::getenv("VELK_BENCH_TRACE"))
    std::fprintf(stderr, "bare %s at %.0f ms\n", what, since_exec_ms());
}

int child_bare(int fd) {
  trace("main");
  gtk_init(nullptr, nullptr);
  trace("gtk_init");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = webkit_web_view_new();
  trace("view");
  gtk_container_add(GTK_CONTAINER(window), view);
  // The trivial page is shown and takes input the moment it paints.
  watch_page(WEBKIT_WEB_VIEW(view), fd, {{'p', "document.getElementById('page')"}, {'f', "true"}});
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kTrivialPage, nullptr);
  trace("load_html");
  gtk_main();
  return 0;
}

// The anonymous part is each process's own memory; the rest is shared
// file pages (the libraries), whose share moves with whatever else on the
// machine maps them.
struct TreePss {
  long tree_kb = -1;  // `root` and every process under it
  long own_kb = -1;   // `root` alone: for VELK, the app's own process
  long tree_anon_kb = -1, own_anon_kb = -1;
  // The web process's anonymous part: the page's script heap, DOM and
  // render tree, whatever else on the machine maps the libraries.
  long web_anon_kb = -1;
};

// Proportional set size in kB of `root` and every process under it.
TreePss tree_pss_kb(pid_t root) {
  std::map<pid_t, pid_t> parent;
  DIR* proc = opendir("/proc");
  if (!proc) return {};
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    parent[pid] = ppid;
  }
  closedir(proc);
  TreePss out{0, 0, 0, 0, 0};
  for (const auto& [pid, ppid] : parent) {
    pid_t at = pid;
    while (at > 1 && at != root) at = parent.contains(at) ? parent[at] : 0;
    if (at != root) continue;
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    long pss = 0, anon = 0;
    for (std::string line; std::getline(rollup, line);) {
      if (line.starts_with("Pss:")) pss = std::atol(line.c_str() + 4);
      if (line.starts_with("Pss_Anon:")) anon = std::atol(line.c_str() + 9);
    }
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    // The name as the kernel keeps it, cut to 15 characters.
    if (name == "WebKitWebProces") out.web_anon_kb += anon;
    out.tree_kb += pss;
    out.tree_anon_kb += anon;
    if (pid == root) {
      out.own_kb = pss;
      out.own_anon_kb = anon;
    }
    if (std::getenv("VELK_BENCH_TRACE"))
      std::fprintf(stderr, "pss %s %ld kB, anonymous %ld kB\n", name.c_str(), pss, anon);
  }
  return out;
}

struct Sample {
  double paint_ms = -1, shown_ms = -1, opened_ms = -1;
  double pss_mb = -1, own_mb = -1, anon_mb = -1, own_anon_mb = -1, web_mb = -1;
  bool done() const { return shown_ms >= 0; }
};

// One fresh process from fork+exec: the times of its marks, and its tree's
// memory `idle` after its last mark (`last`; none when `idle` is zero).
Sample sample(const char* self, const std::vector<std::string>& args, const fs::path& home,
              std::chrono::milliseconds idle, char last = 'f') {
  int fds[2];
  Sample out;
  if (pipe(fds) != 0) return out;
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setenv("VELK_HOME", home.c_str(), 1);
    std::vector<std::string> all = {self, "--child"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(std::to_string(fds[1]));
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(self, argv.data());
    _exit(127);
  }
  close(fds[1]);
  const auto ms = [&] {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  char c = 0;
  bool reached = false;
  while (!reached && read(fds[0], &c, 1) == 1) {
    if (c == 'p') out.paint_ms = ms();
    if (c == 'f') out.shown_ms = ms();
    if (c == 's') out.opened_ms = ms();
    reached = c == last;
  }
  if (!reached) out.shown_ms = -1;
  if (reached && idle.count() > 0) {
    std::this_thread::sleep_for(idle);
    const TreePss pss = tree_pss_kb(pid);
    out.pss_mb = static_cast<double>(pss.tree_kb) / 1024.0;
    out.own_mb = static_cast<double>(pss.own_kb) / 1024.0;
    out.anon_mb = static_cast<double>(pss.tree_anon_kb) / 1024.0;
    out.own_anon_mb = static_cast<double>(pss.own_anon_kb) / 1024.0;
    out.web_mb = static_cast<double>(pss.web_anon_kb) / 1024.0;
  }
  close(fds[0]);
  // The whole group: the web view's helpers go with their parent.
  kill(pid, SIGTERM);
  for (int i = 0; i < 50 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) usleep(20'000);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return out;
}

struct Figure {
  std::vector<double> values;
  double median() const {
    auto v = values;
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
  }
  double low() const {
    return values.empty() ? -1 : *std::min_element(values.begin(), values.end());
  }
  double high() const {
    return values.empty() ? -1 : *std::max_element(values.begin(), values.end());
  }
};

// The median of the per-round ratios `measured[i] / against[i]`, with their spread.
void print_ratio(const char* label, const Figure& measured, const Figure& against,
                 const char* against_label) {
  Figure ratios;
  for (std::size_t i = 0; i < measured.values.size() && i < against.values.size(); ++i) {
    ratios.values.push_back(measured.values[i] / against.values[i]);
  }
  std::printf("%-42s %8.2fx (%.2f-%.2f) of %s\n", label, ratios.median(), ratios.low(),
              ratios.high(), against_label);
}

void print(const char* label, const Figure& measured, const Figure& bare, const char* unit) {
  std::printf("%-42s %8.0f %s (%.0f-%.0f)   bare %6.0f %s (%.0f-%.0f)   ratio %.2fx\n", label,
              measured.median(), unit, measured.low(), measured.high(), bare.median(), unit,
              bare.low(), bare.high(), measured.median() / bare.median());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4) trace("exec");
  if (argc == 3 && std::strcmp(argv[1], "--seed") == 0) return seed_session_home(argv[2]);
  if (argc >= 4 && std::strcmp(argv[1], "--child") == 0) {
    const int fd = std::atoi(argv[argc - 1]);
    if (std::strcmp(argv[2], "bare") == 0) return child_bare(fd);
    return child_velk(fd, std::atoi(argv[3]), argc >= 6 ? argv[4] : "");
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  if (!std::getenv("VELK_BENCH_COMPOSITING")) setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  const fs::path root = testing::desktop_environment();
  const fs::path full = bench::make_home(root / "full", 100);
  const fs::path fleet = bench::make_home(root / "fleet", 1000);
  const fs::path bare_home = root / "bare";
  fs::create_directories(bare_home);
  const std::vector<std::string> bare = {"bare"};
  const std::vector<std::string> velk_full = {"velk", "100"};
  const std::vector<std::string> velk_fleet = {"velk", "1000"};
  const std::string long_session = seed_session(argv[0], root / "session");
  const fs::path session_home = root / "session" / "home";
  const std::vector<std::string> velk_session = {"velk", "1", long_session};
  const std::chrono::milliseconds idle(8000);

  // Warms the caches both kinds share; the first start on the full home
  // migrates its databases (given time to finish).
  sample(argv[0], bare, bare_home, {});
  sample(argv[0], velk_full, full, std::chrono::milliseconds(8000));
  sample(argv[0], velk_fleet, fleet, std::chrono::milliseconds(8000));
  sample(argv[0], velk_session, session_home, std::chrono::milliseconds(1000), 's');

  Figure bare_paint, bare_shown, bare_pss, paint, shown_empty, shown_full, pss, pss_full, opened,
      pss_session;
  Figure bare_own, own, own_full, own_fleet, pss_fleet;
  Figure bare_anon, anon, anon_full, anon_fleet, own_anon, own_anon_full, own_anon_fleet;
  Figure bare_web, web, web_full, web_fleet;
  for (int i = 0; i < rounds; ++i) {
    const fs::path empty = bench::make_home(root / ("empty-" + std::to_string(i)), 0);
    const Sample b = sample(argv[0], bare, bare_home, idle);
    const Sample e = sample(argv[0], {"velk", "0"}, empty, idle);
    const Sample f = sample(argv[0], velk_full, full, idle);
    const Sample l = sample(argv[0], velk_session, session_home, idle, 's');
    const Sample t = sample(argv[0], velk_fleet, fleet, idle);
    if (!b.done() || !e.done() || !f.done() || !l.done() || !t.done()) {
      std::fprintf(stderr, "a child never showed its page\n");
      return 1;
    }
    bare_paint.values.push_back(b.paint_ms);
    bare_shown.values.push_back(b.shown_ms);
    bare_pss.values.push_back(b.pss_mb);
    paint.values.push_back(e.paint_ms);
    shown_empty.values.push_back(e.shown_ms);
    shown_full.values.push_back(f.shown_ms);
    pss.values.push_back(e.pss_mb);
    pss_full.values.push_back(f.pss_mb);
    opened.values.push_back(l.opened_ms - l.shown_ms);
    pss_session.values.push_back(l.pss_mb);
    pss_fleet.values.push_back(t.pss_mb);
    bare_own.values.push_back(b.own_mb);
    own.values.push_back(e.own_mb);
    own_full.values.push_back(f.own_mb);
    own_fleet.values.push_back(t.own_mb);
    bare_anon.values.push_back(b.anon_mb);
    anon.values.push_back(e.anon_mb);
    anon_full.values.push_back(f.anon_mb);
    anon_fleet.values.push_back(t.anon_mb);
    own_anon.values.push_back(e.own_anon_mb);
    own_anon_full.values.push_back(f.own_anon_mb);
    own_anon_fleet.values.push_back(t.own_anon_mb);
    bare_web.values.push_back(b.web_mb);
    web.values.push_back(e.web_mb);
    web_full.values.push_back(f.web_mb);
    web_fleet.values.push_back(t.web_mb);
  }
  std::printf("%d rounds, medians (spread), against a bare WebKitGTK window with a trivial page\n",
              rounds);
  print("first paint (splash):", paint, bare_paint, "ms");
  print("fleet shown, taking input, empty home:", shown_empty, bare_shown, "ms");
  print("fleet shown, taking input, 100 workspaces:", shown_full, bare_shown, "ms");
  print("idle PSS of the process tree, 8 s after:", pss, bare_pss, "MB");
  print("idle PSS, 100 workspaces:", pss_full, bare_pss, "MB");
  print("idle PSS, 1,000 workspaces:", pss_fleet, bare_pss, "MB");
  print("idle PSS, 10,000-message session open:", pss_session, bare_pss, "MB");
  print("idle PSS, the app's own process:", own, bare_own, "MB");
  print("the app's own process, 100 workspaces:", own_full, bare_own, "MB");
  print("the app's own process, 1,000 workspaces:", own_fleet, bare_own, "MB");
  print("anonymous part of the tree's PSS:", anon, bare_anon, "MB");
  print("anonymous part, 100 workspaces:", anon_full, bare_anon, "MB");
  print("anonymous part, 1,000 workspaces:", anon_fleet, bare_anon, "MB");
  print("anonymous part of the web process:", web, bare_web, "MB");
  print("anonymous part of the web, 100 workspaces:", web_full, bare_web, "MB");
  print("anonymous part of the web, 1,000 workspaces:", web_fleet, bare_web, "MB");
  std::printf("%-42s %8.1f MB (%.1f-%.1f), 100 workspaces %.1f MB, 1,000 workspaces %.1f MB\n",
              "anonymous part of the app's own process:", own_anon.median(), own_anon.low(),
              own_anon.high(), own_anon_full.median(), own_anon_fleet.median());
  print_ratio("process tree, 1,000 workspaces:", pss_fleet, pss, "one workspace's");
  print_ratio("the app's own process, 1,000 workspaces:", own_fleet, own, "one workspace's");
  print_ratio("the app's own process, 100 workspaces:", own_full, own, "one workspace's");
  print_ratio("anonymous part of the tree, 1,000 workspaces:", anon_fleet, anon, "one workspace's");
  print_ratio("anonymous part of the tree, 100 workspaces:", anon_full, bare_anon,
              "the bare program's");
  print_ratio("anonymous part of the web, 1,000 workspaces:", web_fleet, web, "one workspace's");
  print_ratio("anonymous part of the web, 100 workspaces:", web_full, bare_web,
              "the bare program's");
  std::printf("%-42s %8.0f ms (%.0f-%.0f) from the fleet shown\n",
              "10,000-message session shown:", opened.median(), opened.low(), opened.high());
  return 0;
}
