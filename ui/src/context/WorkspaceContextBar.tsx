// The thin row at the top of the composer: the provider connection that
// answers the workspace's session and the MCP servers attached to it, each a
// badge that switches it on or off. Changes are written to the workspace at
// once; a failed MCP change is taken back.
import { memo, type ReactNode, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { Button, IconButton } from '../components/Button';
import { Dialog } from '../components/Dialog';
import { CloseIcon, GlyphIcon, LayersIcon, ListIcon, PlusIcon, WarningIcon } from '../components/icons';
import { Select } from '../components/Select';
import { type UnreachableMcpServer, useAssistantStore } from '../stores/assistantStore';
import {
  getMcpServers,
  providerConnectionList,
  workspaceGetSnapshot,
  workspaceSetProvider,
  workspaceUpdateSessionMcp,
} from '../api/commands';
import {
  addServer,
  type ConnectionRecord,
  connectionLabel,
  type ContextSnapshot,
  faviconUrl,
  initials,
  mcpRequest,
  type McpServerRecord,
  sessionChoices,
  toggled,
  without,
} from './contextModel';
import { openGlobalSettings } from './openGlobalSettings';
import './WorkspaceContextBar.css';

export interface ContextBadgeProps {
  label: string;
  value: string;
  variant?: 'disabled' | 'add' | 'unreachable';
  icon?: ReactNode;
  onClick?(): void;
  clickable?: boolean;
  title?: string;
}

export function ContextBadge({ label, value, variant, icon, onClick, clickable = false, title }: ContextBadgeProps) {
  const act = (event: React.SyntheticEvent) => {
    event.stopPropagation();
    onClick?.();
  };
  return (
    <span
      className={`context-badge${variant ? ` context-badge--${variant}` : ''}${clickable ? ' is-clickable' : ''}`}
      title={title ?? `${label}: ${value}`}
      role={clickable ? 'button' : undefined}
      tabIndex={clickable ? 0 : undefined}
      onClick={clickable ? act : undefined}
      onKeyDown={
        clickable
          ? (event) => {
              if (event.key === 'Enter' || event.key === ' ') {
                event.preventDefault();
                act(event);
              }
            }
          : undefined
      }
    >
      <span className="context-badge__icon" aria-hidden="true">
        {icon ?? <ListIcon size={12} />}
      </span>
      <span className="context-badge__value">{value}</span>
    </span>
  );
}

export function McpServerAvatar({ server, disabled = false }: { server: McpServerRecord; disabled?: boolean }) {
  const [broken, setBroken] = useState(false);
  const icon = faviconUrl(server);
  if (icon && !broken) {
    return (
      <img
        className={disabled ? 'mcp-avatar is-disabled' : 'mcp-avatar'}
        src={icon}
        alt=""
        onError={() => setBroken(true)}
      />
    );
  }
  return <span className={disabled ? 'mcp-avatar mcp-avatar--initials is-disabled' : 'mcp-avatar mcp-avatar--initials'}>{initials(server)}</span>;
}

export function ProviderSetupBadge() {
  return (
    <button
      type="button"
      className="context-badge context-badge--setup"
      title="No AI provider is configured yet — click to add one"
      onClick={(event) => {
        event.stopPropagation();
        openGlobalSettings({ tab: 'provider', providerAction: 'new' });
      }}
    >
      <WarningIcon size={13} /> Configure a provider first
    </button>
  );
}

export interface McpServerSelectorProps {
  servers: McpServerRecord[];
  attachedIds: string[];
  disabledIds: string[];
  onAdd(id: string): Promise<void> | void;
  onRemove(id: string): Promise<void> | void;
  onClose(): void;
}

const TRANSPORT_LABELS: Record<string, string> = { http: 'HTTP', stdio: 'STDIO' };

export function McpServerSelector({ servers, attachedIds, disabledIds, onAdd, onRemove, onClose }: McpServerSelectorProps) {
  const [busy, setBusy] = useState<Record<string, boolean>>({});
  const run = async (id: string, action: () => Promise<void> | void) => {
    setBusy((b) => ({ ...b, [id]: true }));
    try {
      await action();
    } finally {
      setBusy((b) => ({ ...b, [id]: false }));
    }
  };
  return (
    <Dialog open onClose={onClose} label="MCP Servers" className="mcp-selector">
      <div className="mcp-selector__header">
        <div>
          <h3>MCP Servers</h3>
          <p>Add MCP servers to this tab. Click an attached MCP badge in the context bar to toggle it on or off.</p>
        </div>
        <IconButton
          size="sm"
          label="Close MCP server selector"
          tooltip="Close"
          icon={<CloseIcon size={15} />}
          className="mcp-selector__close"
          onClick={onClose}
        />
      </div>
      <div className="mcp-selector__body">
        {servers.length === 0 ? (
          <p className="mcp-selector__empty">No enabled MCP servers are configured in Settings.</p>
        ) : (
          servers.map((server) => {
            const attached = attachedIds.includes(server.id);
            const off = disabledIds.includes(server.id);
            return (
              <div key={server.id} className={attached ? 'mcp-selector__row is-attached' : 'mcp-selector__row'}>
                <McpServerAvatar server={server} disabled={off} />
                <div className="mcp-selector__info">
                  <div className="mcp-selector__name">
                    {server.name}
                    {attached && <span className={off ? 'mcp-pill is-off' : 'mcp-pill'}>{off ? 'Disabled' : 'Active'}</span>}
                  </div>
                  <div className="mcp-selector__transport">{TRANSPORT_LABELS[server.transport?.type ?? ''] ?? 'MCP'}</div>
                </div>
                <Button
                  size="sm"
                  disabled={busy[server.id]}
                  onClick={() => void run(server.id, () => (attached ? onRemove(server.id) : onAdd(server.id)))}
                >
                  {attached ? 'Remove' : 'Add'}
                </Button>
              </div>
            );
          })
        )}
      </div>
      <div className="mcp-selector__footer">
        <span>Attached servers stay on the tab until you remove them here.</span>
        <Button size="sm" onClick={onClose}>
          Close
        </Button>
      </div>
    </Dialog>
  );
}

function useRowFades(row: React.RefObject<HTMLDivElement | null>, content: unknown) {
  const [fades, setFades] = useState({ left: false, right: false });
  const measure = useCallback(() => {
    const el = row.current;
    if (!el) return;
    const left = el.scrollLeft > 1;
    const right = el.scrollWidth - el.clientWidth - el.scrollLeft > 1;
    setFades((f) => (f.left === left && f.right === right ? f : { left, right }));
  }, [row]);
  useLayoutEffect(measure, [measure, content]);
  useEffect(() => {
    const el = row.current;
    if (!el || typeof ResizeObserver !== 'function') return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [measure, row]);
  // Wheel turns without a sideways part scroll the row sideways.
  useEffect(() => {
    const el = row.current;
    if (!el) return;
    const onWheel = (event: WheelEvent) => {
      if (event.deltaX !== 0 || el.scrollWidth <= el.clientWidth) return;
      event.preventDefault();
      el.scrollLeft += event.deltaY;
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    return () => el.removeEventListener('wheel', onWheel);
  }, [row]);
  return { fades, measure };
}

const NO_SERVERS: UnreachableMcpServer[] = [];

export const WorkspaceContextBar = memo(function WorkspaceContextBar({ workspaceId }: { workspaceId: string }) {
  const unreachableList = useAssistantStore((state) => {
    const sessionId = state.activeSessionByTab[`workspace:${workspaceId}`];
    return (sessionId ? state.sessions[sessionId]?.unreachableMcpServers : undefined) ?? NO_SERVERS;
  });
  const unreachable = useMemo(() => new Set(unreachableList.map((s) => s.id)), [unreachableList]);
  const [selectorOpen, setSelectorOpen] = useState(false);
  const [servers, setServers] = useState<McpServerRecord[]>([]);
  const [connections, setConnections] = useState<ConnectionRecord[]>([]);
  const [connectionsLoaded, setConnectionsLoaded] = useState(false);
  const [attachedIds, setAttachedIds] = useState<string[]>([]);
  const [disabledIds, setDisabledIds] = useState<string[]>([]);
  const [connectionId, setConnectionId] = useState('');
  const lists = useRef({ attached: attachedIds, disabled: disabledIds });
  lists.current = { attached: attachedIds, disabled: disabledIds };
  const row = useRef<HTMLDivElement>(null);

  // The session's choices.
  useEffect(() => {
    let live = true;
    const load = () => {
      workspaceGetSnapshot(workspaceId, { includeSessionPayload: false, includeFiles: false }).then(
        (snapshot) => {
          if (!live || !snapshot) return;
          const choices = sessionChoices(snapshot as ContextSnapshot);
          setAttachedIds(choices.attached);
          setDisabledIds(choices.disabled);
          setConnectionId(choices.connectionId);
        },
        () => {},
      );
    };
    load();
    window.addEventListener('workspace-settings-changed', load);
    return () => {
      live = false;
      window.removeEventListener('workspace-settings-changed', load);
    };
  }, [workspaceId]);

  // The configured servers and connections.
  useEffect(() => {
    let live = true;
    const load = async () => {
      // A server list that cannot be read hides the MCP badges, not the
      // connections: the bar must not ask for a provider the user has.
      const [serverList, connectionList] = await Promise.all([
        getMcpServers().catch(() => []),
        providerConnectionList().catch(() => []),
      ]);
      if (!live) return;
      setServers((serverList ?? []) as McpServerRecord[]);
      setConnections((connectionList ?? []) as ConnectionRecord[]);
      setConnectionsLoaded(true);
    };
    void load();
    window.addEventListener('mcp-servers-changed', load);
    window.addEventListener('assistant-provider-connections-changed', load);
    return () => {
      live = false;
      window.removeEventListener('mcp-servers-changed', load);
      window.removeEventListener('assistant-provider-connections-changed', load);
    };
  }, []);

  const persist = useCallback(
    async (attached: string[], disabled: string[]) => {
      const previous = lists.current;
      setAttachedIds(attached);
      setDisabledIds(disabled);
      lists.current = { attached, disabled };
      const request = mcpRequest(attached, disabled);
      try {
        await workspaceUpdateSessionMcp(workspaceId, request.mcpServerIds, request.disabledMcpServerIds);
      } catch (failure) {
        console.error('[WorkspaceContextBar] Failed to persist MCP change:', failure);
        if (lists.current.attached === attached) setAttachedIds(previous.attached);
        if (lists.current.disabled === disabled) setDisabledIds(previous.disabled);
        lists.current = {
          attached: lists.current.attached === attached ? previous.attached : lists.current.attached,
          disabled: lists.current.disabled === disabled ? previous.disabled : lists.current.disabled,
        };
      }
    },
    [workspaceId],
  );

  const onAdd = useCallback((id: string) => persist(addServer(lists.current.attached, id), lists.current.disabled), [persist]);
  const onRemove = useCallback(
    (id: string) => persist(without(lists.current.attached, id), without(lists.current.disabled, id)),
    [persist],
  );
  const onToggle = (id: string) => void persist(lists.current.attached, toggled(lists.current.disabled, id));
  const closeSelector = useCallback(() => setSelectorOpen(false), []);

  const chooseConnection = (id: string) => {
    setConnectionId(id);
    workspaceSetProvider(workspaceId, id).catch((failure) =>
      console.error('[WorkspaceContextBar] Failed to set provider:', failure),
    );
  };

  const enabledServers = servers.filter((s) => s.enabled === true);
  const attachedServers = attachedIds
    .map((id) => servers.find((s) => s.id === id))
    .filter((s): s is McpServerRecord => !!s);
  const enabledConnections = connections.filter((c) => c.enabled === true);
  const showPicker = enabledConnections.length > 0;
  const showSetup = connectionsLoaded && enabledConnections.length === 0;
  const showAdd = enabledServers.length > 0;
  const { fades, measure } = useRowFades(row, `${attachedServers.length}:${showPicker}:${showSetup}:${showAdd}`);

  if (attachedServers.length === 0 && !showAdd && !showPicker && !showSetup) return null;

  return (
    <div className={`context-bar${fades.left ? ' fade-left' : ''}${fades.right ? ' fade-right' : ''}`}>
      <div className="context-bar__row" ref={row} onScroll={measure}>
        {showPicker && (
          <label className="context-picker" onClick={(event) => event.stopPropagation()}>
            <LayersIcon size={13} className="context-picker__icon" />
            <Select
              compact
              wrapperClassName="context-picker__select"
              aria-label="Provider connection"
              value={connectionId}
              onChange={(event) => chooseConnection(event.target.value)}
            >
              {enabledConnections.map((c) => (
                <option key={c.id} value={c.id}>
                  {connectionLabel(c)}
                </option>
              ))}
            </Select>
          </label>
        )}
        {showSetup && <ProviderSetupBadge />}
        {attachedServers.map((server) => {
          const off = disabledIds.includes(server.id);
          const name = server.name ?? server.id;
          const lost = !off && unreachable.has(server.id);
          return (
            <ContextBadge
              key={server.id}
              label={name}
              value={name}
              variant={off ? 'disabled' : lost ? 'unreachable' : undefined}
              icon={<McpServerAvatar server={server} disabled={off} />}
              clickable
              onClick={() => onToggle(server.id)}
              title={
                lost
                  ? `${name} could not be reached; its tools were not offered. Click to disable`
                  : `${name}: click to ${off ? 'enable' : 'disable'}`
              }
            />
          );
        })}
        {showAdd && (
          <ContextBadge label="Add MCP" value="Add MCP" variant="add" icon={<GlyphIcon glyph="+" icon={<PlusIcon size={12} />} />} clickable onClick={() => setSelectorOpen(true)} />
        )}
      </div>
      {selectorOpen && (
        <McpServerSelector
          servers={enabledServers}
          attachedIds={attachedIds}
          disabledIds={disabledIds}
          onAdd={onAdd}
          onRemove={onRemove}
          onClose={closeSelector}
        />
      )}
    </div>
  );
});
