// The form of one provider connection, new or edited: its name, the key
// where the provider needs one, the model (typed, or picked from the
// catalogue, the CLI or a probe of the endpoint) and the endpoint or CLI
// binary. The tab owns the state; this draws it.
import type { FormEvent } from 'react';

import { openExternalUrl } from '../api/plugins';
import type { ProviderCatalogEntry, ProviderModel } from '../api/types';
import { Button } from '../components/Button';
import { Select } from '../components/Select';
import { Field, TextField } from '../components/TextField';
import { SettingsSubDialog } from '../settings/SettingsSubDialog';
import { ProviderLogo } from './ProviderLogo';
import { CLI_BINARY, DEFAULT_BASE_URL, MODEL_PLACEHOLDER, modelLabel, OPENAI_DEFAULT_BASE_URL } from './providerModel';

export interface ProviderForm {
  id: string | null;
  name: string;
  protocolId: string;
  providerId: string;
  apiKey: string;
  baseUrl: string;
  modelId: string;
  enabled: boolean;
  authMode: string | null;
}

const keyPlaceholder = (protocolId: string) => (protocolId === 'anthropic' ? 'sk-ant-…' : 'sk-…');

interface ConnectionFormDialogProps {
  form: ProviderForm;
  entry: ProviderCatalogEntry | null;
  displayName: string;
  // The id of the connection edited; null for a new one.
  editing: string | null;
  // The last characters of the stored key, shown in its placeholder.
  hint: string | null;
  options: ProviderModel[];
  isCli: boolean;
  keyRequired: boolean;
  baseUrlLocked: boolean;
  override: boolean;
  probing: boolean;
  saving: boolean;
  error: string;
  onUpdate(patch: Partial<ProviderForm>): void;
  onOverride(): void;
  onProbe(): void;
  onSubmit(event: FormEvent): void;
  onClose(): void;
}

export function ConnectionFormDialog({
  form,
  entry,
  displayName,
  editing,
  hint,
  options,
  isCli,
  keyRequired,
  baseUrlLocked,
  override,
  probing,
  saving,
  error,
  onUpdate,
  onOverride,
  onProbe,
  onSubmit,
  onClose,
}: ConnectionFormDialogProps) {
  return (
    <SettingsSubDialog
      title={
        <span className="provider-form__title">
          <ProviderLogo providerId={form.providerId} size={24} />
          {editing ? 'Edit Connection' : `Add ${displayName}`}
        </span>
      }
      label={editing ? 'Edit Connection' : `Add ${displayName}`}
      busy={saving}
      className="provider-form"
      onClose={onClose}
    >
      <form className="provider-form__body" onSubmit={onSubmit} noValidate>
        {error && (
          <div className="banner banner--error" role="alert">
            {error}
          </div>
        )}
        <TextField
          label="Connection Name"
          placeholder="e.g. Personal OpenAI"
          autoFocus
          value={form.name}
          onChange={(event) => onUpdate({ name: event.target.value })}
        />

        {isCli ? (
          <p className="settings-note">
            This provider runs through your local {displayName} CLI using its own authentication (typically a paid
            subscription). Make sure the binary is installed and you have signed in (e.g. <code>claude /login</code>
            , <code>codex login</code>, <code>opencode auth login</code>) in your terminal before testing this
            connection. No API key is stored.
          </p>
        ) : keyRequired ? (
          <TextField
            label={<>API Key{!editing && <span className="settings-required"> *</span>}</>}
            type="password"
            autoComplete="off"
            spellCheck={false}
            placeholder={
              editing
                ? hint
                  ? `••••${hint} — leave blank to keep`
                  : 'Leave blank to keep existing key'
                : keyPlaceholder(form.protocolId)
            }
            value={form.apiKey}
            onChange={(event) => onUpdate({ apiKey: event.target.value })}
          >
            {entry?.docsUrl && (
              <a
                className="settings-link"
                href={entry.docsUrl}
                onClick={(event) => {
                  event.preventDefault();
                  void openExternalUrl(entry.docsUrl as string);
                }}
              >
                Where do I get an API key? ↗
              </a>
            )}
          </TextField>
        ) : (
          <p className="settings-note">
            This provider is keyless — no API key required. Make sure the server is running at the endpoint below.
          </p>
        )}

        <Field label={<>Model ID{isCli && <span className="settings-optional"> (optional)</span>}</>}>
          {options.length > 0 && (
            <Select
              wrapperClassName="settings-select"
              aria-label="Model"
              value={options.some((m) => m.id === form.modelId) ? form.modelId : ''}
              onChange={(event) => onUpdate({ modelId: event.target.value })}
            >
              <option value="">{isCli ? "Default (CLI's configured model)" : 'Pick a model…'}</option>
              {options.map((model) => (
                <option key={model.id} value={model.id}>
                  {modelLabel(model)}
                </option>
              ))}
            </Select>
          )}
          <div className="provider-form__model-row">
            <input
              className="settings-input"
              aria-label="Model ID"
              spellCheck={false}
              placeholder={
                isCli
                  ? 'Leave blank to use the CLI default'
                  : (MODEL_PLACEHOLDER[form.protocolId] ?? MODEL_PLACEHOLDER.openai)
              }
              value={form.modelId}
              onChange={(event) => onUpdate({ modelId: event.target.value })}
            />
            {!isCli && (
              <Button disabled={saving || probing} onClick={() => onProbe()}>
                {probing ? 'Loading…' : 'Load models'}
              </Button>
            )}
          </div>
        </Field>

        {isCli ? (
          <TextField
            label="CLI binary path (optional)"
            mono
            spellCheck={false}
            placeholder={CLI_BINARY[form.protocolId] ?? 'claude'}
            value={form.baseUrl}
            onChange={(event) => onUpdate({ baseUrl: event.target.value })}
          />
        ) : baseUrlLocked && !override ? (
          <Field label="Endpoint">
            <div className="provider-form__endpoint">
              <code>{entry?.defaultBaseUrl}</code>
              <Button
                size="sm"
                onClick={() => {
                  onOverride();
                  if (!form.baseUrl.trim()) onUpdate({ baseUrl: entry?.defaultBaseUrl ?? '' });
                }}
              >
                Advanced: override
              </Button>
            </div>
          </Field>
        ) : (
          <TextField
            label="Base URL"
            mono
            spellCheck={false}
            placeholder={entry?.defaultBaseUrl || (DEFAULT_BASE_URL[form.protocolId] ?? OPENAI_DEFAULT_BASE_URL)}
            value={form.baseUrl}
            onChange={(event) => onUpdate({ baseUrl: event.target.value })}
          />
        )}

        {editing && (
          <label className="settings-checkbox">
            <input
              type="checkbox"
              checked={form.enabled}
              onChange={(event) => onUpdate({ enabled: event.target.checked })}
            />
            Enabled
          </label>
        )}

        <div className="provider-form__footer">
          <Button disabled={saving} onClick={onClose}>
            Cancel
          </Button>
          <Button type="submit" variant="primary" disabled={saving}>
            {saving ? 'Saving…' : editing ? 'Save Connection' : 'Add Connection'}
          </Button>
        </div>
      </form>
    </SettingsSubDialog>
  );
}
