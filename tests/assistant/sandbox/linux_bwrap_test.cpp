// The bubblewrap command line, built without starting anything.
#include "assistant/sandbox/linux_bwrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "assistant/sandbox/session_bus.h"
#include "core/host_command.h"
#include "core/log.h"
#include "core/runtime.h"
#include "support/temp_home.h"

namespace velk::assistant::sandbox::linux_bwrap {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Where `needle` starts in `hay`, or -1.
long find_seq(const Args& hay, const Args& needle) {
  // Matches only an unbroken run, so a hit also proves that the arguments stand next to each other
  // in this order. The first match wins, and a needle of one element must equal a whole argument,
  // not part of one.
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? -1 : long(it - hay.begin());
}

// The mount arguments that append_workspace_and_grants produced: everything
// between the fixed part and the first --setenv.
Args mounts_of(const Args& a) {
  // Needs the fixed part to be there: if "/etc/ssh" were missing, the addition would step past the
  // end of the list.
  auto from = std::find(a.begin(), a.end(), "/etc/ssh") + 4;  // past "--ro-bind-try /sys /sys"
  // What remains of the fixed part is the tmpfs on /tmp, two arguments long; stepping over it
  // leaves the list starting at the first workspace or grant mount.
  while (from != a.end() && (*from == "--tmpfs" || *from == "--bind-try") &&
         (from + 1 != a.end() && from[1] == "/tmp"))
    from += *from == "--tmpfs" ? 2 : 3;
  // Without any --setenv the result would run on to the end of the command line, so callers need
  // at least one variable in the profile.
  auto to = std::find(from, a.end(), "--setenv");
  return Args(from, to);
}

// Gives each test its own home directory with one workspace under "Work", plus a command that runs
// in it. The workspace has to exist on disk because `bwrap_args` refuses one that does not.
class BwrapArgs : public ::testing::Test {
 protected:
  void SetUp() override {
    ann = home.user_home();
    ws1 = ann / "Work" / "ws1";
    fs::create_directories(ws1);
  }
  // The path of the Flatpak marker is shared by the whole process. Resetting it here also covers a
  // test that stops at a failed ASSERT before its own reset.
  void TearDown() override { host::reset_flatpak_info_path_for_testing(); }

  SandboxCommand command(std::vector<SandboxPathGrant> grants = {}) {
    SandboxCommand c;
    // The space, the quotes and the dollar sign would reveal any quoting or expansion on the way
    // to the command line.
    c.argv = {"/bin/sh", "-lc", "echo 'a b' \"$HOME\""};
    c.cwd = ws1 / "sub";
    c.profile.workspace = ws1;
    c.profile.grants = std::move(grants);
    // HOME does more than reach the command: the mask over the workspace's siblings depends on it,
    // as the test that erases it shows.
    c.profile.env.vars = {{"HOME", ann.string()}, {"PATH", "/usr/bin"}};
    return c;
  }

