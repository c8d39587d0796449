// The shell commands of this workspace's agents that wait for the user: one
// card each, a decision per part of the command, sent back as soon as every
// part has one.
import { useEffect, useState } from 'react';

import { listPendingPermissionRequests, submitPermissionDecision } from '../api/commands';
import { Button } from '../components/Button';
import { ApprovalCard } from './ApprovalCard';
import {
  allowAllDecisions,
  completeDecisions,
  denyAllDecisions,
  initialSegmentChoice,
  type PermissionSegment,
  type SegmentChoice,
  type SegmentChoiceKind,
  type SegmentDecision,
} from './approvalModel';
import { type PendingRequestKind, usePendingRequests, useRequestChoices } from './usePendingRequests';
import { setWaitingCommands } from './waitingCommands';

export interface PermissionRequestView {
  requestId: string;
  workspaceId: string | null;
  agentId?: string | null;
  agentName?: string | null;
  command?: string | null;
  segments: PermissionSegment[];
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null;

const PERMISSIONS: PendingRequestKind<PermissionRequestView> = {
  list: listPendingPermissionRequests,
  submit: (requestId, { decisions }) => submitPermissionDecision(requestId, decisions),
  requestEvent: 'permissions://request',
  resolvedEvent: 'permissions://resolved',
  accepts: (p): p is PermissionRequestView =>
    isRecord(p) && typeof p.requestId === 'string' && p.requestId !== '' && Array.isArray(p.segments),
};

const initialChoices = (r: PermissionRequestView): SegmentChoice[] => r.segments.map(initialSegmentChoice);

const SEGMENT_BUTTONS: { kind: SegmentChoiceKind; label: string; title?: string; variant: 'primary' | 'secondary' | 'danger' }[] = [
  { kind: 'allowOnce', label: 'Allow once', variant: 'primary' },
  {
    kind: 'allowAlways',
    label: 'Always allow (this agent)',
    title: 'Save the prefix to .velk/permissions.json for this agent',
    variant: 'secondary',
  },
  {
    kind: 'denyAlways',
    label: 'Always deny (this agent)',
    title: 'Block the prefix in .velk/permissions.json for this agent',
    variant: 'secondary',
  },
  { kind: 'denyOnce', label: 'Deny once', variant: 'danger' },
];

export function PermissionRequestCards({ workspaceId }: { workspaceId: string | null | undefined }) {
  const stack = usePendingRequests(PERMISSIONS, workspaceId);
  const [choicesOf, setChoices] = useRequestChoices(stack.requests, initialChoices);
  const [owner] = useState(() => Symbol('permission cards'));
  useEffect(() => {
    setWaitingCommands(owner, stack.requests.map((r) => (r.command ?? r.segments.map((s) => s.text).join(' ')).trim()));
  }, [owner, stack.requests]);
  useEffect(() => () => setWaitingCommands(owner, null), [owner]);
  if (stack.requests.length === 0) return null;
  const busy = stack.submittingId !== null;

  const send = (request: PermissionRequestView, decisions: SegmentDecision[]) =>
    stack.submit(request.requestId, { decisions });

  const choose = (request: PermissionRequestView, index: number, kind: SegmentChoiceKind) => {
    if (busy) return;
    const next = setChoices(request.requestId, (choices) => choices.map((c, i) => (i === index ? { ...c, decision: kind } : c)));
    const decisions = next && completeDecisions(request.segments, next);
    if (decisions) send(request, decisions);
  };

  const setPrefix = (request: PermissionRequestView, index: number, prefix: string) =>
    setChoices(request.requestId, (choices) => choices.map((c, i) => (i === index ? { ...c, prefix } : c)));

  return (
    <div className="approval-stack" aria-live="polite" ref={stack.stackRef}>
      {stack.requests.map((request) => {
        const choices = choicesOf(request);
        const submitting = stack.submittingId === request.requestId;
        const many = request.segments.length > 1;
        const command = request.command ?? request.segments.map((s) => s.text).join(' ');
        return (
          <ApprovalCard
            key={request.requestId}
            aria-label="Permission requested"
            tag="Permission requested"
            subtitle={request.agentName ? `Agent "${request.agentName}" wants to run:` : 'An agent wants to run:'}
            collapsed={stack.collapsed.has(request.requestId)}
            onToggle={() => stack.toggleCollapsed(request.requestId)}
            noun="request"
            summary={<code className="approval-card__line">{command}</code>}
          >
            <pre className="approval-command">{command}</pre>
            <p className="approval-label">
              {many
                ? `${request.segments.length} parts need a decision (submits as soon as every part is decided):`
                : 'Choose how to handle this command:'}
            </p>
            <ol className="approval-segments">
              {request.segments.map((segment, index) => {
                const choice = choices[index];
                return (
                  <li key={index} className="approval-segment">
                    {many && (
                      <div className="approval-segment__text">
                        <code>{segment.text}</code>
                        {segment.kind === 'opaque' && (
                          <span
                            className="approval-tag approval-tag--opaque"
                            title="Contains substitution, executor, redirect, or control-flow — review carefully before allowing."
                          >
                            opaque
                          </span>
                        )}
                      </div>
                    )}
                    {segment.suggestedPrefix !== null && segment.suggestedPrefix !== undefined && (
                      <label className="approval-field approval-field--inline">
                        <span>Save as prefix:</span>
                        <input
                          className="approval-input approval-input--mono"
                          value={choice?.prefix ?? ''}
                          spellCheck={false}
                          autoComplete="off"
                          autoCorrect="off"
                          autoCapitalize="off"
                          disabled={submitting}
                          onChange={(e) => setPrefix(request, index, e.target.value)}
                        />
                      </label>
                    )}
                    <div className="approval-actions">
                      {SEGMENT_BUTTONS.filter((b) => b.kind !== 'allowAlways' || segment.suggestedPrefix).map((b) => (
                        <Button
                          key={b.kind}
                          size="sm"
                          variant={b.variant}
                          title={b.title}
                          aria-pressed={choice?.decision === b.kind}
                          className={choice?.decision === b.kind ? 'is-selected' : undefined}
                          disabled={submitting}
                          onClick={() => choose(request, index, b.kind)}
                        >
                          {b.label}
                        </Button>
                      ))}
                    </div>
                  </li>
                );
              })}
            </ol>
            {stack.error && !busy && (
              <p className="approval-error" role="alert">
                {stack.error}
              </p>
            )}
            {many && (
              <div className="approval-actions approval-actions--footer">
                <Button
                  size="sm"
                  variant="primary"
                  title="Persist every persistable prefix and run. Segments without a stable prefix fall back to allow-once."
                  disabled={submitting}
                  onClick={() => !busy && send(request, allowAllDecisions(request.segments, choices))}
                >
                  Allow all (always)
                </Button>
                <Button
                  size="sm"
                  variant="danger"
                  title="Deny every part of this pipeline in one click"
                  disabled={submitting}
                  onClick={() => !busy && send(request, denyAllDecisions(request.segments))}
                >
                  Deny entire command
                </Button>
              </div>
            )}
          </ApprovalCard>
        );
      })}
    </div>
  );
}
