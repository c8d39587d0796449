/*
 * Detects which known editors and terminals the host has, and opens files, folders and commands in
 * them. Two constant tables describe how each program is called; detection reads them, and so do
 * the launchers. open_in_editor chooses between the desktop's opener, a custom template and a
 * table row, and hands editors that need a terminal to run_in_terminal. Each launch ends in
 * spawn_host_detached with a program and a list of arguments, so paths need no shell quoting here.
 * resolve_contained_path is a separate step: the launchers take the path they are given.
 */
#include "desktop/system_apps.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <utility>

#include "config/text.h"
#include "core/fd.h"
#include "core/host_command.h"
#include "core/host_probe.h"
#include "core/lexical_path.h"
#include "core/process.h"
#include "core/try.h"
#include "core/utf8.h"

namespace velk::system_apps {

namespace {

// Each element becomes one argument, so a path with spaces stays whole. The rows below hold views
// of these arrays, which must therefore have static storage.
constexpr std::string_view kGotoPath[] = {"--goto", "{path}"};
constexpr std::string_view kPath[] = {"{path}"};

// The columns are id, shown name, command, arguments for a file, arguments for a folder, and
// whether the editor runs inside a terminal. The id is compared with the configured editor, so
// changing one makes a saved choice end in the "Unknown editor" error.
constexpr EditorSpec kEditors[] = {
    {"vscode", "Visual Studio Code", "code", kGotoPath, kPath, false},
    {"cursor", "Cursor", "cursor", kGotoPath, kPath, false},
    {"zed", "Zed", "zed", kPath, kPath, false},
    {"sublime", "Sublime Text", "subl", kPath, kPath, false},
    {"vscodium", "VSCodium", "codium", kGotoPath, kPath, false},
    {"nvim", "Neovim", "nvim", kPath, kPath, true},
    {"vim", "Vim", "vim", kPath, kPath, true},
    {"helix", "Helix", "hx", kPath, kPath, true},
};

// The folder is a separate argument in some forms and joined to the option in others, as each
// emulator expects.
constexpr std::string_view kWorkingDirectoryArg[] = {"--working-directory", "{dir}"};
constexpr std::string_view kWorkingDirectoryEq[] = {"--working-directory={dir}"};
constexpr std::string_view kWorkdir[] = {"--workdir", "{dir}"};
constexpr std::string_view kDirectory[] = {"--directory", "{dir}"};
constexpr std::string_view kDashD[] = {"-D", "{dir}"};
constexpr std::string_view kStartCwd[] = {"start", "--cwd", "{dir}"};

// The last column goes between the emulator's own options and the command to run; empty means the
// command follows directly. Row order is the order of preference when run_in_terminal has to pick
// one itself. Each id equals its command, which lets the name taken from TERMINAL be looked up as
// an id.
constexpr TerminalSpec kTerminals[] = {
    {"ptyxis", "Ptyxis", "ptyxis", kWorkingDirectoryArg, "--"},
    {"gnome-terminal", "GNOME Terminal", "gnome-terminal", kWorkingDirectoryEq, "--"},
    {"konsole", "Konsole", "konsole", kWorkdir, "-e"},
    {"ghostty", "Ghostty", "ghostty", kWorkingDirectoryEq, "-e"},
    {"kitty", "kitty", "kitty", kDirectory, ""},
    {"alacritty", "Alacritty", "alacritty", kWorkingDirectoryArg, "-e"},
    {"foot", "foot", "foot", kDashD, ""},
    {"wezterm", "WezTerm", "wezterm", kStartCwd, "--"},
};

// `xdg-mime` answers at once; one that hangs must not hold the settings tab.
constexpr auto kXdgMimeTimeout = std::chrono::seconds(10);

// Keeps the table's order, which is thus the order the caller receives.
template <class Spec>
std::vector<SystemAppEntry> installed(std::span<const Spec> rows) {
  std::vector<SystemAppEntry> found;
  for (const auto& row : rows) {
    if (host::command_exists(std::string(row.command)))
      found.push_back({std::string(row.id), std::string(row.name)});
  }
  return found;
}

// Blocks while xdg-mime runs. A failed start, an unsuccessful exit or an empty answer all give
// nullopt, so detection carries on without a name.
std::optional<std::string> system_editor_name() {
  auto cmd = host::get_host_command("xdg-mime");
  cmd.args = {"query", "default", "text/plain"};
  proc::RunOptions options;
  options.timeout = kXdgMimeTimeout;
  options.max_output_bytes = 64 * 1024;
  auto out = proc::run_blocking(std::move(cmd), std::move(options));
  if (!out || !out->success()) return std::nullopt;
  return editor_name_from_desktop_id(config::lossy_utf8(out->stdout_text));
}

}  // namespace

std::span<const EditorSpec> editors() { return kEditors; }
std::span<const TerminalSpec> terminals() { return kTerminals; }

const EditorSpec* find_editor(std::string_view id) {
  for (const auto& row : kEditors)
    if (row.id == id) return &row;
  return nullptr;
}

const TerminalSpec* find_terminal(std::string_view id) {
  for (const auto& row : kTerminals)
    if (row.id == id) return &row;
  return nullptr;
}

// The suffix has to go before the search for the last dot, or each id would yield "desktop". For
// example, "org.gnome.TextEditor.desktop" with a newline is trimmed, loses its suffix and ends as
// "TextEditor"; "code.desktop" gives "code". If nothing is left, as with ".desktop" alone, the
// result is nullopt.
std::optional<std::string> editor_name_from_desktop_id(std::string_view output) {
  std::string_view id = config::trim_white_space(output);
  constexpr std::string_view kSuffix = ".desktop";
  if (id.ends_with(kSuffix)) id.remove_suffix(kSuffix.size());
  if (auto dot = id.rfind('.'); dot != std::string_view::npos) id.remove_prefix(dot + 1);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

// Blocking: it looks up each table row's command on the host, then waits for xdg-mime.
SystemAppsStatus detect_system_apps() {
  SystemAppsStatus status;
  status.editors = installed(editors());
  status.terminals = installed(terminals());
  status.system_editor_name = system_editor_name();
  return status;
}

// ---- opening paths -------------------------------------------------------

namespace {

namespace fs = std::filesystem;

// The path's own bytes: a name that is not UTF-8 must reach the program as
// it is on disk, or the program is handed a file that does not exist.
std::string path_as_text(const fs::path& p) { return p.native(); }

// Goes through the text once and continues after each match, so an inserted value that itself
// contains the placeholder is left as it is. With "--working-directory={dir}" and "/srv/a", the
// match is at 20, the search resumes at 25, and the result is "--working-directory=/srv/a". An
// empty placeholder would match without moving forward, so it counts as not found and the text
// comes back unchanged.
std::string replaced(std::string_view text, std::string_view placeholder, std::string_view value) {
  std::string out;
  for (std::size_t at = 0;;) {
    const auto found = placeholder.empty() ? std::string_view::npos : text.find(placeholder, at);
    if (found == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, found - at)).append(value);
    at = found + placeholder.size();
  }
}

std::vector<std::string> replaced_all(std::span<const std::string_view> args,
                                      std::string_view placeholder, std::string_view value) {
  std::vector<std::string> out;
  for (auto a : args) out.push_back(replaced(a, placeholder, value));
  return out;
}

bool is_blank(const std::optional<std::string>& text) {
  return !text || config::trim_white_space(*text).empty();
}

// The folder a terminal opens at for `path`: itself when it is one, else
// its parent (`fallback` when it has none).
fs::path folder_of(const fs::path& path, bool is_dir, const fs::path& fallback) {
  if (is_dir) return path;
  return path.has_parent_path() ? path.parent_path() : fallback;
}

// What the desktop's opener would run rather than show: a launcher (by its
// name, or by the header the desktop's type detection goes by when a name
// says nothing) or a file anybody may execute.
bool runs_when_opened(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal device from becoming the controlling one. Type, mode and header are then all read
  // from this one descriptor.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  // The regular-file test must precede the mode test: folders normally carry execute bits too, and
  // would otherwise be taken for programs.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return true;
  if (utf8::ascii_lower(path.filename().native()).ends_with(".desktop")) return true;
  constexpr std::string_view kHeader = "[Desktop Entry]";
  char head[64];
  const ssize_t n = ::read(fd.get(), head, sizeof head);
  if (n <= 0) return false;
  std::string_view text(head, static_cast<std::size_t>(n));
  // A UTF-8 byte order mark can only come first, so it is dropped before the blanks; the header is
  // then recognised after either.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r'))
    text.remove_prefix(1);
  return text.starts_with(kHeader);
}

}  // namespace

// Both sides are made canonical before they are compared, so ".." and symbolic links are already
// resolved. With root "/w", "src/../a.txt" gives "/w/a.txt", while "../x" is refused. An absolute
// argument replaces the root when joined and has to pass the same check. A missing or blank
// argument means the root itself, and a path that doesn't exist is an error, since canonical
// requires it to exist.
std::expected<fs::path, std::string> resolve_contained_path(
    const fs::path& root, std::optional<std::string_view> relative) {
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(fmt::format("Workspace root not accessible: {}", ec.message()));
  if (!relative || config::trim_white_space(*relative).empty()) return real_root;
  // System calls end a path at the first NUL, so the name looked up would differ from the one
  // given.
  if (relative->find('\0') != std::string_view::npos)
    return std::unexpected(fmt::format(
        "Path not found: {}", std::make_error_code(std::errc::invalid_argument).message()));
  const fs::path real = fs::canonical(real_root / fs::path(std::string(*relative)), ec);
  if (ec) return std::unexpected(fmt::format("Path not found: {}", ec.message()));
  if (!lexical_path::is_inside(real, real_root))
    return std::unexpected(std::string("Path escapes the workspace root."));
  return real;
}

// The template is split at blanks before the value is put in, so a value with spaces stays one
// argument: "code --goto {path}" with "/w/a b.txt" gives the program "code" and the arguments
// "--goto" and "/w/a b.txt". Quotes have no special meaning and stay in the piece. The first piece
// is used as the program without replacement, and a template lacking the placeholder doesn't get
// the value added.
std::expected<ProgramLine, std::string> parse_custom_template(std::string_view template_text,
                                                              std::string_view placeholder,
                                                              std::string_view value) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (at < template_text.size()) {
    while (at < template_text.size() && blank(template_text[at])) ++at;
    const std::size_t start = at;
    while (at < template_text.size() && !blank(template_text[at])) ++at;
    if (at > start) pieces.push_back(template_text.substr(start, at - start));
  }
  if (pieces.empty()) return std::unexpected(std::string("Custom command is empty."));
  ProgramLine line{std::string(pieces.front()), {}};
  for (std::size_t i = 1; i < pieces.size(); ++i)
    line.args.push_back(replaced(pieces[i], placeholder, value));
  return line;
}

