// One agent of a workspace, or a new one: what it is told, which skills, MCP
// servers and provider connections it uses, and what it may do on this
// machine.
import { useEffect, useMemo, useRef, useState } from 'react';

import { workspaceCreateAgent, workspaceDeleteAgent, workspaceGetAgent, workspaceUpdateAgent } from '../api/commands';
import { errorText } from '../api/core';
import { Button } from '../components/Button';
import { Select } from '../components/Select';
import { Field, TextField } from '../components/TextField';
import {
  addGrant,
  addUnique,
  type AgentDetail,
  agentFingerprint,
  type AgentFields,
  type AgentTemplate,
  checkAgentFields,
  defaultAgentExecution,
  type ExecutionConfig,
  executionToSend,
  type NamedRecord,
  type NetworkSetting,
  normalizeExecution,
  originLabel,
  type PartialExecution,
  type PathAccess,
  type ShellMode,
  type SkillRecord,
} from './agentModel';
import { type SectionProps, type SectionResult, useDirtyReport, useSectionHandle } from './sections';
import { SkillsPicker } from './SkillsPicker';
import { EntryInput, RemoveButton, RequiredTextField, SectionError, Switch } from './controls';

export interface SettingsDeps {
  mcpServers: NamedRecord[];
  skills: SkillRecord[];
  providerConnections: NamedRecord[];
  agentTemplates: AgentTemplate[];
  // Undefined while loading, null when the call failed.
  defaultExecution: PartialExecution | null | undefined;
}

interface AgentSettingsProps extends SectionProps {
  agentId: string | null;
  deps: SettingsDeps;
  onDeleted?(): void;
}

const EMPTY_FIELDS: AgentFields = {
  name: '',
  description: '',
  skillIds: [],
  mcpServerIds: [],
  connectionIds: [],
  grants: [],
  sessionBus: true,
  shellMode: 'off',
  allowed: [],
  blocked: defaultAgentExecution().shell.blockedCommandPrefixes,
  web: false,
  enabled: true,
};

function executionFields(execution: ExecutionConfig) {
  return {
    grants: execution.filesystem.extraPaths,
    sessionBus: execution.sandbox.sessionBus === 'allow',
    shellMode: execution.shell.mode,
    allowed: execution.shell.allowedCommandPrefixes,
    blocked: execution.shell.blockedCommandPrefixes,
    web: execution.web.enabled,
  };
}

function fieldsOf(agent: AgentDetail): AgentFields {
  return {
    name: agent.name ?? '',
    description: agent.description ?? '',
    skillIds: [...(agent.selectedSkillIds ?? [])],
    mcpServerIds: [...(agent.selectedMcpServerIds ?? [])],
    connectionIds: [...(agent.providerConnectionIds ?? [])],
    ...executionFields(normalizeExecution(agent.execution)),
    enabled: agent.enabled !== false,
  };
}

