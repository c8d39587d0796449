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
import type {
  ProviderCatalogEntry,
  ProviderConnection,
  ProviderDescriptor,
  ProviderModel,
} from '../api/types';
import { Button } from '../components/Button';
import { CheckIcon } from '../components/icons';
import { ConnectionFormDialog, type ProviderForm } from './ConnectionFormDialog';
import { ConnectionRow } from './ConnectionRow';
import { ProviderChooser } from './ProviderChooser';
import { catalogEntryFor, catalogProviderId, modelOptions } from './providerModel';

export const CONNECTIONS_CHANGED = 'assistant-provider-connections-changed';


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
          {connections.map((connection) => (
            <ConnectionRow
              key={connection.id}
              connection={connection}
              catalog={catalog}
              isCli={descriptorOf(connection.protocolId)?.isCliBacked === true}
              editing={connection.id === editingId}
              testing={testingId === connection.id}
              deleting={deletingId === connection.id}
              onOpen={() => openConnection(connection)}
              onTest={() => void test(connection)}
              onRemove={() => void remove(connection)}
            />
          ))}
        </ul>
      )}

      <p className="settings-hint">
        Provider credentials are stored securely in your OS keychain. The first enabled connection becomes the default
        for non-agent tabs until the user switches it from the tab context.
      </p>

      {chooserOpen && (
        <ProviderChooser
          catalog={catalog}
          descriptors={descriptors}
          onClose={() => setChooserOpen(false)}
          onEntry={openEntry}
          onCli={openCli}
        />
      )}

      {formOpen && (
        <ConnectionFormDialog
          form={form}
          entry={formEntry}
          displayName={displayName}
          editing={editingId}
          hint={hint}
          options={options}
          isCli={isCliForm}
          keyRequired={keyRequired}
          baseUrlLocked={baseUrlLocked}
          override={override}
          probing={probing}
          saving={saving}
          error={formError}
          onUpdate={update}
          onOverride={() => setOverride(true)}
          onProbe={() => void probe()}
          onSubmit={(event) => void save(event)}
          onClose={closeForm}
        />
      )}
    </section>
  );
}
