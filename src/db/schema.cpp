// The embedded scripts. Never edit one that has shipped: databases hold its
// checksum. Add a migration instead.
#include <array>

#include "db/migrations.h"

namespace velk::db {

namespace {

// Sessions own their messages, runs and tool calls through ON DELETE CASCADE, which SQLite acts on
// only while the connection has foreign_keys switched on. Each index leads with the owner's id and
// then a time, so one owner's rows can be read in time order without a sort. The status, error,
// updated_at and completed_at columns of workspace_tasks are the ones sweep_orphaned_running_state
// reads or writes. The SQL comment sits inside the literal, so rewording it changes the script
// itself. The provider_id column of assistant_runs gets its present name from kProtocolId.
constexpr std::string_view kInitial = R"sql(CREATE TABLE assistant_sessions (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    title TEXT,
    context_json TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE assistant_messages (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES assistant_sessions(id) ON DELETE CASCADE,
    role TEXT NOT NULL,
    content_json TEXT NOT NULL,
    provider_metadata_json TEXT,
    created_at INTEGER NOT NULL
);

CREATE INDEX idx_assistant_messages_session
    ON assistant_messages(session_id, created_at);

CREATE TABLE assistant_runs (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES assistant_sessions(id) ON DELETE CASCADE,
    status TEXT NOT NULL,
    trigger TEXT NOT NULL,
    connection_id TEXT NOT NULL,
    provider_id TEXT NOT NULL,
    model_id TEXT NOT NULL,
    usage_json TEXT,
    error TEXT,
    notices_json TEXT,
    started_at INTEGER NOT NULL,
    completed_at INTEGER
);

CREATE INDEX idx_assistant_runs_session
    ON assistant_runs(session_id, started_at);

CREATE TABLE assistant_tool_calls (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL REFERENCES assistant_runs(id) ON DELETE CASCADE,
    session_id TEXT NOT NULL REFERENCES assistant_sessions(id) ON DELETE CASCADE,
    tool_name TEXT NOT NULL,
    params_json TEXT NOT NULL,
    status TEXT NOT NULL,
    result_json TEXT,
    error TEXT,
    started_at INTEGER NOT NULL,
    completed_at INTEGER
);

CREATE INDEX idx_assistant_tool_calls_run
    ON assistant_tool_calls(run_id, started_at);

-- No foreign keys: session_id and run_id point at the work on the task
-- without tying the task's life to it. Status holds a bare word.
CREATE TABLE workspace_tasks (
    id TEXT PRIMARY KEY,
    created_by_workspace_agent_id TEXT,
    assigned_to_workspace_agent_id TEXT NOT NULL,
    assigned_agent_definition_id TEXT NOT NULL,
    title TEXT NOT NULL,
    instructions TEXT NOT NULL,
    status TEXT NOT NULL,
    result_summary TEXT,
    result_json TEXT,
    error TEXT,
    session_id TEXT,
    run_id TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    completed_at INTEGER,
    attention_acknowledged_at INTEGER,
    user_response TEXT,
    user_response_at INTEGER
);

CREATE INDEX idx_workspace_tasks_assigned_agent
    ON workspace_tasks(assigned_to_workspace_agent_id, updated_at DESC);

CREATE INDEX idx_workspace_tasks_status
    ON workspace_tasks(status, updated_at DESC);
)sql";

// With message_id as the primary key, a message can be queued once; a second insert fails.
// Deleting the message or its session removes the entry, but deleting the run that took it only
// clears delivered_run_id. A null there therefore doesn't mean the message is still waiting:
// status decides that. The first index suits reading one session's pending entries in queue order.
// The second also lets SQLite find the rows to clear when a run is deleted, without scanning the
// table.
constexpr std::string_view kMessageQueue = R"sql(CREATE TABLE assistant_message_queue (
    message_id TEXT PRIMARY KEY REFERENCES assistant_messages(id) ON DELETE CASCADE,
    session_id TEXT NOT NULL REFERENCES assistant_sessions(id) ON DELETE CASCADE,
    connection_id TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'delivered')),
    queued_at INTEGER NOT NULL,
    delivered_run_id TEXT REFERENCES assistant_runs(id) ON DELETE SET NULL,
    delivered_at INTEGER
);

