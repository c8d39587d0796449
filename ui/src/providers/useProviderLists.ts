// What the AI Provider tab lists: the configured connections, the protocols
// the backend offers and the catalogue of providers, with the list's error
// and success banners; and a connection's test and deletion from its row.
import { type RefObject, useCallback, useState } from 'react';

import {
  providerCatalogList,
  providerConnectionDelete,
  providerConnectionList,
  providerConnectionListAvailable,
  providerConnectionTest,
} from '../api/commands';
import { errorText } from '../api/core';
import type { ProviderCatalogEntry, ProviderConnection, ProviderDescriptor } from '../api/types';

export const CONNECTIONS_CHANGED = 'assistant-provider-connections-changed';

export function useProviderLists(live: RefObject<boolean>) {
  const [connections, setConnections] = useState<ProviderConnection[]>([]);
  const [descriptors, setDescriptors] = useState<ProviderDescriptor[]>([]);
  const [catalog, setCatalog] = useState<ProviderCatalogEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const [listError, setListError] = useState('');
  const [success, setSuccess] = useState('');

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

  const descriptorOf = (protocolId: string) => descriptors.find((d) => d.id === protocolId);

  return { connections, descriptors, catalog, loading, listError, setListError, success, setSuccess, load, descriptorOf };
}

export type ProviderLists = ReturnType<typeof useProviderLists>;

// A connection's Test and Delete. Deleting the connection the form edits
// closes the form.
export function useConnectionChecks(
  live: RefObject<boolean>,
  lists: ProviderLists,
  editingId: string | null,
  dismissForm: () => void,
) {
  const { setListError, setSuccess } = lists;
  const [testingId, setTestingId] = useState<string | null>(null);
  const [deletingId, setDeletingId] = useState<string | null>(null);

  const remove = async (connection: ProviderConnection) => {
    if (!window.confirm(`Delete provider connection "${connection.name}"?`)) return;
    setDeletingId(connection.id);
    setListError('');
    setSuccess('');
    try {
      await providerConnectionDelete(connection.id);
      if (!live.current) return;
      if (editingId === connection.id) dismissForm();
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

  return { testingId, deletingId, test, remove };
}
