// The add, edit and connect dialog of an MCP server. An OAuth server is
// saved by its login: the form starts it, the browser authorises, and
// "Finish Connection" lets the backend complete it and store the server.
// While a login is pending the fields are frozen, so that what the login
// stores is what the user sees.
import { openExternalUrl } from '../api/plugins';
import { Button } from '../components/Button';
import { SettingsSubDialog } from '../settings/SettingsSubDialog';
import { McpServerFields } from './McpServerFields';
import { type McpServerFormProps, useMcpServerForm } from './useMcpServerForm';

export function McpServerFormModal(props: McpServerFormProps) {
  const { isOpen, server, catalogEntry } = props;
  const dialog = useMcpServerForm(props);
  const { pending, busy, error, advanced, close } = dialog;

  if (!isOpen) return null;

  const showFields = !dialog.quickConnect || advanced;
  const title = server ? 'Edit MCP Server' : catalogEntry ? `Connect ${catalogEntry.displayName}` : 'Add MCP Server';

  return (
    <SettingsSubDialog title={title} label={title} busy={busy} className="mcp-form" onClose={close}>
      <form className="mcp-form__body" onSubmit={dialog.submit} noValidate>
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
              <Button size="sm" disabled={busy} onClick={dialog.cancelPending}>
                Cancel Login
              </Button>
            </div>
          </div>
        )}
        {dialog.quickConnect && !pending && (
          <div className="mcp-form__quick">
            <p>
              VELK will open your browser to authorize access using OAuth. No extra setup is required — adjust the
              connection details only if this provider needs custom scopes or a pre-registered client.
            </p>
            <Button size="sm" aria-expanded={advanced} onClick={() => dialog.setAdvanced((open) => !open)}>
              {advanced ? 'Hide advanced settings' : 'Advanced settings'}
            </Button>
          </div>
        )}

        {showFields && (
          <McpServerFields
            form={dialog.form}
            frozen={dialog.frozen}
            update={dialog.update}
            server={server}
            showReconnect={dialog.connected && !pending}
            busy={busy}
            onReconnect={() => void dialog.startLogin()}
          />
        )}

        <div className="mcp-form__footer">
          <Button disabled={busy} onClick={close}>
            Cancel
          </Button>
          <Button type="submit" variant="primary" disabled={busy}>
            {dialog.submitLabel}
          </Button>
        </div>
      </form>
    </SettingsSubDialog>
  );
}