CREATE INDEX idx_assistant_message_queue_session_status
    ON assistant_message_queue(session_id, status, queued_at);

CREATE INDEX idx_assistant_message_queue_delivered_run
    ON assistant_message_queue(delivered_run_id, queued_at);
)sql";

// The enumerations are stored as their JSON text, so the quotes belong to
// the allowed values.
constexpr std::string_view kCompactions = R"sql(CREATE TABLE assistant_compactions (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES assistant_sessions(id) ON DELETE CASCADE,
    trigger TEXT NOT NULL CHECK (trigger IN ('"manual"', '"automatic"', '"error_recovery"')),
    strategy TEXT NOT NULL CHECK (strategy IN ('"local_summary"', '"session_rotation_summary"')),
    status TEXT NOT NULL CHECK (status IN ('"running"', '"completed"', '"failed"')),
    source_from_message_id TEXT REFERENCES assistant_messages(id) ON DELETE SET NULL,
    source_to_message_id TEXT REFERENCES assistant_messages(id) ON DELETE SET NULL,
    summary_message_id TEXT REFERENCES assistant_messages(id) ON DELETE SET NULL,
    created_run_id TEXT REFERENCES assistant_runs(id) ON DELETE SET NULL,
    provider_id TEXT NOT NULL,
    model_id TEXT NOT NULL,
    input_message_count INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    completed_at INTEGER,
    error TEXT
);

CREATE INDEX idx_assistant_compactions_session_created
    ON assistant_compactions(session_id, created_at DESC);

CREATE INDEX idx_assistant_compactions_session_status
    ON assistant_compactions(session_id, status, created_at DESC);
)sql";

// The child is the key, so a session has at most one parent, while a parent may have several
// children. Deleting either session removes the link and leaves the other session in place. Here
// kind is a bare word, unlike the quoted JSON text in assistant_compactions, and a second kind
// needs a migration that widens the CHECK.
constexpr std::string_view kSessionLinks = R"sql(CREATE TABLE assistant_session_links (
    child_session_id TEXT PRIMARY KEY REFERENCES assistant_sessions(id) ON DELETE CASCADE,
    parent_session_id TEXT NOT NULL REFERENCES assistant_sessions(id) ON DELETE CASCADE,
    kind TEXT NOT NULL CHECK (kind IN ('rotation')),
    created_at INTEGER NOT NULL
);

CREATE INDEX idx_assistant_session_links_parent
    ON assistant_session_links(parent_session_id, created_at DESC);
)sql";

// The column names the wire protocol that served the run; the provider's
// brand stays in the connection's configuration.
constexpr std::string_view kProtocolId =
    R"sql(ALTER TABLE assistant_runs RENAME COLUMN provider_id TO protocol_id;
ALTER TABLE assistant_compactions RENAME COLUMN provider_id TO protocol_id;
)sql";

// Rows stand in ascending version order, and later scripts build on earlier ones: kMessageQueue
// refers to tables from kInitial, and kProtocolId renames a column in tables made by kInitial and
// kCompactions, so it must follow both. The array's size is written out, so a sixth row doesn't
// compile until the 5 is raised.
constexpr std::array<Migration, 5> kWorkspaceMigrations{{
    {20260524000000, "initial", kInitial},
    {20260531000000, "assistant message queue", kMessageQueue},
    {20260605000000, "assistant compactions", kCompactions},
    {20260605001000, "assistant session links", kSessionLinks},
    {20260707000000, "rename provider id to protocol id", kProtocolId},
}};

}  // namespace

// The span views a constant array with static storage, so it stays valid for the whole process and
// nothing is copied. init_workspace_db passes it to migrate before the recovery sweep, which needs
// workspace_tasks to exist.
std::span<const Migration> workspace_migrations() { return kWorkspaceMigrations; }

}  // namespace velk::db
