// The add, edit and connect dialog of an MCP server. An OAuth server is
// saved by its login: the form starts it, the browser authorises, and
// "Finish Connection" lets the backend complete it and store the server.
// While a login is pending the fields are frozen, so that what the login
// stores is what the user sees.
import { type FormEvent, useEffect, useRef, useState } from 'react';

import { cancelMcpOauthLogin, finishMcpOauthLogin, startMcpOauthLogin } from '../api/commands';
import { errorText } from '../api/core';
import { openExternalUrl } from '../api/plugins';
import { Button } from '../components/Button';
import { Select } from '../components/Select';
import { Field, TextField } from '../components/TextField';
import { SettingsSubDialog } from '../settings/SettingsSubDialog';
import { KeyValueRowsEditor } from './KeyValueRowsEditor';
import {
  type AuthType,
  buildRequest,
  fillForm,
  isOAuthConnected,
  type McpCatalogEntry,
  type McpForm,
  type McpOAuthStart,
  type McpRequest,
  type McpServer,
  oauthStartRequest,
} from './mcpModel';

interface McpServerFormModalProps {
  isOpen: boolean;
  onClose(): void;
  onSubmit(request: McpRequest): Promise<McpServer>;
  onServerSaved(server: McpServer): void;
  server: McpServer | null;
  catalogEntry: McpCatalogEntry | null;
}

const NO_CORRECTION = { spellCheck: false, autoCorrect: 'off', autoCapitalize: 'off' } as const;

// A cancel that fails leaves nothing for the user to do: it is only logged.
function cancelLogin(login: McpOAuthStart) {
  cancelMcpOauthLogin(login.loginId).catch((failure: unknown) =>
    console.warn('Cancelling the MCP OAuth login failed:', errorText(failure, String(failure))),
  );
}

