// The AI Provider tab: the configured provider connections, tested and
// deleted from their rows, added from the catalogue's cards and edited in a
// form. Keys typed here go to the backend, which keeps them in the keyring;
// the tab only ever learns the last characters of a stored key.
import { useEffect, useRef } from 'react';

import { Button } from '../components/Button';
import { CheckIcon } from '../components/icons';
import { ConnectionFormDialog } from './ConnectionFormDialog';
import { ConnectionRow } from './ConnectionRow';
import { ProviderChooser } from './ProviderChooser';
import { modelOptions } from './providerModel';
import { useCliModels, useConnectionForm } from './useConnectionForm';
import { CONNECTIONS_CHANGED, useConnectionChecks, useProviderLists } from './useProviderLists';

export { CONNECTIONS_CHANGED } from './useProviderLists';

export function AssistantProviderSettings({ initialAction = null }: { initialAction?: string | null }) {
  const live = useRef(true);
  const initialHandled = useRef(false);
  const lists = useProviderLists(live);
  const { connections, descriptors, catalog, loading, listError, success, load, descriptorOf } = lists;
  const connectionForm = useConnectionForm(live, lists);
  const { form, formEntry, editingId, formOpen, isCliForm, openChooser } = connectionForm;
  const { testingId, deletingId, test, remove } = useConnectionChecks(live, lists, editingId, connectionForm.dismiss);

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

  const cliModels = useCliModels(formOpen, isCliForm, form.protocolId);
  const options = modelOptions(connectionForm.probed, formEntry, cliModels, isCliForm);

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
              onOpen={() => connectionForm.openConnection(connection)}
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

      {connectionForm.chooserOpen && (
        <ProviderChooser
          catalog={catalog}
          descriptors={descriptors}
          onClose={connectionForm.closeChooser}
          onEntry={connectionForm.openEntry}
          onCli={connectionForm.openCli}
        />
      )}

      {formOpen && (
        <ConnectionFormDialog
          form={form}
          entry={formEntry}
          displayName={connectionForm.displayName}
          editing={editingId}
          hint={connectionForm.hint}
          options={options}
          isCli={isCliForm}
          keyRequired={connectionForm.keyRequired}
          baseUrlLocked={connectionForm.baseUrlLocked}
          override={connectionForm.override}
          probing={connectionForm.probing}
          saving={connectionForm.saving}
          error={connectionForm.formError}
          onUpdate={connectionForm.update}
          onOverride={() => connectionForm.setOverride(true)}
          onProbe={() => void connectionForm.probe()}
          onSubmit={(event) => void connectionForm.save(event)}
          onClose={connectionForm.closeForm}
        />
      )}
    </section>
  );
}