  testing::TempHome home;
  fs::path ann, ws1;
};

TEST_F(BwrapArgs, FixedPartAndNetwork) {
  auto c = command();
  auto off = bwrap_args(c, {});
  ASSERT_TRUE(off) << off.error();
  // Order matters because bubblewrap carries out its mounts as listed, later ones covering earlier
  // ones: the empty tmpfs on /etc/ssh has to follow the bind of /etc to hide the host's SSH
  // settings. The "-try" forms skip a missing source, which suits directories such as /lib32 that
  // many hosts lack.
  const Args head = {"--unshare-user",
                     "--unshare-ipc",
                     "--unshare-pid",
                     "--unshare-uts",
                     "--unshare-cgroup-try",
                     "--unshare-net",
                     "--die-with-parent",
                     "--new-session",
                     "--clearenv",
                     "--proc",
                     "/proc",
                     "--dev",
                     "/dev",
                     "--ro-bind",
                     "/usr",
                     "/usr",
                     "--ro-bind-try",
                     "/bin",
                     "/bin",
                     "--ro-bind-try",
                     "/sbin",
                     "/sbin",
                     "--ro-bind-try",
                     "/lib",
                     "/lib",
                     "--ro-bind-try",
                     "/lib32",
                     "/lib32",
                     "--ro-bind-try",
                     "/lib64",
                     "/lib64",
                     "--ro-bind-try",
                     "/libx32",
                     "/libx32",
                     "--ro-bind",
                     "/etc",
                     "/etc",
                     "--tmpfs",
                     "/etc/ssh",
                     "--ro-bind-try",
                     "/sys",
                     "/sys",
                     "--tmpfs",
                     "/tmp"};
  // Index 0 means that nothing comes before the fixed part.
  EXPECT_EQ(find_seq(*off, head), 0);

  c.profile.network_enabled = true;
  auto on = bwrap_args(c, {});
  ASSERT_TRUE(on);
  // Index 5 is where --unshare-net stands in the list above, so the network switch replaces that
  // argument in place and the two cannot appear together.
  EXPECT_EQ((*on)[5], "--share-net");
  EXPECT_EQ(find_seq(*on, {"--unshare-net"}), -1);

  // The command's own arguments follow "--" unchanged, after --chdir.
  const Args tail = {"--chdir", c.cwd.string(), "--", "/bin/sh", "-lc", "echo 'a b' \"$HOME\""};
  // The first match starts exactly the tail's length before the end, so nothing follows the
  // command's own arguments.
  EXPECT_EQ(find_seq(*on, tail), long(on->size() - tail.size()));
}

TEST_F(BwrapArgs, NoCapabilitiesAndAUserModeNetworkWhenAsked) {
  auto c = command();
  auto a = bwrap_args(c, {});
  ASSERT_TRUE(a);
  // Capabilities are dropped after the environment is set up and before the directory change that
  // introduces the command.
  long caps = find_seq(*a, {"--cap-drop", "ALL"});
  EXPECT_GT(caps, find_seq(*a, {"--setenv", "PATH", "/usr/bin"}));
  EXPECT_LT(caps, find_seq(*a, {"--chdir", c.cwd.string(), "--"}));

  // Without the second argument the list is handed to bwrap unchanged; with it, pasta becomes the
  // program and starts bwrap behind its own options.
  auto direct = launch_command(*a);
  EXPECT_EQ(direct.program, "bwrap");
  EXPECT_EQ(direct.args, *a);
  auto wrapped = launch_command(*a, true);
  EXPECT_EQ(wrapped.program, "pasta");
  // Looks for the pair, because a lone "--" also occurs inside the bwrap arguments, in front of
  // the shell.
  long bwrap = find_seq(wrapped.args, {"--", "bwrap"});
  ASSERT_GE(bwrap, 0);
  EXPECT_EQ(find_seq(wrapped.args, {"--config-net"}), 0);
  // Skips "--" and "bwrap"; everything after them has to be the same list as in the direct launch,
  // so wrapping changes nothing inside the sandbox.
  EXPECT_EQ(Args(wrapped.args.begin() + bwrap + 2, wrapped.args.end()), *a);
}

TEST_F(BwrapArgs, ScratchAndTempVariables) {
  auto c = command();
  auto none = bwrap_args(c, {});
  ASSERT_TRUE(none);
  // Without a scratch directory nothing from the host may be bound onto /tmp. Writing the bound as
  // `i + 2 < size` avoids the unsigned wrap-around that `size() - 2` would have on a short list.
  for (std::size_t i = 0; i + 2 < none->size(); ++i) {
    EXPECT_FALSE((*none)[i] == "--bind-try" && (*none)[i + 2] == "/tmp") << (*none)[i + 1];
  }
  EXPECT_EQ(find_seq(*none, {"TMPDIR"}), -1);

  c.profile.scratch = ann / "Work" / ".scratch" / "ws1-0000000000000000";
  auto with = bwrap_args(c, {});
  ASSERT_TRUE(with);
  long tmpfs = find_seq(*with, {"--tmpfs", "/tmp"});
  // The tmpfs takes two arguments, so +2 means the scratch bind follows it at once. In the other
  // order the tmpfs would cover the scratch directory.
  EXPECT_EQ(find_seq(*with, {"--bind-try", c.profile.scratch->string(), "/tmp"}), tmpfs + 2);
  // `env` is the index of the PATH triple. The run searched for starts one triple earlier with
  // HOME, hence -3. TMPDIR, TMP and TEMP name /tmp, the path seen inside, and not the scratch
  // directory's place on the host.
  long env = find_seq(*with, {"--setenv", "PATH", "/usr/bin"});
  EXPECT_EQ(
      find_seq(*with, {"--setenv", "HOME", ann.string(), "--setenv", "PATH", "/usr/bin", "--setenv",
                       "TMPDIR", "/tmp", "--setenv", "TMP", "/tmp", "--setenv", "TEMP", "/tmp"}),
      env - 3);
}

TEST_F(BwrapArgs, MountsSortedByDepthMaskHidesSiblingsMetadataLast) {
  auto ws2 = ann / "Work" / "ws2";
  auto docs = ann / "docs";
  // The grants are listed out of depth order on purpose, and one repeats the workspace as
  // read-only. That one must neither add a second mount nor take away the workspace's write
  // access.
  auto c = command({{ws2, FilesystemPathAccess::ReadOnly},
                    {docs, FilesystemPathAccess::ReadWrite},
                    {ws1, FilesystemPathAccess::ReadOnly},  // the workspace itself: not again
                    {ann / "Work", FilesystemPathAccess::ReadWrite}});
  // Shallow paths come first, since a parent mounted later would cover its children. "docs" and
  // "Work" lie one level below the home, ws1 and ws2 two, so the tmpfs on "Work" empties it before
  // the workspace and the granted sibling are mounted back. The workspace's .velk then turns
  // read-only, and .velk/memory, deeper still, is opened again for writing.
  auto a = bwrap_args(c, {});
  ASSERT_TRUE(a);
  const auto work = (ann / "Work").string();
  // Depth equal for docs, Work (grant) and the mask: the grant of the parent
  // comes before the mask's tmpfs, which covers it.
  EXPECT_THAT(mounts_of(*a), ElementsAreArray(Args{"--bind-try",
                                                   docs.string(),
                                                   docs.string(),
                                                   "--bind-try",
                                                   work,
                                                   work,
                                                   "--tmpfs",
                                                   work,
                                                   "--bind",
                                                   ws1.string(),
                                                   ws1.string(),
                                                   "--ro-bind-try",
                                                   ws2.string(),
                                                   ws2.string(),
                                                   "--ro-bind-try",
                                                   (ws1 / ".velk").string(),
                                                   (ws1 / ".velk").string(),
                                                   "--bind-try",
                                                   (ws1 / ".velk/memory").string(),
                                                   (ws1 / ".velk/memory").string()}));

  // No HOME in the environment: no mask.
  c.profile.env.vars.erase("HOME");
  auto unmasked = bwrap_args(c, {});
  ASSERT_TRUE(unmasked);
  EXPECT_EQ(find_seq(*unmasked, {"--tmpfs", work}), -1);
}

// Under a writable grant every directory on the way to a hidden location
// is a mount point of its own, which a rename cannot move; under a
// read-only one nothing can be renamed anyway.
TEST_F(BwrapArgs, DirectoriesAboveAHiddenLocationArePinned) {
  fs::create_directories(ann / ".config/velk/tmp");
  fs::create_directories(ann / ".local/share/keyrings");
  // Collects the directories bound onto themselves, leaving out the grant itself and everything
  // under the workspace, so that only the pins remain. It also checks that both hidden locations
  // are covered by a tmpfs, whichever access was granted.
  auto pinned = [&](FilesystemPathAccess access) {
    auto a = bwrap_args(command({{ann, access}}), {});
    // An ASSERT cannot stand in a lambda that returns a value, so a failure is recorded here and
    // the lines below go on with an empty list.
    EXPECT_TRUE(a);
    Args pins;
    const auto m = a ? mounts_of(*a) : Args{};
    for (std::size_t i = 0; i + 2 < m.size(); ++i)
      if (m[i] == "--bind-try" && m[i + 1] == m[i + 2] && m[i + 1] != ann.string() &&
          !m[i + 1].starts_with(ws1.string()))
        pins.push_back(m[i + 1]);
    for (const char* hidden : {".config/velk", ".local/share/keyrings"})
      EXPECT_NE(find_seq(m, {"--tmpfs", (ann / hidden).string()}), -1) << hidden;
    return pins;
  };
  // One pin for each directory between the granted home and a hidden location: .config/velk has
  // only .config above it, .local/share/keyrings has .local and .local/share. Their order is not
  // checked.
  EXPECT_THAT(pinned(FilesystemPathAccess::ReadWrite),
              ::testing::UnorderedElementsAre((ann / ".config").string(), (ann / ".local").string(),
                                              (ann / ".local/share").string()));
  EXPECT_THAT(pinned(FilesystemPathAccess::ReadOnly), ::testing::IsEmpty());
  // A grant of the root would bring the host's /proc: the sandbox's own
  // comes after it.
  auto root = bwrap_args(command({{"/", FilesystemPathAccess::ReadOnly}}), {});
  ASSERT_TRUE(root);
  const auto m = mounts_of(*root);
  // A missing root bind gives -1, which any index exceeds, so this comparison proves the order
  // only together with the next check, that the bind is there.
  EXPECT_GT(find_seq(m, {"--proc", "/proc"}), find_seq(m, {"--ro-bind-try", "/", "/"}));
  EXPECT_NE(find_seq(m, {"--ro-bind-try", "/", "/"}), -1);
  // A grant of the home does not cover /proc, so there is no second --proc among the mounts; the
  // one in the fixed part is enough.
  EXPECT_EQ(find_seq(mounts_of(*bwrap_args(command({{ann, FilesystemPathAccess::ReadOnly}}), {})),
                     {"--proc", "/proc"}),
            -1);
}

TEST_F(BwrapArgs, RuntimeFilesAndFlatpak) {
  auto c = command();
  LaunchContext ctx;
  ctx.runtime_binds = {
      {"/run/systemd/resolve/stub-resolv.conf", "/run/systemd/resolve/stub-resolv.conf"}};
  auto a = bwrap_args(c, ctx);
  ASSERT_TRUE(a);
  // The parent directories are created from the outermost inwards, directly before the bind, so
  // that the mount point's directory exists when bubblewrap gets to the file.
  EXPECT_GE(find_seq(*a, {"--dir", "/run", "--dir", "/run/systemd", "--dir", "/run/systemd/resolve",
                          "--ro-bind-try", "/run/systemd/resolve/stub-resolv.conf",
                          "/run/systemd/resolve/stub-resolv.conf"}),
            0);

  // Inside Flatpak the runtime files are left out, even though the context still lists them.
  ctx.in_flatpak = true;
  auto in = bwrap_args(c, ctx);
  ASSERT_TRUE(in);
  EXPECT_EQ(find_seq(*in, {"/run/systemd/resolve/stub-resolv.conf"}), -1);

  // `launch_command` takes no context; it goes by the marker file, so the test points the lookup
  // at a file of its own.
  auto marker = home.root() / "flatpak-info";
  std::ofstream(marker) << "[Application]\n";
  host::set_flatpak_info_path_for_testing(marker);
  auto spawn = launch_command({"--x"});
  EXPECT_EQ(spawn.program, "flatpak-spawn");
  EXPECT_THAT(spawn.args, ElementsAre("--watch-bus", "--host", "bwrap", "--x"));
  // The same call now gives the direct form again, so the answer follows the marker at each call
  // and is not remembered from the first.
  host::reset_flatpak_info_path_for_testing();
  auto direct = launch_command({"--x"});
  EXPECT_EQ(direct.program, "bwrap");
  EXPECT_THAT(direct.args, ElementsAre("--x"));
}

TEST_F(BwrapArgs, SessionBus) {
  auto c = command();
  c.profile.session_bus_allowed = true;
  LaunchContext ctx;
  // The source is the proxy's socket and the target the usual bus path. The command is told the
  // target's address and finds the filtering proxy there instead of the real bus.
  ctx.session_bus = SessionBusBind{"/run/user/1000/velk-bus-abc/bus", "/run/user/1000/bus"};
  auto a = bwrap_args(c, ctx);
  ASSERT_TRUE(a);
  // The final "--chdir" in the run shows that the address is set last, after the profile's own
  // variables, so it wins over a value given there.
  EXPECT_GE(
      find_seq(*a, {"--dir", "/run", "--dir", "/run/user", "--dir", "/run/user/1000", "--ro-bind",
                    "/run/user/1000/velk-bus-abc/bus", "/run/user/1000/bus", "--setenv",
                    "DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus", "--chdir"}),
      0);

  ctx.in_flatpak = true;
  auto in = bwrap_args(c, ctx);
  ASSERT_TRUE(in);
  // Within Flatpak the same bind uses the "-try" form, which lets the launch go on if the socket
  // is missing.
  EXPECT_GE(
      find_seq(*in, {"--ro-bind-try", "/run/user/1000/velk-bus-abc/bus", "/run/user/1000/bus"}), 0);

  // Allowed but no proxy: the host's address does not reach the command.
  ctx.session_bus.reset();
  auto without = bwrap_args(c, ctx);
  ASSERT_TRUE(without);
  EXPECT_GE(find_seq(*without, {"--unsetenv", "DBUS_SESSION_BUS_ADDRESS", "--chdir"}), 0);

  // With the bus not allowed the variable is not mentioned at all, neither set nor unset.
  c.profile.session_bus_allowed = false;
  auto denied = bwrap_args(c, ctx);
  ASSERT_TRUE(denied);
  EXPECT_EQ(find_seq(*denied, {"DBUS_SESSION_BUS_ADDRESS"}), -1);
}

TEST_F(BwrapArgs, MissingWorkspace) {
  auto c = command();
  // The path lies in the temporary home but is not created. The missing workspace is reported as
  // an error in place of a command line, before bubblewrap is involved.
  c.profile.workspace = ann / "gone";
  auto a = bwrap_args(c, {});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "Sandbox workspace does not exist: " + (ann / "gone").string());
}

