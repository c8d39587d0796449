// The settings of one workspace: its identity, its schedule and its agents,
// each a section of its own behind one shared Save. A Save checks every
// section with unsaved changes before anything is sent, then sends them one
// after the other in the order they were first edited, and stops at the
// first that fails: what was sent before stays saved.
import { useCallback, useEffect, useRef, useState } from 'react';

import {
  agentTemplatesList,
  getMcpServers,
  providerConnectionList,
  skillsList,
  workspaceAgentDefaultExecution,
} from '../api/commands';
import type { WorkspaceSnapshot } from '../api/types';
import { Button } from '../components/Button';
import { Dialog } from '../components/Dialog';
import type { AgentTemplate, NamedRecord, PartialExecution, SkillRecord } from '../workspaceSettings/agentModel';
import type { SectionHandle } from '../workspaceSettings/sections';
import { type SettingsDeps, WorkspaceAgentSettings } from '../workspaceSettings/WorkspaceAgentSettings';
import { WorkspaceGeneralSettings } from '../workspaceSettings/WorkspaceGeneralSettings';
import { WorkspaceScheduleSettings } from '../workspaceSettings/WorkspaceScheduleSettings';
import '../settings/Settings.css';
import '../workspaceSettings/WorkspaceSettings.css';
import './dialogs.css';

export interface WorkspaceSettingsSelection {
  kind: 'general' | 'schedule' | 'agent' | 'new-agent';
  agentId?: string;
}

interface WorkspaceSettingsModalProps {
  isOpen: boolean;
  onClose(): void;
  workspaceId: string;
  snapshot?: WorkspaceSnapshot | null;
  initialSelection?: WorkspaceSettingsSelection;
  onChanged?(): unknown;
}

export const UNSAVED_CHANGES_QUESTION = 'You have unsaved changes. Close without saving?';

const GENERAL: WorkspaceSettingsSelection = { kind: 'general' };

export function sectionKey(selection: WorkspaceSettingsSelection): string {
  return selection.kind === 'agent' ? `agent:${selection.agentId ?? ''}` : selection.kind;
}

export function selectionOf(key: string): WorkspaceSettingsSelection {
  if (key.startsWith('agent:')) return { kind: 'agent', agentId: key.slice('agent:'.length) };
  return { kind: key as WorkspaceSettingsSelection['kind'] };
}

const EMPTY_DEPS: SettingsDeps = {
  mcpServers: [],
  skills: [],
  providerConnections: [],
  agentTemplates: [],
  defaultExecution: undefined,
};

interface RosterEntry {
  id: string;
  isDefault?: boolean;
  displayName?: string | null;
  agentName?: string | null;
}

const listOf = <T,>(result: PromiseSettledResult<unknown>): T[] =>
  result.status === 'fulfilled' && Array.isArray(result.value) ? (result.value as T[]) : [];

const failureText = (failure: unknown, fallback: string) =>
  typeof failure === 'string' ? failure : failure instanceof Error ? failure.message || fallback : fallback;

interface SectionCallbacks {
  dirty(value: boolean): void;
  register(handle: SectionHandle | null): void;
}

