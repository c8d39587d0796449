// An agent's tool calls as compact rows, each expandable into its output and
// its input. Long lists show their last four calls until expanded.
import { memo, useMemo, useState } from 'react';

import { useCommandWaits } from '../approvals/waitingCommands';
import {
  CheckIcon,
  ChevronDownIcon,
  ChevronRightIcon,
  CogIcon,
  CrossIcon,
  GlyphIcon,
  HourglassIcon,
} from '../components/icons';
import { Tabs } from '../components/Tabs';
import { MarkdownContent } from '../markdown/MarkdownContent';
import { useMcpServerName } from './mcpServerNames';
import {
  asLooseObject,
  asObject,
  bashOutput,
  describeToolCall,
  fenced,
  genericOutput,
  inputText,
  languageForPath,
  summarizeToolResult,
  type ToolStatus,
  type ToolUseView,
  waitsForUser,
} from './toolCallModel';

export const VISIBLE_CALLS = 4;

interface ToolCallRowProps {
  toolName: string;
  offeredName?: string;
  params: unknown;
  status: ToolStatus;
  result?: unknown;
  error?: string | null;
}

function AskUserOutput({ params, result }: { params: unknown; result: unknown }) {
  const p = asLooseObject(params) ?? {};
  const r = asLooseObject(result) ?? {};
  const multi = p.multiSelect === true;
  const options = Array.isArray(p.options) ? (p.options as { label?: unknown; description?: unknown }[]) : [];
  const picked = Array.isArray(r.selectedOptionIndexes)
    ? (r.selectedOptionIndexes as unknown[]).filter((n): n is number => typeof n === 'number')
    : typeof r.selectedOptionIndex === 'number'
      ? [r.selectedOptionIndex]
      : [];
  const answer = typeof r.answer === 'string' ? r.answer : '';
  return (
    <div className="tool-ask">
      {typeof p.question === 'string' && <div className="tool-ask__question">{p.question}</div>}
      {typeof p.context === 'string' && p.context && <MarkdownContent content={p.context} />}
      {options.length > 0 && (
        <ul className="tool-ask__options">
          {options.map((option, index) => {
            const on = picked.includes(index);
            const bullet = multi ? (on ? '☑' : '☐') : on ? '●' : '○';
            return (
              <li key={index} className={on ? 'is-selected' : undefined}>
                <span className="tool-ask__bullet">{bullet}</span> {String(option?.label ?? '')}
                {typeof option?.description === 'string' && option.description && (
                  <span className="tool-ask__description"> — {option.description}</span>
                )}
              </li>
            );
          })}
        </ul>
      )}
      {answer && (
        <>
          <div className="tool-ask__answer-label">Answer</div>
          <MarkdownContent content={answer} />
        </>
      )}
    </div>
  );
}

function GenericOutputView({ result }: { result: unknown }) {
  const output = genericOutput(result);
  switch (output.kind) {
    case 'none':
      return null;
    case 'markdown':
      return <MarkdownContent content={output.text} />;
    case 'json':
      return <MarkdownContent content={fenced(output.text, 'json')} />;
    default:
      return <div className="tool-output__text">{output.text}</div>;
  }
}

function Output({ toolName, params, status, result, error }: ToolCallRowProps) {
  const hasResult = result !== undefined && result !== null;
  if (waitsForUser(toolName, status) && !hasResult && !error) {
    return <div className="tool-output__pending">Waiting for your answer or approval…</div>;
  }
  if (status === 'running' && !hasResult && !error) return <div className="tool-output__pending">Executing…</div>;
  if (toolName === 'bash_exec') {
    const command = asObject(params)?.command;
    return (
      <div className="tool-output__bash">
        {typeof command === 'string' && command !== '' && <div className="tool-output__command">$ {command}</div>}
        <pre className={error ? 'tool-output__terminal is-error' : 'tool-output__terminal'}>{bashOutput(result, error)}</pre>
      </div>
    );
  }
  if (toolName === 'ask_user') return <AskUserOutput params={params} result={result} />;
  if (error) return <pre className="tool-output__error">{error}</pre>;
  if (toolName === 'fs_read' || toolName === 'fs_write') {
    const r = asLooseObject(result) ?? {};
    const p = asLooseObject(params) ?? {};
    const path = typeof r.path === 'string' ? r.path : typeof p.path === 'string' ? p.path : '';
    const content = typeof r.content === 'string' ? r.content : typeof p.content === 'string' ? p.content : '';
    if (content) return <MarkdownContent content={fenced(content, languageForPath(path))} />;
  }
  return <GenericOutputView result={result} />;
}