TEST(BwrapPaths, ParentDirsAndRuntimeLinks) {
  // Lists the directories to create from the outermost inwards, without the root and without the
  // path itself; a file directly below the root therefore needs none.
  EXPECT_THAT(private_parent_dirs_for("/run/user/1000/bus"),
              ElementsAre(fs::path("/run"), fs::path("/run/user"), fs::path("/run/user/1000")));
  EXPECT_TRUE(private_parent_dirs_for("/bus").empty());
  // Dot components are skipped and not resolved: ".." does not step back from /a/b, which stays in
  // the list.
  EXPECT_THAT(private_parent_dirs_for("/a/./b/../c"),
              ElementsAre(fs::path("/a"), fs::path("/a/b")));

  testing::TempDir dir("velk-bwrap");
  auto etc = dir.path() / "etc";
  auto real = dir.path() / "run" / "resolve" / "stub.conf";
  fs::create_directories(etc);
  fs::create_directories(real.parent_path());
  std::ofstream(real) << "nameserver 127.0.0.53\n";
  // A relative link is resolved against the directory that holds it, and the "." in the middle is
  // cleaned away: etc/../run/./resolve/stub.conf becomes run/resolve/stub.conf.
  fs::create_symlink("../run/./resolve/stub.conf", etc / "resolv.conf");
  fs::create_symlink("/usr/share/zoneinfo/UTC", etc / "localtime");
  fs::create_symlink(dir.path() / "run" / "resolve", etc / "dirlink");
  fs::create_symlink(dir.path() / "nowhere", etc / "dangling");
  std::ofstream(etc / "plain") << "x";

  auto bind = resolve_runtime_symlink_bind(etc / "resolv.conf");
  ASSERT_TRUE(bind);
  // The target is the path the link spells, because a program in the sandbox follows the link in
  // the mounted /etc to that place. The source is the real file with all links resolved.
  EXPECT_EQ(bind->target, dir.path() / "run/resolve/stub.conf");
  EXPECT_EQ(bind->source, fs::canonical(real));
  EXPECT_FALSE(resolve_runtime_symlink_bind(etc / "dirlink"));  // not a regular file
  EXPECT_FALSE(resolve_runtime_symlink_bind(etc / "dangling"));
  EXPECT_FALSE(resolve_runtime_symlink_bind(etc / "plain"));  // not a link

  // A link into /usr is already visible: nothing to add.
  auto binds = runtime_file_binds({etc / "resolv.conf", etc / "localtime", etc / "plain"});
  // Three paths go in and one bind comes out; the plain file is already there through the bind of
  // /etc.
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0].target, dir.path() / "run/resolve/stub.conf");
}

