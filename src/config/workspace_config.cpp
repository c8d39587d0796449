#include "config/workspace_config.h"

#include <fmt/format.h>

#include <algorithm>

#include "config/text.h"
#include "core/files.h"
#include "core/ids.h"

namespace velk {

WorkspaceConfig WorkspaceConfig::create(std::string id, std::string title, std::int64_t now_ms,
                                        std::string manager_agent_id) {
  WorkspaceConfig config;
  config.id = std::move(id);
  config.title = std::move(title);
  config.created_at = now_ms;
  config.updated_at = now_ms;
  config.default_agent_id = manager_agent_id;
  config.agents.push_back(WorkspaceAgent::new_manager(std::move(manager_agent_id), now_ms));
  return config;
}

void WorkspaceConfig::attach_default_provider(std::span<const ProviderConnection> connections,
                                              std::int64_t now_ms) {
  auto it = std::find_if(connections.begin(), connections.end(),
                         [](const ProviderConnection& c) { return c.enabled; });
  if (it == connections.end()) return;
  preferred_provider_connection_id = it->id;
  if (auto* manager = find_agent(default_agent_id)) {
    manager->provider_connection_ids = {it->id};
    manager->updated_at = now_ms;
  }
  updated_at = now_ms;
}

WorkspaceAgent* WorkspaceConfig::find_agent(std::string_view agent_id) {
  auto it = std::find_if(agents.begin(), agents.end(),
                         [&](const WorkspaceAgent& a) { return a.id == agent_id; });
  return it == agents.end() ? nullptr : &*it;
}

const WorkspaceAgent* WorkspaceConfig::find_agent(std::string_view agent_id) const {
  return const_cast<WorkspaceConfig*>(this)->find_agent(agent_id);
}

std::string WorkspaceConfigError::text() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("Failed to {} {}: {}", operation, path.string(), source);
    case Kind::Parse:
      return fmt::format("Failed to parse {}: {}", path.string(), source);
    case Kind::Serialize:
      return fmt::format("Failed to serialize workspace config: {}", source);
  }
  return source;
}

namespace permissions {

bool apply_decisions_to_shell_policy(WorkspaceAgent& agent,
                                     std::span<const SegmentDecision> decisions) {
  auto& shell = agent.execution.shell;
  bool appended = false;
  auto append = [&](std::vector<std::string>& list, std::string_view prefix) {
    prefix = config::trim_white_space(prefix);
    if (prefix.empty() || std::find(list.begin(), list.end(), prefix) != list.end()) return;
    list.emplace_back(prefix);
    appended = true;
  };
  for (const auto& decision : decisions) {
    if (const auto* allow = std::get_if<segment_decision::AllowAlways>(&decision))
      append(shell.allowed_command_prefixes, allow->prefix);
    else if (const auto* deny = std::get_if<segment_decision::DenyAlways>(&decision))
      append(shell.blocked_command_prefixes, deny->prefix);
  }
  return appended;
}

}  // namespace permissions

namespace config::workspace_config {

// Process-wide because the files it serialises are on disk, shared by every
// state of the process (workspace_config.h).
std::mutex UPDATE_LOCK;

namespace {

WorkspaceConfigError io_error(std::string operation, std::filesystem::path path,
                              std::string source) {
  return {WorkspaceConfigError::Kind::Io, std::move(operation), std::move(path), std::move(source)};
}

std::string_view operation_of(files::WriteStep step) {
  switch (step) {
    case files::WriteStep::Create:
      return "create";
    case files::WriteStep::Write:
      return "write";
    case files::WriteStep::Sync:
      return "sync";
    case files::WriteStep::Rename:
      return "rename";
  }
  return "write";
}

}  // namespace

std::filesystem::path config_path(const std::filesystem::path& root) {
  return root / ".velk" / "config.json";
}

std::expected<WorkspaceConfig, WorkspaceConfigError> load(const std::filesystem::path& root) {
  auto path = config_path(root);
  // One buffer per thread for the file's text: a scan loads hundreds of
  // these, and a fresh allocation of a few KiB for each makes malloc sweep
  // up the small blocks the last document freed, which slows every
  // allocation of the next one more than the reading itself costs.
  thread_local std::string bytes;
  struct Trim {
    ~Trim() {
      if (bytes.capacity() > (1 << 20)) std::string().swap(bytes);
    }
  } trim;
  if (auto read = files::read_into(path, bytes); !read)
    return std::unexpected(io_error("read", path, std::move(read.error())));
  auto config = json::from_text<WorkspaceConfig>(bytes);
  if (!config) {
    // Bytes that are not text are a failure to read, not to parse. The
    // reader refuses them too, so only a failed read needs the check.
    if (!config::is_utf8(bytes))
      return std::unexpected(io_error("read", path, "stream did not contain valid UTF-8"));
    return std::unexpected(WorkspaceConfigError{WorkspaceConfigError::Kind::Parse, "", path,
                                                std::move(config.error())});
  }
  // A reference without an id names no server: left in, it would reach the
  // MCP client as a selection that can never connect.
  for (auto& agent : config->agents)
    std::erase_if(agent.selected_mcp_servers, [](const McpRef& r) { return r.id.empty(); });
  return std::move(*config);
}

std::string to_text(const WorkspaceConfig& config) { return json::to_text_pretty(config); }

std::expected<void, WorkspaceConfigError> save(const std::filesystem::path& root,
                                               const WorkspaceConfig& config) {
  auto path = config_path(root);
  auto dir = path.parent_path();
  // An existing one keeps what its owner chose.
  if (auto made = files::create_private_dir(dir); !made)
    return std::unexpected(io_error("create directory", dir, std::move(made.error())));
  std::string text;
  try {
    text = to_text(config);
  } catch (const std::exception& e) {
    return std::unexpected(
        WorkspaceConfigError{WorkspaceConfigError::Kind::Serialize, "", {}, e.what()});
  }
  auto written = files::write_atomic_steps(path, text);
  if (!written) {
    const auto step = written.error().step;
    // The rename names its target; the earlier steps the file they worked on.
    auto shown = path;
    if (step != files::WriteStep::Rename) shown += ".tmp";
    return std::unexpected(
        io_error(std::string(operation_of(step)), shown, std::move(written.error().message)));
  }
  return {};
}

bool remove_mcp_server_refs(WorkspaceConfig& config, std::string_view server_id) {
  const std::int64_t now = now_ms();
  bool changed = false;
  for (auto& agent : config.agents) {
    if (std::erase_if(agent.selected_mcp_servers,
                      [&](const McpRef& r) { return r.id == server_id; }) > 0) {
      agent.updated_at = now;
      changed = true;
    }
  }
  if (changed) config.updated_at = now;
  return changed;
}

std::expected<void, std::string> persist_decisions(WorkspaceConfig& config,
                                                   std::string_view agent_id,
                                                   std::span<const SegmentDecision> decisions) {
  auto* agent = config.find_agent(agent_id);
  if (!agent) return std::unexpected(fmt::format("Workspace agent not found: {}", agent_id));
  if (permissions::apply_decisions_to_shell_policy(*agent, decisions)) {
    const std::int64_t now = now_ms();
    agent->updated_at = now;
    config.updated_at = now;
  }
  return {};
}

}  // namespace config::workspace_config

}  // namespace velk