export function WorkspaceSettingsModal({
  isOpen,
  onClose,
  workspaceId,
  snapshot = null,
  initialSelection,
  onChanged,
}: WorkspaceSettingsModalProps) {
  const initial = initialSelection ?? GENERAL;
  const initialText = JSON.stringify(initial);
  const [selection, setSelection] = useState<WorkspaceSettingsSelection>(initial);
  const [mountedKeys, setMountedKeys] = useState<string[]>([sectionKey(initial)]);
  // Key and flag pairs in the order the sections first became dirty.
  const [dirty, setDirty] = useState<[string, boolean][]>([]);
  const [saving, setSaving] = useState(false);
  const [footerError, setFooterError] = useState<{ key: string; message: string } | null>(null);
  const [deps, setDeps] = useState<SettingsDeps>(EMPTY_DEPS);
  const [generation, setGeneration] = useState(0);
  const handles = useRef(new Map<string, SectionHandle>());
  const callbacks = useRef(new Map<string, SectionCallbacks>());
  const dirtyRef = useRef(dirty);
  dirtyRef.current = dirty;
  const savingRef = useRef(false);
  const latest = useRef({ onClose, onChanged });
  latest.current = { onClose, onChanged };

  // Each opening, and a new initial selection while open, starts afresh.
  const [seen, setSeen] = useState<{ isOpen: boolean; initial: string }>({ isOpen: false, initial: '' });
  if (seen.isOpen !== isOpen || (isOpen && seen.initial !== initialText)) {
    setSeen({ isOpen, initial: initialText });
    if (isOpen) {
      const first = JSON.parse(initialText) as WorkspaceSettingsSelection;
      setSelection(first);
      setMountedKeys([sectionKey(first)]);
      setDirty([]);
      setSaving(false);
      setFooterError(null);
      setGeneration((g) => g + 1);
      handles.current = new Map();
      callbacks.current = new Map();
      savingRef.current = false;
    }
  }

  useEffect(() => {
    if (!isOpen) return;
    let live = true;
    setDeps(EMPTY_DEPS);
    void Promise.allSettled([
      getMcpServers(),
      skillsList(),
      providerConnectionList(),
      agentTemplatesList(),
      workspaceAgentDefaultExecution(),
    ]).then(([mcp, skills, connections, templates, execution]) => {
      if (!live) return;
      setDeps({
        mcpServers: listOf<NamedRecord>(mcp),
        skills: listOf<SkillRecord>(skills),
        providerConnections: listOf<NamedRecord>(connections),
        agentTemplates: listOf<AgentTemplate>(templates),
        defaultExecution:
          execution.status === 'fulfilled' && execution.value ? (execution.value as PartialExecution) : null,
      });
    });
    return () => {
      live = false;
    };
  }, [isOpen]);

  const callbacksFor = (key: string): SectionCallbacks => {
    let found = callbacks.current.get(key);
    if (!found) {
      found = {
        dirty: (value: boolean) =>
          setDirty((was) => {
            const at = was.findIndex(([k]) => k === key);
            if (at < 0) return value ? [...was, [key, true]] : was;
            if (was[at][1] === value) return was;
            const next = [...was];
            next[at] = [key, value];
            return next;
          }),
        register: (handle: SectionHandle | null) => {
          if (handle) handles.current.set(key, handle);
          else handles.current.delete(key);
        },
      };
      callbacks.current.set(key, found);
    }
    return found;
  };

  const select = useCallback((next: WorkspaceSettingsSelection) => {
    const key = sectionKey(next);
    setSelection(next);
    setMountedKeys((was) => (was.includes(key) ? was : [...was, key]));
  }, []);

  const anyDirty = dirty.some(([, value]) => value);

  const save = async () => {
    if (savingRef.current) return;
    const keys = dirtyRef.current.filter(([, value]) => value).map(([key]) => key);
    if (keys.length === 0) return;
    setFooterError(null);
    for (const key of keys) {
      const result = handles.current.get(key)?.validate();
      if (result && !result.ok) {
        setFooterError({ key, message: result.error || 'Validation failed.' });
        select(selectionOf(key));
        return;
      }
    }
    savingRef.current = true;
    setSaving(true);
    for (const key of keys) {
      const handle = handles.current.get(key);
      if (!handle) continue;
      let result;
      try {
        result = await handle.submit();
      } catch (failure) {
        result = { ok: false, error: failureText(failure, 'Save failed.') };
      }
      if (!result.ok) {
        setFooterError({ key, message: result.error || 'Save failed.' });
        select(selectionOf(key));
        savingRef.current = false;
        setSaving(false);
        return;
      }
    }
    savingRef.current = false;
    setSaving(false);
    window.dispatchEvent(new Event('workspace-settings-changed'));
    try {
      await latest.current.onChanged?.();
    } catch {
      // the opener's refresh reports its own failures
    }
    latest.current.onClose();
  };

  const close = () => {
    if (savingRef.current) return;
    if (dirtyRef.current.some(([, value]) => value) && !window.confirm(UNSAVED_CHANGES_QUESTION)) return;
    latest.current.onClose();
  };

  const agentDeleted = (agentId: string) => {
    const key = `agent:${agentId}`;
    setDirty((was) => was.filter(([k]) => k !== key));
    setMountedKeys((was) => was.filter((k) => k !== key));
    handles.current.delete(key);
    callbacks.current.delete(key);
    select(GENERAL);
    window.dispatchEvent(new Event('workspace-settings-changed'));
    void Promise.resolve(latest.current.onChanged?.()).catch(() => {});
  };

  if (!isOpen) return null;

  const roster = ((snapshot?.assignedAgents ?? []) as RosterEntry[]).slice();
  const main = roster.filter((a) => a.isDefault === true);
  const agents = [...main, ...roster.filter((a) => a.isDefault !== true)];
  const selectedKey = sectionKey(selection);
  const isDirty = (key: string) => dirty.some(([k, value]) => k === key && value);

  const navItem = (key: string, label: string) => (
    <SettingsNavItem
      key={key}
      label={label}
      active={key === selectedKey}
      dirty={isDirty(key)}
      onSelect={() => select(selectionOf(key))}
    />
  );

  const section = (key: string) => {
    const calls = callbacksFor(key);
    const common = {
      workspaceId,
      snapshot,
      saving,
      onDirtyChange: calls.dirty,
      register: calls.register,
    };
    if (key === 'general') return <WorkspaceGeneralSettings {...common} />;
    if (key === 'schedule') return <WorkspaceScheduleSettings {...common} onSnapshotRefresh={onChanged} />;
    if (key === 'new-agent') return <WorkspaceAgentSettings {...common} agentId={null} deps={deps} />;
    const agentId = key.slice('agent:'.length);
    return (
      <WorkspaceAgentSettings {...common} agentId={agentId} deps={deps} onDeleted={() => agentDeleted(agentId)} />
    );
  };

  return (
    <Dialog
      open
      onClose={close}
      busy={saving}
      title={`${snapshot?.title || 'Workspace'} — Settings`}
      closeButton
      closeLabel="Close settings"
      className="settings-modal ws-settings-modal"
      backdropClassName="settings-backdrop"
      headerClassName="settings-modal__header"
      footer={
        <>
          <div className="ws-settings-footer__error" role="alert">
            {footerError?.message ?? ''}
          </div>
          <Button variant="primary" disabled={!anyDirty || saving} onClick={() => void save()}>
            {saving ? 'Saving…' : 'Save'}
          </Button>
        </>
      }
    >
      <div className="settings-modal__body" key={generation}>
        <nav className="settings-sidebar ws-settings-sidebar" aria-label="Settings sections">
          <div className="ws-settings-sidebar__group" role="group" aria-label="Workspace">
            <span className="ws-settings-sidebar__heading">Workspace</span>
            {navItem('general', 'General')}
            {navItem('schedule', 'Schedule')}
          </div>
          <div className="ws-settings-sidebar__group" role="group" aria-label="Agents">
            <span className="ws-settings-sidebar__heading">Agents</span>
            {agents.map((agent) =>
              navItem(
                `agent:${agent.id}`,
                agent.isDefault ? 'Main' : agent.displayName || agent.agentName || 'Untitled',
              ),
            )}
            {navItem('new-agent', '+ Add agent')}
          </div>
        </nav>
        <div className="settings-content">
          {mountedKeys.map((key) => (
            <div
              key={key}
              className="ws-settings-panel"
              data-section={key}
              hidden={key !== selectedKey}
              aria-hidden={key !== selectedKey || undefined}
            >
              {section(key)}
            </div>
          ))}
        </div>
      </div>
    </Dialog>
  );
}

interface SettingsNavItemProps {
  label: string;
  active: boolean;
  dirty: boolean;
  onSelect(): void;
}

function SettingsNavItem({ label, active, dirty, onSelect }: SettingsNavItemProps) {
  return (
    <button
      type="button"
      className={active ? 'settings-sidebar__tab is-active' : 'settings-sidebar__tab'}
      aria-current={active ? 'page' : undefined}
      onClick={onSelect}
    >
      <span className="settings-sidebar__label ws-settings-sidebar__label">{label}</span>
      {dirty && <span className="ws-dirty-dot" title="Unsaved changes" aria-label="Unsaved changes" />}
    </button>
  );
}