TEST(BwrapFailure, SetupFailuresAreRecognisedAndWorded) {
  struct Case {
    const char* what;
    SandboxCommandOutput out;
    std::optional<std::string> message;  // none: returned as normal output
  };
  const std::string ns = "bwrap: Creating new namespace failed: Operation not permitted\n";
  // A setup failure needs three things at once: the command failed, it printed nothing to its
  // output, and a line of its error text starts with "bwrap:" after any indentation. Output or
  // success means that the command did start, so its error text belongs to the command. The
  // message trims the line end off the details but keeps inner line breaks, including CRLF.
  const std::vector<Case> cases = {
      {"namespaces",
       {{}, "", ns, 1, false},
       "Sandboxed shell is unavailable: bubblewrap could not create the required Linux namespaces. "
       "Enable "
       "unprivileged user namespaces for this host. Details: bwrap: Creating new namespace failed: "
       "Operation "
       "not permitted"},
      {"same text with output", {{}, "partial", ns, 1, false}, std::nullopt},
      {"same text on success", {{}, "", ns, 0, true}, std::nullopt},
      {"other failure, indented, CRLF",
       {{}, "", "warming up\r\n  bwrap: execvp foo: No such file or directory\r\n", 1, false},
       "Sandboxed shell failed to start: warming up\r\n  bwrap: execvp foo: No such file or "
       "directory"},
      {"case of the needle",
       {{}, "", "bwrap: No permissions to create new namespace", 1, false},
       "Sandboxed shell is unavailable: bubblewrap could not create the required Linux namespaces. "
       "Enable "
       "unprivileged user namespaces for this host. Details: bwrap: No permissions to create new "
       "namespace"},
      {"a command's own failure", {{}, "", "sh: 1: nope: not found\n", 127, false}, std::nullopt},
      {"bwrap: only mid-line", {{}, "", "see bwrap: docs\n", 1, false}, std::nullopt},
  };
  for (const auto& c : cases) {
    bool setup = looks_like_bwrap_setup_failure(c.out);
    EXPECT_EQ(setup, c.message.has_value()) << c.what;
    // A disagreement is already reported above. Asking for both here keeps an absent message from
    // being dereferenced.
    if (setup && c.message) {
      EXPECT_EQ(classify_bwrap_failure(c.out.stderr_text), *c.message) << c.what;
    }
  }
}

