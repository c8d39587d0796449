// How a tool call reads in the transcript: its display name, a verb and an
// argument for the one-line row, a short summary of its result, and the
// texts of its Input and Output tabs. Parameters and results may arrive as
// objects or as JSON text; malformed JSON is never an error, only text.

export type ToolStatus = 'pending' | 'running' | 'completed' | 'failed';

export interface ToolUseView {
  toolCallId: string;
  toolName: string;
  // The name the model called, an MCP tool's server prefix in it.
  offeredName?: string;
  arguments: unknown;
  status: ToolStatus;
  params?: unknown;
  result?: unknown;
  error?: string | null;
}

export interface ToolSummary {
  text: string;
  tone: 'neutral' | 'error';
}

type Obj = Record<string, unknown>;

const isObject = (value: unknown): value is Obj =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// An object, or a text that is plainly one (braces around it).
export function asObject(value: unknown): Obj | null {
  if (isObject(value)) return value;
  if (typeof value === 'string') {
    const trimmed = value.trim();
    if (trimmed.startsWith('{') && trimmed.endsWith('}')) {
      const parsed = parseJson(trimmed);
      if (isObject(parsed)) return parsed;
    }
  }
  return null;
}

// An object, or any text that parses to one.
export function asLooseObject(value: unknown): Obj | null {
  if (isObject(value)) return value;
  if (typeof value === 'string') {
    const parsed = parseJson(value);
    if (isObject(parsed)) return parsed;
  }
  return null;
}

export function shortToolName(name: string): string {
  if (name.startsWith('mcp__')) {
    const pieces = name.split('__').filter((p) => p !== '');
    return pieces.length >= 2 ? pieces[pieces.length - 1] : name;
  }
  const dotted = /^mcp\.([^.]+)\.(.+)$/.exec(name);
  if (dotted) return dotted[2];
  return name;
}

export function singleLine(value: unknown): string {
  if (value === undefined || value === null) return '';
  const text = typeof value === 'string' ? value : typeof value === 'object' ? JSON.stringify(value) : String(value);
  return text.replace(/\s+/g, ' ').trim();
}

const VERBS: Record<string, [string, string]> = {
  fs_read: ['Read', 'path'],
  fs_write: ['Write', 'path'],
  fs_list: ['List', 'path'],
  fs_glob: ['Glob', 'pattern'],
  fs_request_grant: ['Request access', 'path'],
  bash_exec: ['Bash', 'command'],
  web_search: ['Search', 'query'],
  web_fetch: ['Fetch', 'url'],
  ask_user: ['Ask', 'question'],
};

