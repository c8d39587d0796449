// Rows of keys and values, each plain or secret: an MCP server's environment
// variables or headers. A stored secret is never shown, only its last
// characters in the placeholder.
import { Button, IconButton } from '../components/Button';
import { Field } from '../components/TextField';
import type { KeyValueRow } from './mcpModel';

interface KeyValueRowsEditorProps {
  label: string;
  addLabel: string;
  rows: KeyValueRow[];
  onChange(rows: KeyValueRow[]): void;
  disabled?: boolean;
}

const valuePlaceholder = (row: KeyValueRow) => {
  if (!row.secret || !row.hasSecret) return 'value';
  return row.hint ? `••••${row.hint} — enter to replace` : 'stored — enter to replace';
};

const NO_CORRECTION = { spellCheck: false, autoCorrect: 'off', autoCapitalize: 'off', autoComplete: 'off' } as const;

export function KeyValueRowsEditor({ label, addLabel, rows, onChange, disabled = false }: KeyValueRowsEditorProps) {
  const change = (index: number, patch: Partial<KeyValueRow>) =>
    onChange(rows.map((row, at) => (at === index ? { ...row, ...patch } : row)));

  return (
    <Field label={label} className="kv-editor" role="group" aria-label={label}>
      {rows.map((row, index) => (
        <div className="kv-editor__row" key={index}>
          <input
            className="settings-input settings-input--mono"
            aria-label={`${label} key`}
            placeholder="KEY"
            value={row.key}
            disabled={disabled}
            {...NO_CORRECTION}
            onChange={(event) => change(index, { key: event.target.value })}
          />
          <input
            className="settings-input settings-input--mono"
            aria-label={`${label} value`}
            type={row.secret ? 'password' : 'text'}
            placeholder={valuePlaceholder(row)}
            value={row.value}
            disabled={disabled}
            {...NO_CORRECTION}
            onChange={(event) => change(index, { value: event.target.value })}
          />
          <label className="kv-editor__secret" title="Store this value in the OS keyring">
            <input
              type="checkbox"
              checked={row.secret}
              disabled={disabled}
              onChange={(event) => change(index, { secret: event.target.checked })}
            />
            secret
          </label>
          <IconButton
            label={`Remove ${row.key || 'entry'}`}
            tooltip="Remove"
            icon={<span aria-hidden="true">×</span>}
            size="sm"
            disabled={disabled}
            onClick={() => onChange(rows.filter((_, at) => at !== index))}
          />
        </div>
      ))}
      <Button
        size="sm"
        className="kv-editor__add"
        disabled={disabled}
        onClick={() => onChange([...rows, { key: '', value: '', secret: false, hasSecret: false, hint: null }])}
      >
        + {addLabel}
      </Button>
      <p className="settings-hint">Secret values are stored in your OS keyring, never in config.json.</p>
    </Field>
  );
}
