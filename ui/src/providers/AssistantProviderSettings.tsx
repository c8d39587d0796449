// The AI Provider tab: the configured provider connections, tested and
// deleted from their rows, added from the catalogue's cards and edited in a
// form. Keys typed here go to the backend, which keeps them in the keyring;
// the tab only ever learns the last characters of a stored key.
import { type FormEvent, useCallback, useEffect, useRef, useState } from 'react';

import {
  providerCatalogList,
  providerCatalogProbeModels,
  providerConnectionCreate,
  providerConnectionDelete,
  providerConnectionList,
  providerConnectionListAvailable,
  providerConnectionSecretHint,
  providerConnectionTest,
  providerConnectionUpdate,
  providerDescriptorModels,
} from '../api/commands';
import { errorText } from '../api/core';
import { openExternalUrl } from '../api/plugins';
import type {
  ProviderCatalogEntry,
  ProviderConnection,
  ProviderDescriptor,
  ProviderModel,
} from '../api/types';
import { Button } from '../components/Button';
import { CheckIcon } from '../components/icons';
import { Select } from '../components/Select';
import { Field, TextField } from '../components/TextField';
import { SettingsSubDialog } from '../settings/SettingsSubDialog';
import { ProviderLogo } from './ProviderLogo';
import {
  CLI_BINARY,
  DEFAULT_BASE_URL,
  MODEL_PLACEHOLDER,
  OPENAI_DEFAULT_BASE_URL,
  catalogEntryFor,
  catalogProviderId,
  connectionTarget,
  modelLabel,
  modelOptions,
} from './providerModel';

export const CONNECTIONS_CHANGED = 'assistant-provider-connections-changed';