TEST(SessionBusSocket, FoundFromTheAddressOrTheRuntimeDir) {
  testing::TempDir dir("velk-bus");
  auto runtime = dir.path() / "run";
  fs::create_directories(runtime);
  // Ordinary files stand in for the sockets: the lookup tests for the path and does not connect.
  std::ofstream(runtime / "bus") << "";
  std::ofstream(dir.path() / "other") << "";
  const auto other = (dir.path() / "other").string();

  struct Case {
    bool flatpak;
    std::optional<std::string> address;
    std::optional<std::string> runtime_dir;
    std::optional<fs::path> socket;
  };
  // The address is tried first, as a list separated by semicolons, and the first `unix:path` entry
  // that exists wins. Entries without a path, such as abstract sockets or tcp, are passed over,
  // and then "bus" in the runtime directory is tried. Inside Flatpak the address is ignored and
  // the runtime directory's path is returned without a look at the disk, provided that the
  // directory is absolute.
  const std::vector<Case> cases = {
      {false, "unix:abstract=/tmp/dbus-x,guid=1", runtime.string(), runtime / "bus"},
      {false, "unix:abstract=/tmp/dbus-x,guid=1", std::nullopt, std::nullopt},
      {false, "tcp:host=x; unix:guid=1, path=" + other, std::nullopt, fs::path(other)},
      {false, "unix:path=/nonexistent/bus;unix:path=" + other, runtime.string(), fs::path(other)},
      {false, std::nullopt, (dir.path() / "empty").string(), std::nullopt},
      {true, "unix:path=" + other, "/run/user/7", fs::path("/run/user/7/bus")},  // untested inside
      {true, std::nullopt, "relative", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_bus::find_socket(c.flatpak, c.address, c.runtime_dir), c.socket)
        << c.address.value_or("-");
  }
}

