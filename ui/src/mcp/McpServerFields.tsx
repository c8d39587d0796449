// The fields of the MCP server dialog: the name and transport, the command
// or the address with its headers and authentication, the OAuth settings,
// and whether the server is enabled. The dialog owns the state; this draws
// it.
import { Button } from '../components/Button';
import { Select } from '../components/Select';
import { Field, TextField } from '../components/TextField';
import { KeyValueRowsEditor } from './KeyValueRowsEditor';
import type { AuthType, McpForm, McpServer } from './mcpModel';

const NO_CORRECTION = { spellCheck: false, autoCorrect: 'off', autoCapitalize: 'off' } as const;

interface McpServerFieldsProps {
  form: McpForm;
  // Nothing can be changed while a save or a login is on its way.
  frozen: boolean;
  update(patch: Partial<McpForm>): void;
  // The server edited; null for a new one.
  server: McpServer | null;
  // A connected server may log in again.
  showReconnect: boolean;
  busy: boolean;
  onReconnect(): void;
}

export function McpServerFields({
  form,
  frozen,
  update,
  server,
  showReconnect,
  busy,
  onReconnect,
}: McpServerFieldsProps) {
  const http = form.transport === 'http';
  const oauth = http && form.authType === 'oauth';
  return (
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
            <McpOAuthFields
              form={form}
              frozen={frozen}
              update={update}
              server={server}
              showReconnect={showReconnect}
              busy={busy}
              onReconnect={onReconnect}
            />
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
  );
}

function McpOAuthFields({ form, frozen, update, server, showReconnect, busy, onReconnect }: McpServerFieldsProps) {
  const serverAuth = server?.auth?.type === 'oauth' ? server.auth : null;
  return (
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
      {showReconnect && (
        <Button size="sm" className="mcp-form__reconnect" disabled={busy} onClick={onReconnect}>
          Reconnect OAuth
        </Button>
      )}
    </section>
  );
}