// Without `dir` the working directory option stays unset. The table's terminals use that, as they
// receive the folder through their arguments.
Launch spawn_host_detached(const std::string& program, std::vector<std::string> args,
                           std::optional<fs::path> dir) {
  host::SpawnOptions options;
  options.placement = host::Placement::BeforeHost;
  options.directory = std::move(dir);
  VELK_TRY_VOID_FMT(proc::spawn_detached(host::build(program, std::move(args), std::move(options))),
                    "Failed to launch `{}`", program);
  return {};
}

// A file that would run is swapped for its folder: "/w/run.sh" with mode 0755 opens "/w", while
// "/w/notes.txt" with mode 0644 opens itself.
Launch open_with_system(const fs::path& path) {
  const fs::path target = runs_when_opened(path) ? folder_of(path, false, path) : path;
  return spawn_host_detached("xdg-open", {path_as_text(target)}, std::nullopt);
}

Launch open_in_editor(const SystemAppsConfig& config, const fs::path& path, bool is_dir) {
  const std::string editor = config.editor.value_or("system");
  if (editor == "system") return open_with_system(path);
  const std::string value = path_as_text(path);
  if (editor == "custom") {
    if (is_blank(config.editor_custom_command))
      return std::unexpected(std::string("Custom editor command is not configured."));
    VELK_TRY(auto line, parse_custom_template(*config.editor_custom_command, "{path}", value));
    return spawn_host_detached(line.program, std::move(line.args), std::nullopt);
  }
  const EditorSpec* row = find_editor(editor);
  if (!row)
    return std::unexpected(fmt::format("Unknown editor `{}` — re-select it in Settings.", editor));
  auto args = replaced_all(is_dir ? row->folder_args : row->file_args, "{path}", value);
  // The editor and its arguments become the terminal's command, started in the file's folder:
  // Neovim on "/w/src/a.cpp" opens a terminal at "/w/src" that runs nvim with the full path.
  if (row->in_terminal) {
    std::vector<std::string> command{std::string(row->command)};
    command.insert(command.end(), args.begin(), args.end());
    return run_in_terminal(config, folder_of(path, is_dir, path), command);
  }
  return spawn_host_detached(std::string(row->command), std::move(args), std::nullopt);
}