TEST(SessionBusSocket, FilterNeverLetsTheDangerousNamesThrough) {
  auto args = session_bus::proxy_args("/run/user/1/bus", "/tmp/p/bus");
  // The proxy takes the bus address first and the path of its own socket second, followed by the
  // options. Without --filter it would pass everything through, whatever the rules after it say.
  EXPECT_THAT(Args(args.begin(), args.begin() + 3),
              ElementsAre("unix:path=/run/user/1/bus", "/tmp/p/bus", "--filter"));
  for (const auto& a : args) {
    for (auto never : session_bus::kNeverNames) {
      // A rule names a name exactly or a whole subtree ("org.foo.*").
      auto rule = a.substr(a.find('=') + 1);
      // Only the star is cut off and the dot stays: "org.foo.*" becomes "org.foo.", which covers
      // org.foo.Bar but not org.foobar.
      bool covers =
          rule == never ||
          (rule.ends_with(".*") && std::string(never).starts_with(rule.substr(0, rule.size() - 1)));
      EXPECT_FALSE(covers) << a;
    }
  }
}

TEST(BwrapGrants, MissingGrantsArePrunedWithAWarning) {
  testing::TempDir dir("velk-prune");
  SandboxProfile p;
  p.grants = {{dir.path(), FilesystemPathAccess::ReadOnly},
              {dir.path() / "gone", FilesystemPathAccess::ReadWrite},
              {"/usr", FilesystemPathAccess::ReadOnly}};
  // Has to exist before the call below, or the warning would be logged with nothing recording it.
  log::Capture capture;
  // The profile is changed in place, and the launch continues with the grants that are left.
  rt::block_on(prune_missing_grants(p));
  // Stops the test if the count is wrong, since the next lines index both entries. They also show
  // that the remaining grants keep their order.
  ASSERT_EQ(p.grants.size(), 2u);
  EXPECT_EQ(p.grants[0].path, dir.path());
  EXPECT_EQ(p.grants[1].path, fs::path("/usr"));
  // Exactly one warning, with the path in its text so that the user can find the grant to remove.
  EXPECT_EQ(
      capture
          .find("Skipping filesystem path grant whose path no longer exists: " +
                (dir.path() / "gone").string() +
                " — the sandbox launches without it. Remove the stale grant from agent settings to "
                "silence this warning.")
          .size(),
      1u);
}

}  // namespace
}  // namespace velk::assistant::sandbox::linux_bwrap
