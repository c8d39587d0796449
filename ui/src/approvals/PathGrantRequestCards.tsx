// The requests of this workspace's agents for paths outside their grants:
// one card each, where the user may narrow the path, lower the access, and
// grant for the run, grant for good, or deny.
import { listPendingPathGrantRequests, submitPathGrantDecision } from '../api/commands';
import { Button } from '../components/Button';
import { ApprovalCard } from './ApprovalCard';
import {
  accessLabel,
  isAccessUpgrade,
  isBroadPath,
  isCredentialPath,
  isPathInvalid,
  type PathAccess,
  pathGrantDecision,
} from './approvalModel';
import { type PendingRequestKind, usePendingRequests, useRequestChoices } from './usePendingRequests';

export interface PathGrantRequestView {
  requestId: string;
  workspaceId: string | null;
  agentId?: string | null;
  agentName?: string | null;
  requestedPath: string;
  requestedAccess: PathAccess;
  reason?: string | null;
}

interface PathChoice {
  path: string;
  access: PathAccess;
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null;

const PATH_GRANTS: PendingRequestKind<PathGrantRequestView> = {
  list: listPendingPathGrantRequests,
  submit: (requestId, { decision }) => submitPathGrantDecision(requestId, decision),
  requestEvent: 'path-grants://request',
  resolvedEvent: 'path-grants://resolved',
  accepts: (p): p is PathGrantRequestView =>
    isRecord(p) &&
    typeof p.requestId === 'string' &&
    p.requestId !== '' &&
    typeof p.requestedPath === 'string' &&
    typeof p.requestedAccess === 'string',
};

const initialChoice = (r: PathGrantRequestView): PathChoice => ({ path: r.requestedPath, access: r.requestedAccess });

const BROAD_WARNING =
  "⚠ This is a very broad path. It exposes the user's entire account or system to the agent. Consider narrowing to a specific subdirectory.";
const CREDENTIAL_WARNING =
  '⚠ This path typically holds credentials or secrets (e.g. SSH keys, cloud tokens). With network enabled, anything readable here can be exfiltrated by tools the agent runs. Grant carefully.';

export function PathGrantRequestCards({ workspaceId }: { workspaceId: string | null | undefined }) {
  const stack = usePendingRequests(PATH_GRANTS, workspaceId);
  const [choiceOf, setChoice] = useRequestChoices(stack.requests, initialChoice);
  if (stack.requests.length === 0) return null;
  const busy = stack.submittingId !== null;

  return (
    <div className="approval-stack" aria-live="polite" ref={stack.stackRef}>
      {stack.requests.map((request) => {
        const choice = choiceOf(request);
        const submitting = stack.submittingId === request.requestId;
        const invalid = isPathInvalid(choice.path, request.requestedPath);
        const upgrade = isAccessUpgrade(request.requestedAccess, choice.access);
        const canGrant = !invalid && !upgrade && !submitting;
        const broad = isBroadPath(choice.path);
        const credential = !broad && isCredentialPath(choice.path);
        const send = (kind: 'allowOnce' | 'allowAlways' | 'deny') => {
          if (busy) return;
          stack.submit(request.requestId, { decision: pathGrantDecision(kind, choice.path, choice.access) });
        };
        const fieldId = `path-grant-${request.requestId}`;
        const readOnlyOnly = request.requestedAccess === 'read_only';
        return (
          <ApprovalCard
            key={request.requestId}
            aria-label="Path grant requested"
            tag="Path access requested"
            subtitle={
              request.agentName
                ? `Agent "${request.agentName}" wants to extend its filesystem grants:`
                : 'An agent wants to extend its filesystem grants:'
            }
            collapsed={stack.collapsed.has(request.requestId)}
            onToggle={() => stack.toggleCollapsed(request.requestId)}
            noun="request"
            summary={<code className="approval-card__line">{choice.path}</code>}
          >
            <div className="approval-reason">
              <span className="approval-label">Reason from agent:</span>{' '}
              <span className={request.reason ? undefined : 'approval-muted'}>{request.reason || '(no reason given)'}</span>
            </div>
            <div className="approval-field">
              <label htmlFor={fieldId}>Path (you can narrow to a more specific subpath, but not widen)</label>
              <input
                id={fieldId}
                className="approval-input approval-input--mono"
                value={choice.path}
                spellCheck={false}
                autoComplete="off"
                autoCorrect="off"
                autoCapitalize="off"
                aria-invalid={invalid}
                aria-describedby={invalid && choice.path.trim() !== '' ? `${fieldId}-error` : undefined}
                disabled={submitting}
                onChange={(e) => {
                  const path = e.target.value;
                  setChoice(request.requestId, (c) => ({ ...c, path }));
                }}
              />
              {invalid && choice.path.trim() !== '' && (
                <p className="approval-field__error" id={`${fieldId}-error`}>
                  Path must be the requested path or a descendant of it. Requested: <code>{request.requestedPath}</code>
                </p>
              )}
            </div>
            <fieldset className="approval-access" disabled={submitting}>
              <legend className="approval-label">Access:</legend>
              {(['read_only', 'read_write'] as const).map((access) => {
                const locked = access === 'read_write' && readOnlyOnly;
                return (
                  <label
                    key={access}
                    className={locked ? 'approval-radio is-disabled' : 'approval-radio'}
                    title={locked ? "The agent asked for read-only; you can't upgrade it here." : undefined}
                  >
                    <input
                      type="radio"
                      name={`${fieldId}-access`}
                      value={access}
                      checked={choice.access === access}
                      disabled={locked}
                      onChange={() => setChoice(request.requestId, (c) => ({ ...c, access }))}
                    />
                    {accessLabel(access)}
                  </label>
                );
              })}
              <span className="approval-muted">
                Agent requested: <strong>{accessLabel(request.requestedAccess)}</strong>
              </span>
            </fieldset>
            {broad && (
              <p className="approval-warning approval-warning--critical" role="note">
                {BROAD_WARNING}
              </p>
            )}
            {credential && (
              <p className="approval-warning" role="note">
                {CREDENTIAL_WARNING}
              </p>
            )}
            <div className="approval-actions">
              <Button
                size="sm"
                variant="primary"
                title="Grant for the rest of this run only. Vanishes when the run ends."
                disabled={!canGrant}
                onClick={() => send('allowOnce')}
              >
                Allow once
              </Button>
              <Button
                size="sm"
                title="Add to this agent's permanent grant list. Survives across runs."
                disabled={!canGrant}
                onClick={() => send('allowAlways')}
              >
                Always allow (this agent)
              </Button>
              <Button size="sm" variant="danger" disabled={submitting} onClick={() => send('deny')}>
                Deny
              </Button>
            </div>
            {stack.error && !busy && (
              <p className="approval-error" role="alert">
                {stack.error}
              </p>
            )}
          </ApprovalCard>
        );
      })}
    </div>
  );
}