// The order matters: the emulator's options, then the prefix, then the command, since what follows
// the prefix belongs to the command. Konsole gets "--workdir /w -e vim /w/a", kitty "--directory
// /w vim /w/a". With an empty command the prefix is left out too.
Launch spawn_terminal_spec(const TerminalSpec& row, const fs::path& dir,
                           const std::vector<std::string>& command) {
  auto args = replaced_all(row.cwd_args, "{dir}", path_as_text(dir));
  if (!command.empty()) {
    if (!row.exec_prefix.empty()) args.emplace_back(row.exec_prefix);
    args.insert(args.end(), command.begin(), command.end());
  }
  return spawn_host_detached(std::string(row.command), std::move(args), std::nullopt);
}

// A custom or named terminal is final: if it can't be used, the call fails and no other is tried.
// Only "auto", also the default when unset, works through xdg-terminal-exec, TERMINAL and then the
// table.
Launch run_in_terminal(const SystemAppsConfig& config, const fs::path& dir,
                       const std::vector<std::string>& command) {
  const std::string terminal = config.terminal.value_or("auto");
  if (terminal == "custom") {
    if (is_blank(config.terminal_custom_command))
      return std::unexpected(std::string("Custom terminal command is not configured."));
    VELK_TRY(auto line,
             parse_custom_template(*config.terminal_custom_command, "{dir}", path_as_text(dir)));
    // The command is appended with no "-e" or "--" before it, so a template whose terminal needs
    // one must end with it. The folder is also set as the working directory, which covers
    // templates without {dir}.
    line.args.insert(line.args.end(), command.begin(), command.end());
    return spawn_host_detached(line.program, std::move(line.args), dir);
  }
  if (terminal != "auto") {
    const TerminalSpec* row = find_terminal(terminal);
    if (!row)
      return std::unexpected(
          fmt::format("Unknown terminal `{}` — re-select it in Settings.", terminal));
    return spawn_terminal_spec(*row, dir, command);
  }

  if (host::command_exists("xdg-terminal-exec"))
    return spawn_host_detached("xdg-terminal-exec", command, dir);
  // The value is taken whole as one program, not split into arguments. If it is unset, blank or
  // not found on the host, the table is tried next. "/usr/bin/kitty" is looked up as "kitty", so
  // that row's own options apply.
  if (const char* env = std::getenv("TERMINAL")) {
    const std::string value(config::trim_white_space(env));
    if (!value.empty() && host::command_exists(value)) {
      const auto slash = value.rfind('/');
      const std::string name = slash == std::string::npos ? value : value.substr(slash + 1);
      if (const TerminalSpec* row = find_terminal(name))
        return spawn_terminal_spec(*row, dir, command);
      // For an emulator outside the table, "-e" is assumed to introduce a command, and the folder
      // is passed as the working directory because its option for that is unknown.
      std::vector<std::string> args;
      if (!command.empty()) {
        args.push_back("-e");
        args.insert(args.end(), command.begin(), command.end());
      }
      return spawn_host_detached(value, std::move(args), dir);
    }
  }
  for (const auto& row : terminals()) {
    if (host::command_exists(std::string(row.command)))
      return spawn_terminal_spec(row, dir, command);
  }
  return std::unexpected(
      std::string("No terminal emulator found. Pick one in Settings → Applications."));
}

}  // namespace velk::system_apps
