// The state of the MCP server dialog: the form, filled afresh whenever the
// dialog opens or is given another server or entry, and the OAuth login it
// may have pending. An OAuth server is saved by its login: the form starts
// it, the browser authorises, and "Finish Connection" lets the backend
// complete it and store the server. A login left behind is cancelled.
import { type FormEvent, useEffect, useRef, useState } from 'react';

import { cancelMcpOauthLogin, finishMcpOauthLogin, startMcpOauthLogin } from '../api/commands';
import { errorText } from '../api/core';
import { openExternalUrl } from '../api/plugins';
import {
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

export interface McpServerFormProps {
  isOpen: boolean;
  onClose(): void;
  onSubmit(request: McpRequest): Promise<McpServer>;
  onServerSaved(server: McpServer): void;
  server: McpServer | null;
  catalogEntry: McpCatalogEntry | null;
}

// A cancel that fails leaves nothing for the user to do: it is only logged.
function cancelLogin(login: McpOAuthStart) {
  cancelMcpOauthLogin(login.loginId).catch((failure: unknown) =>
    console.warn('Cancelling the MCP OAuth login failed:', errorText(failure, String(failure))),
  );
}

export function useMcpServerForm({ isOpen, onClose, onSubmit, onServerSaved, server, catalogEntry }: McpServerFormProps) {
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

  const update = (patch: Partial<McpForm>) => setForm((f) => ({ ...f, ...patch }));
  const http = form.transport === 'http';
  const oauth = http && form.authType === 'oauth';
  const connected = isOAuthConnected(server);
  const quickConnect = Boolean(catalogEntry) && !server && oauth;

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

  return {
    form,
    pending,
    busy,
    error,
    advanced,
    setAdvanced,
    update,
    connected,
    quickConnect,
    // While a login is pending the fields are frozen, so that what the login
    // stores is what the user sees.
    frozen: busy || pending !== null,
    close,
    cancelPending,
    startLogin,
    submit,
    submitLabel,
  };
}
