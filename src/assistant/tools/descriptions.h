// The texts models read: the descriptions of the built-in tools and of
// their documented parameters, quoted exactly.
#pragma once

namespace velk::assistant::tools::texts {

// Holds the prompt texts of the assistant's tools as compile-time constants. A text enforces
// nothing: the limits, parameter names and result fields it states have to be kept in step with
// the code that implements them. Some texts lean on others, as when assigning a task leads to
// polling it and then to querying its history, so a tool's name can occur in another tool's text.
// In these raw strings quotes and parentheses need no escape, and line breaks and spaces are part
// of what the model reads.
inline constexpr const char* kListAgents =
    R"VELK(List agents assigned to this workspace. Use this before delegating work so tasks are assigned only to workspace-local agents.)VELK";

// The task ID returned here is what kGetTaskResult reads by. The call returns before the work is
// done, so the duty to poll has to be spelled out in the text. `workspace_getTaskResult` is
// written out literally, and a rename must reach this string too.
inline constexpr const char* kAssignTask =
    R"VELK(Assign a bounded task to an agent assigned to this workspace — including yourself, to run work in parallel. The task runs asynchronously in its own session; multiple tasks may run at once, even for the same agent. Returns immediately with a task ID to poll via workspace_getTaskResult. The assigning manager remains responsible for polling every task it spawned to a terminal status before sending a final response. The worker does not see this conversation, so instructions must be self-contained.)VELK";

// The break after "roster." belongs to the text, as do those in the kAsk parameter texts below, so
// rewrapping the source changes what the model reads.
inline constexpr const char* kWorkspaceAgentId =
    R"VELK(The target agent's workspace agent id, exactly as shown in the roster.
A display name is rejected.)VELK";

// `sessionId` and `runId` are names the model looks for in the result and carries into
// `history_query`, so they must match the fields the tool returns.
inline constexpr const char* kGetTaskResult =
    R"VELK(Read the current status and result of a workspace-local task by task ID. The response includes sessionId/runId when available; use them with history_query to inspect a running subagent's transcript and tool calls when progress is unclear.)VELK";

// The promise of an automatic "Other" is repeated in kAskOptions; if one changes, so must the
// other, or the model may add a second such entry.
inline constexpr const char* kAskUser =
    R"VELK(Ask the human a SHORT question and BLOCK until they answer. The question is rendered inline in the chat with an interactive answer control (radio buttons when `options` are provided, with an automatic "Other" free-text fallback; a plain textarea otherwise). Do NOT add an "Other" entry to `options` yourself — the FE always appends one. Returns `{answer: string, selectedOptionIndex?: number}`.

Use it only when you are blocked on something only the user can tell you AND the context needed to answer fits inside the question: a preference between ready-made choices, a missing fact, permission to proceed, a disambiguation. The test — could they answer correctly in a few seconds, reading nothing but your question? If so it belongs here, and it must be this tool rather than plain assistant text, so the run pauses, the question is unmistakable, and the answer returns as the tool_result.

Do NOT use it to ask for a judgement. If answering well means weighing tradeoffs, reading an analysis, or looking at code — or if any option needs more than one line to state fairly — then you are not asking a question, you are presenting an analysis: write it as your reply and end your turn. `ask_user` retrieves what the user already knows; it cannot retrieve a decision they have not made yet. Ending your turn to await a considered reply is a complete outcome, not an abandoned task.

Never pair a long analysis with an `ask_user` in the same turn — if you wrote the analysis, the analysis IS the question. Keep `context` to one line on what is at stake; a modal is a poor place to read.)VELK";

inline constexpr const char* kAskQuestion =
    R"VELK(The question to surface to the user. Rendered as the prompt of
the inline answer block in the chat.)VELK";

inline constexpr const char* kAskOptions =
    R"VELK(Optional list of structured choices. When present the user picks
one (or chooses "Other" to free-text). When absent the answer is
a plain textarea.)VELK";

// Alters the result kAskUser describes: several labels arrive joined in `answer`, and their
// positions in the plural `selectedOptionIndexes` rather than the singular `selectedOptionIndex`.
inline constexpr const char* kAskMultiSelect =
    R"VELK(When true (and `options` is present), the user may select MULTIPLE