export const ToolCallRow = memo(function ToolCallRow(props: ToolCallRowProps) {
  const { toolName, params, status, result, error } = props;
  const [expanded, setExpanded] = useState(false);
  const [tab, setTab] = useState<'output' | 'input'>('output');
  const { verb, argument } = useMemo(() => describeToolCall(toolName, params), [toolName, params]);
  const server = useMcpServerName(props.offeredName ?? '');
  const summary = useMemo(() => summarizeToolResult(toolName, result, error, status), [toolName, result, error, status]);
  const input = useMemo(() => inputText(params, status === 'failed'), [params, status]);
  const failed = status === 'failed' || !!error;
  const shellCommand = toolName === 'bash_exec' && status === 'running' ? asObject(params)?.command : undefined;
  const awaitsApproval = useCommandWaits(typeof shellCommand === 'string' ? shellCommand : null);
  const waiting = !failed && (waitsForUser(toolName, status) || awaitsApproval);
  const running = status === 'running' && !waiting;
  const icon = failed ? (
    <GlyphIcon glyph="✗" icon={<CrossIcon size={13} />} />
  ) : waiting ? (
    <GlyphIcon glyph="⏳" icon={<HourglassIcon size={13} />} />
  ) : running ? (
    <GlyphIcon glyph="⚙" icon={<CogIcon size={13} />} />
  ) : (
    <GlyphIcon glyph="✓" icon={<CheckIcon size={13} />} />
  );
  const hasOutput = (result !== undefined && result !== null) || !!error || running || waiting;
  const shownTab = tab === 'input' && input !== null ? 'input' : hasOutput ? 'output' : input !== null ? 'input' : 'output';

  return (
    <div
      className={`tool-call${failed ? ' is-failed' : ''}${running ? ' is-running' : ''}${waiting ? ' is-waiting' : ''}${expanded ? ' is-expanded' : ''}`}
    >
      <button
        type="button"
        className="tool-call__row"
        aria-expanded={expanded}
        aria-label={[server ? `${verb} on ${server}` : verb, argument, waiting ? 'waiting for you…' : running ? 'running…' : summary?.text].filter(Boolean).join(', ')}
        onClick={() => setExpanded((v) => !v)}
      >
        <span className="tool-call__icon">{icon}</span>
        <span className="tool-call__verb">{verb}</span>
        {server && <span className="tool-call__server">{server}</span>}
        {argument && <span className="tool-call__argument">{argument}</span>}
        <span className="tool-call__right">
          {waiting ? (
            <span className="tool-call__summary is-waiting">waiting for you…</span>
          ) : running ? (
            <span className="tool-call__summary">running…</span>
          ) : (
            summary && <span className={`tool-call__summary${summary.tone === 'error' ? ' is-error' : ''}`}>{summary.text}</span>
          )}
          <GlyphIcon className="tool-call__chevron" glyph="▾" icon={<ChevronDownIcon size={13} />} />
        </span>
      </button>
      {expanded && (
        <div className="tool-call__details">
          <Tabs<'output' | 'input'>
            className="tool-call__tabs"
            label="Tool call details"
            value={shownTab}
            onChange={setTab}
            items={[
              ...(hasOutput ? [{ id: 'output' as const, label: 'Output' }] : []),
              ...(input !== null ? [{ id: 'input' as const, label: 'Input' }] : []),
            ]}
          />
          <div className="tool-call__panel" role="tabpanel">
            {shownTab === 'input' && input !== null ? (
              <MarkdownContent content={fenced(input, 'json')} />
            ) : (
              <Output {...props} />
            )}
          </div>
        </div>
      )}
    </div>
  );
});

export const ToolCallList = memo(function ToolCallList({ toolUses }: { toolUses: ToolUseView[] }) {
  const [showAll, setShowAll] = useState(false);
  if (toolUses.length === 0) return null;
  const hidden = toolUses.length > VISIBLE_CALLS ? toolUses.length - VISIBLE_CALLS : 0;
  const shown = showAll || hidden === 0 ? toolUses : toolUses.slice(hidden);
  return (
    <div className="tool-call-list">
      {hidden > 0 && (
        <button type="button" className="tool-call-list__toggle" aria-expanded={showAll} onClick={() => setShowAll((v) => !v)}>
          <GlyphIcon className="tool-call-list__chevron" glyph="▸" icon={<ChevronRightIcon size={12} />} />
          {showAll ? 'Hide earlier calls' : `Show ${hidden} earlier ${hidden === 1 ? 'call' : 'calls'}`}
        </button>
      )}
      {shown.map((use) => (
        <ToolCallRow
          key={use.toolCallId}
          toolName={use.toolName}
          offeredName={use.offeredName}
          params={use.params ?? use.arguments}
          status={use.status}
          result={use.result}
          error={use.error}
        />
      ))}
    </div>
  );
});
