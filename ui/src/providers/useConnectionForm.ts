// The state of the provider chooser and of the connection form: what the
// form holds, the catalogue entry it was opened from, the models probed from
// the endpoint, and its save. A key typed and then abandoned does not stay
// behind in the tab.
import { type FormEvent, type RefObject, useEffect, useState } from 'react';

import {
  providerCatalogProbeModels,
  providerConnectionCreate,
  providerConnectionSecretHint,
  providerConnectionUpdate,
  providerDescriptorModels,
} from '../api/commands';
import { errorText } from '../api/core';
import type { ProviderCatalogEntry, ProviderConnection, ProviderDescriptor, ProviderModel } from '../api/types';
import type { ProviderForm } from './ConnectionFormDialog';
import { catalogEntryFor, catalogProviderId } from './providerModel';
import { CONNECTIONS_CHANGED, type ProviderLists } from './useProviderLists';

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

export function useConnectionForm(live: RefObject<boolean>, lists: ProviderLists) {
  const { catalog, descriptorOf, setSuccess } = lists;
  const [saving, setSaving] = useState(false);
  const [editingId, setEditingId] = useState<string | null>(null);
  const [chooserOpen, setChooserOpen] = useState(false);
  const [formOpen, setFormOpen] = useState(false);
  const [form, setForm] = useState<ProviderForm>(freshForm);
  const [formEntry, setFormEntry] = useState<ProviderCatalogEntry | null>(null);
  const [override, setOverride] = useState(false);
  const [probed, setProbed] = useState<ProviderModel[]>([]);
  const [probing, setProbing] = useState(false);
  const [formError, setFormError] = useState('');
  const [hint, setHint] = useState<string | null>(null);

  const formDescriptor = descriptorOf(form.protocolId);
  const isCliForm = formDescriptor?.isCliBacked === true;
  const keyRequired = formEntry ? formEntry.requiresApiKey : true;
  const baseUrlLocked = formEntry?.baseUrlLocked === true;
  const displayName = formEntry?.displayName || formDescriptor?.displayName || form.providerId;

  const update = (patch: Partial<ProviderForm>) => setForm((f) => ({ ...f, ...patch }));

  const openChooser = () => {
    setEditingId(null);
    setHint(null);
    setFormEntry(null);
    setFormError('');
    setSuccess('');
    setProbed([]);
    setOverride(false);
    setChooserOpen(true);
  };

  const closeChooser = () => setChooserOpen(false);

  // From the chooser to a new connection's form.
  const openNew = (next: ProviderForm, entry: ProviderCatalogEntry | null) => {
    setForm(next);
    setFormEntry(entry);
    setProbed([]);
    setOverride(false);
    setFormError('');
    setSuccess('');
    setChooserOpen(false);
    setFormOpen(true);
  };

  const openEntry = (entry: ProviderCatalogEntry) =>
    openNew(
      {
        ...freshForm(),
        name: entry.displayName,
        protocolId: entry.protocolId,
        providerId: entry.id,
        baseUrl: entry.defaultBaseUrl ?? '',
        authMode: 'developer_api_key',
      },
      entry,
    );

  const openCli = (descriptor: ProviderDescriptor) =>
    openNew(
      {
        ...freshForm(),
        name: descriptor.displayName,
        protocolId: descriptor.id,
        providerId: descriptor.id,
        authMode: 'subscription_login',
      },
      null,
    );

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

  // Closes the form and leaves what it holds as it is.
  const dismiss = () => {
    setFormOpen(false);
    setEditingId(null);
    setFormEntry(null);
    setProbed([]);
  };

  const closeForm = () => {
    if (saving) return;
    setForm((f) => ({ ...f, apiKey: '' }));
    dismiss();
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

  return {
    form,
    formEntry,
    editingId,
    chooserOpen,
    formOpen,
    override,
    probed,
    probing,
    saving,
    formError,
    hint,
    isCliForm,
    keyRequired,
    baseUrlLocked,
    displayName,
    update,
    setOverride,
    openChooser,
    closeChooser,
    openEntry,
    openCli,
    openConnection,
    dismiss,
    closeForm,
    probe,
    save,
  };
}

// The models of a CLI protocol while its form is open; a late answer for
// another protocol is dropped.
export function useCliModels(formOpen: boolean, isCliForm: boolean, protocolId: string): ProviderModel[] {
  const [cliModels, setCliModels] = useState<ProviderModel[]>([]);
  useEffect(() => {
    if (!formOpen || !isCliForm) {
      setCliModels([]);
      return;
    }
    let current = true;
    providerDescriptorModels(protocolId).then(
      (models) => current && setCliModels(models ?? []),
      () => current && setCliModels([]),
    );
    return () => {
      current = false;
    };
  }, [formOpen, isCliForm, protocolId]);
  return cliModels;
}