options instead of exactly one. The result then carries every
selected label joined in `answer` plus `selectedOptionIndexes`.
Ignored for questions without options. Defaults to false.)VELK";

// Read together with kAskUser, which holds this context to one line.
inline constexpr const char* kAskContext =
    R"VELK(Optional extra context to display alongside the question (e.g.
what the agent has tried, what tradeoffs to weigh).)VELK";

// Mentions the result limit without a figure, so the figure can change without touching this text.
inline constexpr const char* kFsList =
    R"VELK(List files and directories under the agent workspace or another allowed filesystem path. Supports optional recursive traversal with a hard result limit.)VELK";

inline constexpr const char* kFsGlob =
    R"VELK(Find files or directories matching a glob pattern within the agent workspace or another allowed filesystem path.)VELK";

inline constexpr const char* kFsRead =
    R"VELK(Read a text file from the agent workspace or from an additional allowed filesystem path.)VELK";

// Says "writable" where kFsRead says "allowed": a path that may be read need not accept writes.
inline constexpr const char* kFsWrite =
    R"VELK(Write a text file to the agent workspace or to an additional writable filesystem path. Creates parent directories when requested.)VELK";

// The span promised for `once` is the life of the run's shared lists, where `add_session_grant`
// keeps grants. That method compares only path text and access, so the check for paths "already
// covered" by a wider grant cannot rest on it.
inline constexpr const char* kFsRequestGrant =
    R"VELK(Request the user's approval to extend this agent's filesystem grants. Use BEFORE attempting work that needs paths outside your current grants (e.g. `~/.ssh` for `git push`, `~/.config/gh` for the `gh` CLI). Request the narrowest path that satisfies the task. The user can approve (once or always), narrow the path, downgrade the access, or deny. If granted `once`, the access lasts the rest of this run. If granted `always`, the grant persists to agent settings. If the path is already covered by existing grants, the tool returns immediately without prompting.)VELK";

// Table and column names are quoted from the database schema; after a rename there, the model
// would be sent to tables that no longer exist.
inline constexpr const char* kHistoryQuery =
    R"VELK(Run a single READ-ONLY SQL query against THIS workspace's conversation history database (`.velk/data.sqlite`) and nothing else. This is your always-available recovery path: use it to recall verbatim past work when memory files don't have it — the exact command that was run, the full text of an old error, what the user or a sibling agent said earlier, or detail compacted out of your context. It is read-only and cannot reach any other file, so it never needs approval. Discover the schema first (e.g. `SELECT name FROM sqlite_master WHERE type='table'`, `PRAGMA table_info(<table>)`); key tables are `assistant_messages` (content in `content_json`), `assistant_tool_calls`, `assistant_runs`, `workspace_tasks`. Keep queries narrow: SELECT specific columns, filter, and page with LIMIT/OFFSET — single rows can be very large. Only SELECT/WITH/EXPLAIN/PRAGMA/VALUES are accepted; writes, multiple statements, and ATTACH are rejected.)VELK";

// The figures are in milliseconds, 30 × 60 × 1000 = 1800000 and 5 × 60 × 1000 = 300000. They only
// inform the model, so a new limit or default in the executor has to be copied here.
inline constexpr const char* kBashExec =
    R"VELK(Run a shell command through VELK's guarded executor inside this automation's allowed working directory. On Linux this runs inside the local execution sandbox; if the sandbox is unavailable, the command fails closed. For long-running work (CI tails, builds, large test suites), pass an explicit timeoutMs up to 1800000 (30 min); the default is 300000 (5 min).)VELK";

// Names the search service, so a change of service must change this text as well.
inline constexpr const char* kWebSearch =
    R"VELK(Search the web using DuckDuckGo and return a list of results with titles, URLs, and snippets.)VELK";

inline constexpr const char* kWebFetch =
    R"VELK(Fetch a web page and return its content as markdown. Useful for reading documentation, articles, or any web content.)VELK";

}  // namespace velk::assistant::tools::texts