export function describeToolCall(name: string, params: unknown): { verb: string; argument: string | null } {
  const object = asObject(params);
  const known = VERBS[name];
  if (known) {
    const argument = singleLine(object?.[known[1]]);
    return { verb: known[0], argument: argument || null };
  }
  let argument: string | null = null;
  for (const value of Object.values(object ?? {})) {
    if (typeof value !== 'string' && typeof value !== 'number' && typeof value !== 'boolean') continue;
    const line = singleLine(value);
    if (line) {
      argument = line;
      break;
    }
  }
  return { verb: name || 'tool', argument };
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;
const lengthOf = (value: unknown) => (Array.isArray(value) ? value.length : 0);

export function summarizeToolResult(
  name: string,
  result: unknown,
  error: string | null | undefined,
  status: ToolStatus,
): ToolSummary | null {
  if (name === 'bash_exec') {
    const code = asObject(result)?.exitCode;
    if (typeof code === 'number') return { text: `exit ${code}`, tone: code === 0 ? 'neutral' : 'error' };
    if (error) return { text: 'error', tone: 'error' };
    return null;
  }
  if (error || status === 'failed') return { text: 'error', tone: 'error' };
  if (status === 'running') return null;
  const object = name === 'fs_read' || name === 'fs_write' || name === 'ask_user' ? asLooseObject(result) : asObject(result);
  const neutral = (text: string): ToolSummary => ({ text, tone: 'neutral' });
  switch (name) {
    case 'fs_read': {
      const content = object?.content;
      if (typeof content !== 'string' || content === '') return null;
      const lines = content.replace(/\n$/, '').split('\n').length;
      return lines === 0 ? null : neutral(plural(lines, 'line', 'lines'));
    }
    case 'fs_write':
      return neutral('written');
    case 'fs_list':
      return neutral(plural(lengthOf(object?.entries), 'entry', 'entries'));
    case 'fs_glob':
      return neutral(plural(lengthOf(object?.matches), 'match', 'matches'));
    case 'web_search':
      return neutral(plural(lengthOf(object?.results), 'result', 'results'));
    case 'web_fetch':
      return neutral('fetched');
    case 'ask_user':
      return typeof object?.answer === 'string' ? neutral('answered') : null;
    default:
      return null;
  }
}

export function prettyJson(value: unknown): string {
  return JSON.stringify(value, null, 2) ?? String(value);
}

// The Input tab's text, or null when there is none to show.
export function inputText(params: unknown, failed: boolean): string | null {
  if (params === undefined || params === null) return null;
  let value: unknown = params;
  if (typeof params === 'string') {
    const parsed = parseJson(params);
    if (parsed === undefined) return params === '' && !failed ? null : params;
    value = parsed;
  }
  const empty = isObject(value) && Object.keys(value).length === 0;
  if (empty && !failed) return null;
  return prettyJson(value);
}

function textItems(list: unknown[]): string[] {
  return list
    .filter((item): item is Obj => isObject(item) && item.type === 'text' && typeof item.text === 'string')
    .map((item) => item.text as string);
}

// The readable text of a result, or null.
export function resultText(result: unknown): string | null {
  if (typeof result === 'string') return result;
  if (Array.isArray(result)) {
    const texts = textItems(result);
    return texts.length > 0 ? texts.join('\n\n') : null;
  }
  if (isObject(result)) {
    if (Array.isArray(result.content)) {
      const texts = textItems(result.content);
      if (texts.length > 0) return texts.join('\n\n');
    }
    if (typeof result.text === 'string' && result.text.trim() !== '') return result.text;
  }
  return null;
}

export type GenericOutput = { kind: 'none' } | { kind: 'markdown'; text: string } | { kind: 'json'; text: string } | { kind: 'text'; text: string };

export function genericOutput(result: unknown): GenericOutput {
  if (result === undefined || result === null) return { kind: 'none' };
  if (typeof result === 'string') {
    const trimmed = result.trim();
    const bracketed =
      (trimmed.startsWith('{') && trimmed.endsWith('}')) || (trimmed.startsWith('[') && trimmed.endsWith(']'));
    if (bracketed) {
      const parsed = parseJson(trimmed);
      if (parsed !== undefined) return { kind: 'json', text: prettyJson(parsed) };
    }
    return { kind: 'markdown', text: result };
  }
  if (typeof result === 'object') {
    const text = resultText(result);
    if (text !== null) return { kind: 'markdown', text };
    return { kind: 'json', text: prettyJson(result) };
  }
  return { kind: 'text', text: String(result) };
}

// The terminal block of a shell call.
export function bashOutput(result: unknown, error: string | null | undefined): string {
  if (error) return error;
  const object = asObject(result);
  if (object) {
    const streams = [object.stdout, object.stderr]
      .filter((s): s is string => typeof s === 'string')
      .map((s) => s.replace(/\s+$/, ''))
      .filter((s) => s !== '');
    return streams.length > 0 ? streams.join('\n') : '(no output)';
  }
  const text = resultText(result);
  if (text !== null) return text;
  if (result !== undefined && result !== null) return prettyJson(result);
  return '';
}

const LANGUAGES: Record<string, string> = {
  ts: 'ts', tsx: 'tsx', js: 'js', mjs: 'js', cjs: 'js', jsx: 'jsx', json: 'json', md: 'markdown', markdown: 'markdown',
  py: 'python', rs: 'rust', go: 'go', rb: 'ruby', java: 'java', c: 'c', h: 'c', cpp: 'cpp', cc: 'cpp', hpp: 'cpp',
  cs: 'csharp', sh: 'bash', bash: 'bash', zsh: 'bash', yaml: 'yaml', yml: 'yaml', toml: 'toml', css: 'css',
  scss: 'scss', html: 'html', xml: 'xml', sql: 'sql',
};

export function languageForPath(path: string): string {
  const cut = path.split(/[?#]/, 1)[0];
  const dot = cut.lastIndexOf('.');
  if (dot < 0 || dot === cut.length - 1) return '';
  return LANGUAGES[cut.slice(dot + 1).toLowerCase()] ?? '';
}

// A fence long enough that the content cannot close it.
export function fenced(content: string, language: string): string {
  const longest = Math.max(2, ...(content.match(/`+/g) ?? []).map((run) => run.length));
  const fence = '`'.repeat(longest + 1);
  return `${fence}${language}\n${content.replace(/\n$/, '')}\n${fence}`;
}

// A call that waits for the user: one recorded but not started, which waits
// for the approval of what it would do, and an open question to the user.
export function waitsForUser(toolName: string, status: ToolStatus): boolean {
  return status === 'pending' || (status === 'running' && toolName === 'ask_user');
}