interface ProviderForm {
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

const freshForm = (): ProviderForm => ({
  id: null,
  name: '',
  protocolId: 'openai',
  providerId: 'openai',
  apiKey: '',
  baseUrl: '',
  modelId: '',
  enabled: true,
  authMode: null,
});

const CHOOSER_SECTIONS: { title: string; category: ProviderCatalogEntry['category'] }[] = [
  { title: 'Hosted', category: 'hosted' },
  { title: 'Self-hosted / local', category: 'self_hosted' },
  { title: 'Custom', category: 'custom' },
];

const keyPlaceholder = (protocolId: string) => (protocolId === 'anthropic' ? 'sk-ant-…' : 'sk-…');

export function AssistantProviderSettings({ initialAction = null }: { initialAction?: string | null }) {
  const [connections, setConnections] = useState<ProviderConnection[]>([]);
  const [descriptors, setDescriptors] = useState<ProviderDescriptor[]>([]);
  const [catalog, setCatalog] = useState<ProviderCatalogEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [testingId, setTestingId] = useState<string | null>(null);
  const [deletingId, setDeletingId] = useState<string | null>(null);
  const [editingId, setEditingId] = useState<string | null>(null);
  const [chooserOpen, setChooserOpen] = useState(false);
  const [formOpen, setFormOpen] = useState(false);
  const [form, setForm] = useState<ProviderForm>(freshForm);
  const [formEntry, setFormEntry] = useState<ProviderCatalogEntry | null>(null);
  const [override, setOverride] = useState(false);
  const [probed, setProbed] = useState<ProviderModel[]>([]);
  const [probing, setProbing] = useState(false);
  const [listError, setListError] = useState('');
  const [formError, setFormError] = useState('');
  const [success, setSuccess] = useState('');
  const [cliModels, setCliModels] = useState<ProviderModel[]>([]);
  const [hint, setHint] = useState<string | null>(null);
  const live = useRef(true);
  const initialHandled = useRef(false);

  const load = useCallback(async () => {
    setLoading(true);
    const [list, available, entries] = await Promise.allSettled([
      providerConnectionList(),
      providerConnectionListAvailable(),
      providerCatalogList(),
    ]);
    if (!live.current) return;
    setDescriptors(available.status === 'fulfilled' ? (available.value ?? []) : []);
    setCatalog(entries.status === 'fulfilled' ? (entries.value ?? []) : []);
    if (list.status === 'fulfilled') {
      setConnections(list.value ?? []);
      setListError('');
    } else {
      setListError('Failed to load provider connections.');
    }
    setLoading(false);
  }, []);

  useEffect(() => {
    live.current = true;
    const loaded = load();
    if (initialAction === 'new') {
      void loaded.then(() => {
        if (live.current && !initialHandled.current) {
          initialHandled.current = true;
          openChooser();
        }
      });
    }
    const onChanged = () => void load();
    window.addEventListener(CONNECTIONS_CHANGED, onChanged);
    return () => {
      live.current = false;
      window.removeEventListener(CONNECTIONS_CHANGED, onChanged);
    };
    // The initial action is honoured once, on the first load only.
  }, [load]);

  const descriptorOf = (protocolId: string) => descriptors.find((d) => d.id === protocolId);
  const formDescriptor = descriptorOf(form.protocolId);
  const isCliForm = formDescriptor?.isCliBacked === true;
  const keyRequired = formEntry ? formEntry.requiresApiKey : true;
  const baseUrlLocked = formEntry?.baseUrlLocked === true;
  const displayName = formEntry?.displayName || formDescriptor?.displayName || form.providerId;
  const options = modelOptions(probed, formEntry, cliModels, isCliForm);

  // The models of a CLI protocol; a late answer for another protocol is dropped.
  useEffect(() => {
    if (!formOpen || !isCliForm) {
      setCliModels([]);
      return;
    }
    let current = true;
    providerDescriptorModels(form.protocolId).then(
      (models) => current && setCliModels(models ?? []),
      () => current && setCliModels([]),
    );
    return () => {
      current = false;
    };
  }, [formOpen, isCliForm, form.protocolId]);

  const update = (patch: Partial<ProviderForm>) => setForm((f) => ({ ...f, ...patch }));

  function openChooser() {
    setEditingId(null);
    setHint(null);
    setFormEntry(null);
    setFormError('');
    setSuccess('');
    setProbed([]);
    setOverride(false);
    setChooserOpen(true);
  }

  const openEntry = (entry: ProviderCatalogEntry) => {
    setForm({
      ...freshForm(),
      name: entry.displayName,
      protocolId: entry.protocolId,
      providerId: entry.id,
      baseUrl: entry.defaultBaseUrl ?? '',
      authMode: 'developer_api_key',
    });
    setFormEntry(entry);
    setProbed([]);
    setOverride(false);
    setFormError('');
    setSuccess('');
    setChooserOpen(false);
    setFormOpen(true);
  };

  const openCli = (descriptor: ProviderDescriptor) => {
    setForm({
      ...freshForm(),
      name: descriptor.displayName,
      protocolId: descriptor.id,
      providerId: descriptor.id,
      authMode: 'subscription_login',
    });
    setFormEntry(null);
    setProbed([]);
    setOverride(false);
    setFormError('');
    setSuccess('');
    setChooserOpen(false);
    setFormOpen(true);
  };

  const openConnection = (connection: ProviderConnection) => {
    const entry = catalogEntryFor(connection, catalog);
    setFormEntry(entry);
    setForm({
      id: connection.id,
      name: connection.name,
      protocolId: connection.protocolId,
      providerId: entry?.id ?? catalogProviderId(connection, catalog),
      apiKey: '',
      baseUrl: connection.baseUrl ?? '',
      modelId: connection.modelId ?? '',
      enabled: connection.enabled,
      authMode: connection.authMode ?? null,
    });
    setOverride(Boolean(connection.baseUrl));
    setEditingId(connection.id);
    setProbed([]);
    setFormError('');
    setHint(null);
    setFormOpen(true);
    providerConnectionSecretHint(connection.id).then(
      (value) => live.current && setHint(value ?? null),
      () => live.current && setHint(null),
    );
  };

  // A key typed and then abandoned does not stay behind in the tab.
  const closeForm = () => {
    if (saving) return;
    setForm((f) => ({ ...f, apiKey: '' }));
    setFormOpen(false);
    setEditingId(null);
    setFormEntry(null);
    setProbed([]);
  };

  const probe = async () => {
    setProbing(true);
    setFormError('');
    try {
      const models = await providerCatalogProbeModels({
        protocolId: form.protocolId,
        connectionId: editingId,
        providerId: formEntry?.id || form.providerId || null,
        baseUrl: form.baseUrl.trim() || formEntry?.defaultBaseUrl || null,
        apiKey: form.apiKey.trim() || null,
      });
      const list = models ?? [];
      setProbed(list);
      if (list.length === 0) setFormError('No models returned — you can still type a model id manually.');
    } catch (error) {
      setProbed([]);
      setFormError(
        errorText(error, 'Could not list models — check the key/endpoint, or type a model id manually.'),
      );
    } finally {
      setProbing(false);
    }
  };

  const save = async (event: FormEvent) => {
    event.preventDefault();
    const name = form.name.trim();
    const modelId = form.modelId.trim();
    const apiKey = form.apiKey.trim();
    if (!name) return setFormError('Connection name is required.');
    if (!isCliForm && !modelId) return setFormError('Model ID is required.');
    if (!editingId && !isCliForm && keyRequired && !apiKey) {
      return setFormError('API key is required for new connections.');
    }
    setSaving(true);
    setFormError('');
    setSuccess('');
    const request = {
      name,
      protocolId: form.protocolId,
      providerId: form.providerId || form.protocolId,
      apiKey: isCliForm ? null : apiKey || null,
      authMode: isCliForm ? 'subscription_login' : form.authMode || null,
      baseUrl: form.baseUrl.trim() || null,
      modelId,
      accountLabel: null,
    };
    try {
      if (editingId) {
        await providerConnectionUpdate({ id: editingId, ...request, enabled: form.enabled });
      } else {
        await providerConnectionCreate(request);
      }
      if (!live.current) return;
      setSuccess(editingId ? 'Connection updated.' : 'Connection created.');
      setFormOpen(false);
      setEditingId(null);
      setFormEntry(null);
      setForm(freshForm());
      window.dispatchEvent(new Event(CONNECTIONS_CHANGED));
    } catch (error) {
      if (live.current) setFormError(errorText(error, 'Failed to save provider connection.'));
    } finally {
      if (live.current) setSaving(false);
    }
  };

  const remove = async (connection: ProviderConnection) => {
    if (!window.confirm(`Delete provider connection "${connection.name}"?`)) return;
    setDeletingId(connection.id);
    setListError('');
    setSuccess('');
    try {
      await providerConnectionDelete(connection.id);
      if (!live.current) return;
      if (editingId === connection.id) {
        setFormOpen(false);
        setEditingId(null);
        setFormEntry(null);
        setProbed([]);
      }
      window.dispatchEvent(new Event(CONNECTIONS_CHANGED));
      setSuccess('Connection deleted.');
    } catch (error) {
      if (live.current) setListError(errorText(error, 'Failed to delete provider connection.'));
    } finally {
      if (live.current) setDeletingId(null);
    }
  };

  const test = async (connection: ProviderConnection) => {
    setTestingId(connection.id);
    setListError('');
    setSuccess('');
    try {
      const result = await providerConnectionTest(connection.id);
      if (!live.current) return;
      if (result?.success) setSuccess('Connection test succeeded.');
      else setListError(result?.error || 'Connection test failed.');
    } catch (error) {
      if (live.current) setListError(errorText(error, 'Failed to test provider connection.'));
    } finally {
      if (live.current) setTestingId(null);
    }
  };

  if (loading && connections.length === 0 && !listError) {
    return (
      <section className="settings-tab">
        <p className="settings-loading">
          <span className="settings-spinner" aria-hidden="true" />
          Loading provider connections...
        </p>
      </section>
    );
  }

  const cliDescriptors = descriptors.filter((d) => d.isCliBacked);
  const sections = [
    { title: 'Hosted', cards: catalog.filter((e) => e.category === 'hosted').map((e) => ({ kind: 'entry' as const, e })) },
    {
      title: 'Local CLI (uses your subscription)',
      cards: cliDescriptors.map((d) => ({ kind: 'cli' as const, d })),
    },
    ...CHOOSER_SECTIONS.slice(1).map((s) => ({
      title: s.title,
      cards: catalog.filter((e) => e.category === s.category).map((e) => ({ kind: 'entry' as const, e })),
    })),
  ].filter((s) => s.cards.length > 0);

  return (
    <section className="settings-tab provider-settings">
      <header className="settings-tab__header settings-tab__header--row">
        <div>
          <h3>Assistant Provider Connections</h3>
          <p>
            Pick a provider from the list — endpoint and models are prefilled — or configure a local CLI agent (Claude
            Code, Codex, OpenCode). Click a connection to edit it.
          </p>
        </div>
        <Button variant="primary" onClick={openChooser}>
          + Add Connection
        </Button>
      </header>

      {listError && (
        <div className="banner banner--error" role="alert">
          {listError}
        </div>
      )}
      {success && (
        <div className="banner banner--success" role="status">
          <CheckIcon />
          {success}
        </div>
      )}

      {connections.length === 0 ? (
        <p className="settings-note">No provider connections yet. Click “Add Connection” to set up your first one.</p>
      ) : (
        <ul className="provider-list" aria-label="Provider connections">
          {connections.map((connection) => {
            const isCli = descriptorOf(connection.protocolId)?.isCliBacked === true;
            const classes = ['provider-row'];
            if (connection.id === editingId) classes.push('is-editing');
            if (!connection.enabled) classes.push('is-disabled');
            return (
              <li key={connection.id}>
                <div
                  className={classes.join(' ')}
                  role="button"
                  tabIndex={0}
                  data-connection-id={connection.id}
                  onClick={() => openConnection(connection)}
                  onKeyDown={(event) => {
                    if (event.target !== event.currentTarget) return;
                    if (event.key === 'Enter' || event.key === ' ') {
                      event.preventDefault();
                      openConnection(connection);
                    }
                  }}
                >
                  <ProviderLogo providerId={catalogProviderId(connection, catalog)} size={28} />
                  <div className="provider-row__text">
                    <div className="provider-row__title">
                      <span className="provider-row__name">{connection.name}</span>
                      <span className={connection.enabled ? 'provider-badge is-on' : 'provider-badge'}>
                        {connection.enabled ? 'enabled' : 'disabled'}
                      </span>
                      {connection.authMode === 'subscription_login' && (
                        <span className="provider-badge">via CLI</span>
                      )}
                    </div>
                    <div className="provider-row__detail">
                      {(connection.modelId ?? '').trim() || 'default model'}
                      {' • '}
                      {connectionTarget(connection, isCli)}
                    </div>
                  </div>
                  <div className="provider-row__actions">
                    <Button
                      size="sm"
                      disabled={testingId === connection.id}
                      onClick={(event) => {
                        event.stopPropagation();
                        void test(connection);
                      }}
                    >
                      {testingId === connection.id ? 'Testing…' : 'Test'}
                    </Button>
                    <Button
                      size="sm"
                      className="button--danger-quiet"
                      disabled={deletingId === connection.id}
                      onClick={(event) => {
                        event.stopPropagation();
                        void remove(connection);
                      }}
                    >
                      {deletingId === connection.id ? 'Deleting…' : 'Delete'}
                    </Button>
                  </div>
                </div>
              </li>
            );
          })}
        </ul>
      )}

      <p className="settings-hint">
        Provider credentials are stored securely in your OS keychain. The first enabled connection becomes the default
        for non-agent tabs until the user switches it from the tab context.
      </p>

      {chooserOpen && (
        <SettingsSubDialog
          title="Choose a provider"
          label="Choose a provider"
          className="provider-chooser"
          onClose={() => setChooserOpen(false)}
        >
          <div className="provider-chooser__body">
            {sections.map((section) => (
              <section key={section.title} className="provider-chooser__section">
                <h4>{section.title}</h4>
                <div className="provider-cards">
                  {section.cards.map((card) =>
                    card.kind === 'entry' ? (
                      <button
                        key={card.e.id}
                        type="button"
                        className="provider-card"
                        data-provider-card={card.e.id}
                        onClick={() => openEntry(card.e)}
                      >
                        <ProviderLogo providerId={card.e.id} size={32} />
                        <span className="provider-card__text">
                          <span className="provider-card__name">{card.e.displayName}</span>
                          <span className="provider-card__description">{card.e.description}</span>
                        </span>
                      </button>
                    ) : (
                      <button
                        key={card.d.id}
                        type="button"
                        className="provider-card"
                        data-provider-card={card.d.id}
                        onClick={() => openCli(card.d)}
                      >
                        <ProviderLogo providerId={card.d.id} size={32} />
                        <span className="provider-card__text">
                          <span className="provider-card__name">{card.d.displayName}</span>
                          <span className="provider-card__description">Runs through the local CLI</span>
                        </span>
                      </button>
                    ),
                  )}
                </div>
              </section>
            ))}
          </div>
        </SettingsSubDialog>
      )}

      {formOpen && (
        <SettingsSubDialog
          title={
            <span className="provider-form__title">
              <ProviderLogo providerId={form.providerId} size={24} />
              {editingId ? 'Edit Connection' : `Add ${displayName}`}
            </span>
          }
          label={editingId ? 'Edit Connection' : `Add ${displayName}`}
          busy={saving}
          className="provider-form"
          onClose={closeForm}
        >
          <form className="provider-form__body" onSubmit={(event) => void save(event)} noValidate>
            {formError && (
              <div className="banner banner--error" role="alert">
                {formError}
              </div>
            )}
            <TextField
              label="Connection Name"
              placeholder="e.g. Personal OpenAI"
              autoFocus
              value={form.name}
              onChange={(event) => update({ name: event.target.value })}
            />

            {isCliForm ? (
              <p className="settings-note">
                This provider runs through your local {displayName} CLI using its own authentication (typically a paid
                subscription). Make sure the binary is installed and you have signed in (e.g. <code>claude /login</code>
                , <code>codex login</code>, <code>opencode auth login</code>) in your terminal before testing this
                connection. No API key is stored.
              </p>
            ) : keyRequired ? (
              <TextField
                label={<>API Key{!editingId && <span className="settings-required"> *</span>}</>}
                type="password"
                autoComplete="off"
                spellCheck={false}
                placeholder={
                  editingId
                    ? hint
                      ? `••••${hint} — leave blank to keep`
                      : 'Leave blank to keep existing key'
                    : keyPlaceholder(form.protocolId)
                }
                value={form.apiKey}
                onChange={(event) => update({ apiKey: event.target.value })}
              >
                {formEntry?.docsUrl && (
                  <a
                    className="settings-link"
                    href={formEntry.docsUrl}
                    onClick={(event) => {
                      event.preventDefault();
                      void openExternalUrl(formEntry.docsUrl as string);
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

            <Field label={<>Model ID{isCliForm && <span className="settings-optional"> (optional)</span>}</>}>
              {options.length > 0 && (
                <Select
                  wrapperClassName="settings-select"
                  aria-label="Model"
                  value={options.some((m) => m.id === form.modelId) ? form.modelId : ''}
                  onChange={(event) => update({ modelId: event.target.value })}
                >
                  <option value="">{isCliForm ? "Default (CLI's configured model)" : 'Pick a model…'}</option>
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
                    isCliForm
                      ? 'Leave blank to use the CLI default'
                      : (MODEL_PLACEHOLDER[form.protocolId] ?? MODEL_PLACEHOLDER.openai)
                  }
                  value={form.modelId}
                  onChange={(event) => update({ modelId: event.target.value })}
                />
                {!isCliForm && (
                  <Button disabled={saving || probing} onClick={() => void probe()}>
                    {probing ? 'Loading…' : 'Load models'}
                  </Button>
                )}
              </div>
            </Field>

            {isCliForm ? (
              <TextField
                label="CLI binary path (optional)"
                mono
                spellCheck={false}
                placeholder={CLI_BINARY[form.protocolId] ?? 'claude'}
                value={form.baseUrl}
                onChange={(event) => update({ baseUrl: event.target.value })}
              />
            ) : baseUrlLocked && !override ? (
              <Field label="Endpoint">
                <div className="provider-form__endpoint">
                  <code>{formEntry?.defaultBaseUrl}</code>
                  <Button
                    size="sm"
                    onClick={() => {
                      setOverride(true);
                      if (!form.baseUrl.trim()) update({ baseUrl: formEntry?.defaultBaseUrl ?? '' });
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
                placeholder={formEntry?.defaultBaseUrl || (DEFAULT_BASE_URL[form.protocolId] ?? OPENAI_DEFAULT_BASE_URL)}
                value={form.baseUrl}
                onChange={(event) => update({ baseUrl: event.target.value })}
              />
            )}

            {editingId && (
              <label className="settings-checkbox">
                <input
                  type="checkbox"
                  checked={form.enabled}
                  onChange={(event) => update({ enabled: event.target.checked })}
                />
                Enabled
              </label>
            )}

            <div className="provider-form__footer">
              <Button disabled={saving} onClick={closeForm}>
                Cancel
              </Button>
              <Button type="submit" variant="primary" disabled={saving}>
                {saving ? 'Saving…' : editingId ? 'Save Connection' : 'Add Connection'}
              </Button>
            </div>
          </form>
        </SettingsSubDialog>
      )}
    </section>
  );
}