export function McpServerFormModal({
  isOpen,
  onClose,
  onSubmit,
  onServerSaved,
  server,
  catalogEntry,
}: McpServerFormModalProps) {
  const [form, setForm] = useState<McpForm>(() => fillForm(server, catalogEntry));
  const [pending, setPending] = useState<McpOAuthStart | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [advanced, setAdvanced] = useState(false);
  // The form is filled afresh whenever it opens or is given another server
  // or entry.
  const [seen, setSeen] = useState({ isOpen, server, catalogEntry });
  if (seen.isOpen !== isOpen || seen.server !== server || seen.catalogEntry !== catalogEntry) {
    setSeen({ isOpen, server, catalogEntry });
    if (isOpen) {
      setForm(fillForm(server, catalogEntry));
      setPending(null);
      setAdvanced(false);
      setError('');
    }
  }

  const live = useRef(true);
  const pendingRef = useRef<McpOAuthStart | null>(null);
  pendingRef.current = pending;
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      // A login left pending when the whole tab goes away is abandoned too.
      if (pendingRef.current) cancelLogin(pendingRef.current);
    };
  }, []);

  if (!isOpen) return null;

  const update = (patch: Partial<McpForm>) => setForm((f) => ({ ...f, ...patch }));
  const http = form.transport === 'http';
  const oauth = http && form.authType === 'oauth';
  const connected = isOAuthConnected(server);
  const quickConnect = Boolean(catalogEntry) && !server && oauth;
  const showFields = !quickConnect || advanced;
  const frozen = busy || pending !== null;

  const close = () => {
    if (busy) return;
    if (pending) {
      cancelLogin(pending);
      setPending(null);
    }
    onClose();
  };

  const cancelPending = () => {
    if (!pending) return;
    cancelLogin(pending);
    setPending(null);
  };

  const save = async () => {
    const built = buildRequest(form);
    if ('error' in built) return setError(built.error);
    setBusy(true);
    setError('');
    try {
      await onSubmit(built.request);
      if (!live.current) return;
      setForm((f) => ({ ...f, token: '', clientSecret: '' }));
      onClose();
    } catch (failure) {
      if (live.current) setError(errorText(failure, 'Failed to save MCP server'));
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const startLogin = async () => {
    const built = buildRequest(form);
    if ('error' in built) return setError(built.error);
    if (!http) return;
    setBusy(true);
    setError('');
    try {
      const login = await startMcpOauthLogin(oauthStartRequest(form, server?.id ?? null));
      const started = login as McpOAuthStart;
      if (!live.current) {
        cancelLogin(started);
        return;
      }
      setPending(started);
      void openExternalUrl(started.authorizationUrl);
    } catch (failure) {
      if (live.current) setError(errorText(failure, 'Failed to start MCP OAuth login'));
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const finishLogin = async () => {
    if (!pending) return;
    setBusy(true);
    setError('');
    try {
      const saved = (await finishMcpOauthLogin(pending.loginId)) as McpServer;
      if (!live.current) return;
      setPending(null);
      setForm((f) => ({ ...f, token: '', clientSecret: '' }));
      onServerSaved(saved);
      onClose();
    } catch (failure) {
      if (!live.current) return;
      // The backend has taken the login either way: the user starts anew.
      setPending(null);
      setError(errorText(failure, 'Failed to finish MCP OAuth login'));
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    if (oauth) {
      if (pending) return void finishLogin();
      if (server && connected) return void save();
      return void startLogin();
    }
    return void save();
  };

  const title = server ? 'Edit MCP Server' : catalogEntry ? `Connect ${catalogEntry.displayName}` : 'Add MCP Server';
  const submitLabel = busy
    ? pending
      ? 'Finishing...'
      : 'Saving...'
    : pending
      ? 'Finish Connection'
      : oauth && !connected
        ? 'Connect with OAuth'
        : server
          ? 'Save Changes'
          : 'Create Server';
  const serverAuth = server?.auth?.type === 'oauth' ? server.auth : null;

  return (
    <SettingsSubDialog title={title} label={title} busy={busy} className="mcp-form" onClose={close}>
      <form className="mcp-form__body" onSubmit={submit} noValidate>
        {error && (
          <div className="banner banner--error" role="alert">
            {error}
          </div>
        )}
        {catalogEntry && (
          <div className="mcp-form__entry">
            <span className="mcp-category">{catalogEntry.category}</span>
            <strong>{catalogEntry.displayName}</strong>
            <p>{catalogEntry.description}</p>
            {catalogEntry.notes && <p className="settings-hint">{catalogEntry.notes}</p>}
          </div>
        )}
        {pending && (
          <div className="mcp-form__pending" role="status">
            <strong>OAuth Login Started</strong>
            <p>Complete the browser authorization, then finish the connection here.</p>
            <div className="mcp-form__pending-actions">
              <Button size="sm" disabled={busy} onClick={() => void openExternalUrl(pending.authorizationUrl)}>
                Open Browser
              </Button>
              <Button size="sm" disabled={busy} onClick={cancelPending}>
                Cancel Login
              </Button>
            </div>
          </div>
        )}
        {quickConnect && !pending && (
          <div className="mcp-form__quick">
            <p>
              VELK will open your browser to authorize access using OAuth. No extra setup is required — adjust the
              connection details only if this provider needs custom scopes or a pre-registered client.
            </p>
            <Button size="sm" aria-expanded={advanced} onClick={() => setAdvanced((open) => !open)}>
              {advanced ? 'Hide advanced settings' : 'Advanced settings'}
            </Button>
          </div>
        )}

        {showFields && (
          <>
            <TextField
              label="Name"
              placeholder="e.g., Filesystem Tools"
              value={form.name}
              disabled={frozen}
              onChange={(event) => update({ name: event.target.value })}
            />
            <Field label="Transport" labelId="mcp-form-transport">
              <Select
                wrapperClassName="settings-select"
                aria-labelledby="mcp-form-transport"
                value={form.transport}
                disabled={frozen}
                onChange={(event) => {
                  const transport = event.target.value as McpForm['transport'];
                  update(transport === 'stdio' ? { transport, authType: 'none' } : { transport });
                }}
              >
                <option value="stdio">Stdio</option>
                <option value="http">HTTP</option>
              </Select>
            </Field>

            {!http ? (
              <>
                <TextField
                  label="Command"
                  mono
                  placeholder="npx"
                  value={form.command}
                  disabled={frozen}
                  {...NO_CORRECTION}
                  onChange={(event) => update({ command: event.target.value })}
                />
                <TextField
                  label="Arguments"
                  hint="One argument per line."
                  multiline
                  className="settings-textarea"
                  mono
                  rows={4}
                  aria-label="Arguments"
                  placeholder={'@modelcontextprotocol/server-filesystem\n/path/to/allowed/files'}
                  value={form.args}
                  disabled={frozen}
                  {...NO_CORRECTION}
                  onChange={(event) => update({ args: event.target.value })}
                />
                <KeyValueRowsEditor
                  label="Environment variables"
                  addLabel="Add variable"
                  rows={form.envRows}
                  disabled={frozen}
                  onChange={(envRows) => update({ envRows })}
                />
              </>
            ) : (
              <>
                <TextField
                  label="URL"
                  mono
                  placeholder="https://example.com/mcp"
                  value={form.url}
                  disabled={frozen}
                  {...NO_CORRECTION}
                  onChange={(event) => update({ url: event.target.value })}
                />
                <KeyValueRowsEditor
                  label="Custom headers"
                  addLabel="Add header"
                  rows={form.headerRows}
                  disabled={frozen}
                  onChange={(headerRows) => update({ headerRows })}
                />
                <Field label="Authentication" labelId="mcp-form-auth">
                  <Select
                    wrapperClassName="settings-select"
                    aria-labelledby="mcp-form-auth"
                    value={form.authType}
                    disabled={frozen}
                    onChange={(event) => update({ authType: event.target.value as AuthType })}
                  >
                    <option value="none">None</option>
                    <option value="bearer_token">Bearer Token</option>
                    <option value="oauth">OAuth</option>
                  </Select>
                </Field>
                {form.authType === 'bearer_token' && (
                  <TextField
                    label="Bearer Token"
                    hint={
                      form.tokenStored
                        ? 'A token is already stored securely. Enter a new value only to rotate it.'
                        : 'The token is stored securely in your OS keyring and is never written to config.json.'
                    }
                    type="password"
                    autoComplete="off"
                    placeholder={server ? 'Leave blank to keep current token' : 'Paste bearer token'}
                    value={form.token}
                    disabled={frozen}
                    {...NO_CORRECTION}
                    onChange={(event) => update({ token: event.target.value })}
                  />
                )}
                {oauth && (
                  <section className="mcp-form__oauth" aria-label="OAuth">
                    <h4>OAuth</h4>
                    {serverAuth && (
                      <p className={serverAuth.connected ? 'mcp-status is-on' : 'mcp-status is-warning'}>
                        {serverAuth.connected ? 'Connected' : 'Reconnect required'}
                      </p>
                    )}
                    <TextField
                      label="Scopes"
                      hint="Separate scopes with spaces, commas, or new lines."
                      multiline
                      className="settings-textarea"
                      mono
                      rows={3}
                      placeholder="Leave blank to use server defaults"
                      value={form.scopes}
                      disabled={frozen}
                      {...NO_CORRECTION}
                      onChange={(event) => update({ scopes: event.target.value })}
                    />
                    <div className="mcp-form__client">
                      <TextField
                        label="Client ID"
                        mono
                        placeholder={serverAuth?.client_id_configured ? 'Configured' : 'Dynamic registration'}
                        value={form.clientId}
                        disabled={frozen}
                        {...NO_CORRECTION}
                        onChange={(event) => update({ clientId: event.target.value })}
                      />
                      <TextField
                        label="Client Secret"
                        type="password"
                        autoComplete="off"
                        placeholder={serverAuth?.client_secret_configured ? 'Stored' : 'Optional'}
                        value={form.clientSecret}
                        disabled={frozen}
                        {...NO_CORRECTION}
                        onChange={(event) => update({ clientSecret: event.target.value })}
                      />
                    </div>
                    <TextField
                      label="Client Metadata URL"
                      mono
                      placeholder="Use VELK default metadata"
                      value={form.clientMetadataUrl}
                      disabled={frozen || form.clientId.trim() !== ''}
                      {...NO_CORRECTION}
                      onChange={(event) => update({ clientMetadataUrl: event.target.value })}
                    />
                    {connected && !pending && (
                      <Button size="sm" className="mcp-form__reconnect" disabled={busy} onClick={() => void startLogin()}>
                        Reconnect OAuth
                      </Button>
                    )}
                  </section>
                )}
              </>
            )}

            <label className="settings-checkbox">
              <input
                type="checkbox"
                checked={form.enabled}
                disabled={frozen}
                onChange={(event) => update({ enabled: event.target.checked })}
              />
              Enabled
            </label>
            <p className="settings-hint mcp-form__enabled-hint">
              Disabled servers stay in config but are hidden from agent selection and future tool discovery.
            </p>
          </>
        )}

        <div className="mcp-form__footer">
          <Button disabled={busy} onClick={close}>
            Cancel
          </Button>
          <Button type="submit" variant="primary" disabled={busy}>
            {submitLabel}
          </Button>
        </div>
      </form>
    </SettingsSubDialog>
  );
}