export function WorkspaceAgentSettings({
  workspaceId,
  agentId,
  deps,
  saving,
  onDirtyChange,
  register,
  onDeleted,
}: AgentSettingsProps) {
  const isNew = agentId === null;
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const [deleting, setDeleting] = useState(false);
  const [loaded, setLoaded] = useState<AgentDetail | null>(null);
  const [fields, setFields] = useState<AgentFields>(EMPTY_FIELDS);
  const [baseline, setBaseline] = useState<string | null>(null);
  const [connectionChoice, setConnectionChoice] = useState('');
  const [newPath, setNewPath] = useState('');
  const [newAccess, setNewAccess] = useState<PathAccess>('read_only');
  const [newAllowed, setNewAllowed] = useState('');
  const [newBlocked, setNewBlocked] = useState('');
  const [templateId, setTemplateId] = useState('');
  const lastLoadedId = useRef<string | null>(null);
  const shownId = useRef(agentId);
  shownId.current = agentId;
  // The agent a Save of this add-agent section created: a later Save edits
  // it rather than creating a second one.
  const createdId = useRef<string | null>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const take = (agent: AgentDetail) => {
    const next = fieldsOf(agent);
    setLoaded(agent);
    setFields(next);
    setConnectionChoice('');
    setNewPath('');
    setNewAccess('read_only');
    setNewAllowed('');
    setNewBlocked('');
    setTemplateId('');
    setBaseline(agentFingerprint(next));
  };

  useEffect(() => {
    if (agentId === null || agentId === lastLoadedId.current) return;
    const asked = agentId;
    setLoading(true);
    setError('');
    workspaceGetAgent(workspaceId, asked).then(
      (agent) => {
        if (!mounted.current || shownId.current !== asked) return;
        if (agent) {
          lastLoadedId.current = asked;
          take(agent as AgentDetail);
        }
        setLoading(false);
      },
      (failure: unknown) => {
        if (!mounted.current || shownId.current !== asked) return;
        setError(errorText(failure, 'Failed to load agent.'));
        setLoading(false);
      },
    );
  }, [workspaceId, agentId]);

  const defaultsKnown = deps.defaultExecution !== undefined;
  useEffect(() => {
    if (!isNew || !defaultsKnown || loaded) return;
    take({
      id: '',
      isDefault: false,
      name: '',
      description: '',
      selectedSkillIds: [],
      selectedMcpServerIds: [],
      providerConnectionIds: [],
      enabled: true,
      execution: deps.defaultExecution ?? defaultAgentExecution(),
    });
    setLoading(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [isNew, defaultsKnown, loaded]);

  const isMain = !isNew && loaded?.isDefault === true;
  const network: NetworkSetting = useMemo(() => normalizeExecution(loaded?.execution).sandbox.network, [loaded]);
  const fingerprint = agentFingerprint(fields);
  useDirtyReport(baseline !== null && fingerprint !== baseline, onDirtyChange);

  const check = (): SectionResult => {
    const problem = checkAgentFields(fields, isMain);
    setError(problem ?? '');
    return problem ? { ok: false, error: problem } : { ok: true };
  };

  useSectionHandle(register, check, async () => {
    const checked = check();
    if (!checked.ok) return checked;
    const sent = fingerprint;
    const common = {
      workspaceId,
      description: fields.description.trim(),
      selectedSkillIds: fields.skillIds,
      selectedMcpServerIds: fields.mcpServerIds,
      providerConnectionIds: fields.connectionIds,
      execution: executionToSend(fields, network),
    };
    try {
      const editId = isNew ? createdId.current : agentId;
      if (editId === null) {
        const created = (await workspaceCreateAgent({
          ...common,
          name: fields.name.trim(),
          enabled: fields.enabled,
        })) as AgentDetail | null;
        createdId.current = created?.id ?? null;
      } else {
        await workspaceUpdateAgent({
          ...common,
          agentId: editId,
          name: isMain ? loaded?.name || 'Manager' : fields.name.trim(),
          enabled: isMain ? true : fields.enabled,
        });
      }
      if (mounted.current) setBaseline(sent);
      return { ok: true };
    } catch (failure) {
      const message = errorText(failure, 'Failed to save agent.');
      if (mounted.current) setError(message);
      return { ok: false, error: message };
    }
  });

  const set = <K extends keyof AgentFields>(key: K, value: AgentFields[K]) =>
    setFields((was) => ({ ...was, [key]: value }));

  const applyTemplate = () => {
    const template = deps.agentTemplates.find((t) => t.id === templateId);
    if (!template) return;
    const execution = normalizeExecution(template.defaultExecution ?? deps.defaultExecution ?? defaultAgentExecution());
    setFields((was) => ({
      ...was,
      name: template.name,
      description: template.description ?? '',
      skillIds: [...(template.defaultSkillIds ?? [])],
      ...executionFields(execution),
    }));
  };

  const remove = async () => {
    const name = loaded?.name || fields.name || 'Agent';
    if (!agentId || !window.confirm(`Delete agent "${name}"? This cannot be undone.`)) return;
    setDeleting(true);
    setError('');
    try {
      await workspaceDeleteAgent(workspaceId, agentId);
      onDeleted?.();
    } catch (failure) {
      if (mounted.current) setError(errorText(failure, 'Failed to delete agent.'));
    } finally {
      if (mounted.current) setDeleting(false);
    }
  };

  if (loading) {
    return (
      <div className="settings-tab ws-settings-section">
        <p className="settings-loading">Loading…</p>
      </div>
    );
  }

  const locked = saving || deleting;
  const enabledConnections = deps.providerConnections.filter((c) => c.enabled !== false);
  const selectable = enabledConnections.filter((c) => !fields.connectionIds.includes(c.id));
  const choice = selectable.some((c) => c.id === connectionChoice) ? connectionChoice : (selectable[0]?.id ?? '');
  const connectionName = (id: string) => enabledConnections.find((c) => c.id === id)?.name ?? id;
  const heading = isNew ? 'Add agent' : isMain ? 'Main agent' : loaded?.name || 'Agent';
  const intro = isNew
    ? 'Sub-agents are invoked by the main agent via delegation.'
    : isMain
      ? "This workspace's main agent. It's always present and runs whenever you send a message or the schedule fires."
      : 'Sub-agent — invoked by the main agent via delegation.';
  const addPrefix = (list: 'allowed' | 'blocked', text: string) => {
    set(list, addUnique(fields[list], text));
    if (list === 'allowed') setNewAllowed('');
    else setNewBlocked('');
  };
  const addPath = () => {
    if (newPath.trim() === '') return;
    set('grants', addGrant(fields.grants, newPath, newAccess));
    setNewPath('');
  };

  return (
    <div className="settings-tab ws-settings-section">
      <header className="settings-tab__header">
        <h3>{heading}</h3>
        <p>{intro}</p>
      </header>

      {isNew && deps.agentTemplates.length > 0 && (
        <Field label="Start from template" htmlFor={`${workspaceId}-template`}>
          <div className="ws-inline">
            <Select
              id={`${workspaceId}-template`}
              value={templateId}
              disabled={locked}
              onChange={(event) => setTemplateId(event.target.value)}
            >
              <option value="">(no template)</option>
              {deps.agentTemplates.map((t) => (
                <option key={t.id} value={t.id}>
                  {t.name}
                </option>
              ))}
            </Select>
            <Button disabled={!templateId || saving} onClick={applyTemplate}>
              Apply
            </Button>
          </div>
        </Field>
      )}

      {!isMain && (
        <RequiredTextField label="Name" value={fields.name} disabled={locked} onChange={(text) => set('name', text)} />
      )}

      <TextField
        label="Description"
        hint="Markdown supported. Appended to the agent's system prompt at runtime."
        multiline
        className="ws-textarea"
        rows={5}
        placeholder={
          isMain
            ? 'Instructions for how the main agent behaves in this workspace…'
            : 'What this sub-agent does and when the main agent should delegate to it…'
        }
        value={fields.description}
        disabled={locked}
        onChange={(event) => set('description', event.target.value)}
      />

      <Field label="Skills">
        <SkillsPicker
          skills={deps.skills}
          selectedIds={fields.skillIds}
          disabled={locked}
          onChange={(ids) => set('skillIds', ids)}
        />
      </Field>

      <Field label="MCP servers">
        {deps.mcpServers.length === 0 ? (
          <p className="settings-hint">No MCP servers configured.</p>
        ) : (
          <ul className="ws-checklist">
            {deps.mcpServers.map((server) => (
              <li key={server.id}>
                <label className="settings-checkbox">
                  <input
                    type="checkbox"
                    checked={fields.mcpServerIds.includes(server.id)}
                    disabled={locked}
                    onChange={(event) =>
                      set(
                        'mcpServerIds',
                        event.target.checked
                          ? [...fields.mcpServerIds, server.id]
                          : fields.mcpServerIds.filter((id) => id !== server.id),
                      )
                    }
                  />
                  {server.name}
                </label>
              </li>
            ))}
          </ul>
        )}
      </Field>

      <Field
        label={
          <>
            Provider connections <span className="settings-required">*</span>
          </>
        }
      >
        {fields.connectionIds.length > 0 && (
          <ul className="ws-chips" aria-label="Selected provider connections">
            {fields.connectionIds.map((id) => (
              <li key={id} className="ws-chip is-static">
                {connectionName(id)}
                <RemoveButton
                  label={`Remove ${connectionName(id)}`}
                  disabled={locked}
                  onClick={() => set('connectionIds', fields.connectionIds.filter((entry) => entry !== id))}
                />
              </li>
            ))}
          </ul>
        )}
        {selectable.length > 0 && (
          <div className="ws-inline">
            <Select
              aria-label="Provider connection to add"
              value={choice}
              disabled={locked}
              onChange={(event) => setConnectionChoice(event.target.value)}
            >
              {selectable.map((c) => (
                <option key={c.id} value={c.id}>
                  {c.name}
                </option>
              ))}
            </Select>
            <Button
              disabled={!choice || saving}
              onClick={() => {
                if (choice && !fields.connectionIds.includes(choice)) set('connectionIds', [...fields.connectionIds, choice]);
              }}
            >
              Add
            </Button>
          </div>
        )}
      </Field>

      <div className="ws-subheading">
        <h4>Local capabilities</h4>
        <p className="settings-hint">
          What this agent can do on your machine. Every new agent ships with <code>$HOME</code> read-only — remove it
          below if you want this agent fully isolated.
        </p>
      </div>

      <Field label="Additional path grants">
        {fields.grants.length > 0 && (
          <ul className="ws-grants">
            {fields.grants.map((grant) => (
              <li key={grant.path} className="ws-grant">
                <code className="ws-grant__path">{grant.path}</code>
                <span className="ws-grant__access">{grant.access === 'read_write' ? 'RW' : 'RO'}</span>
                <span className="ws-grant__origin" title={grant.origin?.reason ?? undefined}>
                  {originLabel(grant.origin)}
                </span>
                <RemoveButton
                  label={`Remove grant for ${grant.path}`}
                  disabled={locked}
                  onClick={() => set('grants', fields.grants.filter((g) => g.path !== grant.path))}
                />
              </li>
            ))}
          </ul>
        )}
        <div className="ws-inline">
          <EntryInput
            label="Path to grant"
            placeholder="/home/user/project"
            value={newPath}
            disabled={locked}
            onChange={setNewPath}
            onEnter={addPath}
          />
          <Select
            aria-label="Access"
            compact
            value={newAccess}
            disabled={locked}
            onChange={(event) => setNewAccess(event.target.value as PathAccess)}
          >
            <option value="read_only">Read only</option>
            <option value="read_write">Read &amp; write</option>
          </Select>
          <Button disabled={newPath.trim() === '' || saving} onClick={addPath}>
            Add
          </Button>
        </div>
      </Field>

      <Field label="Shell access" htmlFor={`${workspaceId}-${agentId ?? 'new'}-shell`}>
        <Select
          id={`${workspaceId}-${agentId ?? 'new'}-shell`}
          value={fields.shellMode}
          disabled={locked}
          onChange={(event) => set('shellMode', event.target.value as ShellMode)}
        >
          <option value="off">Off</option>
          <option value="restricted">Restricted (allow/block lists)</option>
          <option value="full">Full</option>
        </Select>
      </Field>

      {fields.shellMode === 'restricted' && (
        <>
          <PrefixList
            label="Allowed command prefixes"
            placeholder="git status"
            empty="No allowed prefixes configured."
            items={fields.allowed}
            text={newAllowed}
            disabled={locked}
            onText={setNewAllowed}
            onAdd={() => addPrefix('allowed', newAllowed)}
            onRemove={(prefix) => set('allowed', fields.allowed.filter((p) => p !== prefix))}
          />
          <PrefixList
            label="Blocked command prefixes"
            placeholder="rm -rf"
            items={fields.blocked}
            text={newBlocked}
            disabled={locked}
            onText={setNewBlocked}
            onAdd={() => addPrefix('blocked', newBlocked)}
            onRemove={(prefix) => set('blocked', fields.blocked.filter((p) => p !== prefix))}
          />
        </>
      )}

      <Switch label="Web access (fetch, search)" checked={fields.web} disabled={locked} onChange={(on) => set('web', on)} />
      <Switch
        label="Allow session D-Bus (libsecret / keyring)"
        checked={fields.sessionBus}
        disabled={locked}
        onChange={(on) => set('sessionBus', on)}
      />
      {!isNew && !isMain && (
        <Switch label="Enabled" checked={fields.enabled} disabled={locked} onChange={(on) => set('enabled', on)} />
      )}

      <SectionError>{error}</SectionError>

      {!isNew && !isMain && loaded && (
        <div>
          <Button variant="danger" disabled={locked} onClick={() => void remove()}>
            {deleting ? 'Deleting…' : 'Delete agent'}
          </Button>
        </div>
      )}
    </div>
  );
}

interface PrefixListProps {
  label: string;
  placeholder: string;
  empty?: string;
  items: string[];
  text: string;
  disabled: boolean;
  onText(text: string): void;
  onAdd(): void;
  onRemove(prefix: string): void;
}

function PrefixList({ label, placeholder, empty, items, text, disabled, onText, onAdd, onRemove }: PrefixListProps) {
  return (
    <Field label={label}>
      {items.length === 0 ? (
        empty && <p className="settings-hint">{empty}</p>
      ) : (
        <ul className="ws-chips ws-chips--scroll" aria-label={label}>
          {items.map((prefix) => (
            <li key={prefix} className="ws-chip is-static">
              <code>{prefix}</code>
              <RemoveButton label={`Remove ${prefix}`} disabled={disabled} onClick={() => onRemove(prefix)} />
            </li>
          ))}
        </ul>
      )}
      <div className="ws-inline">
        <EntryInput
          label={`New ${label.toLowerCase().replace(/ prefixes$/, ' prefix')}`}
          placeholder={placeholder}
          value={text}
          disabled={disabled}
          onChange={onText}
          onEnter={onAdd}
        />
        <Button disabled={text.trim() === '' || disabled} onClick={onAdd}>
          Add
        </Button>
      </div>
    </Field>
  );
}
