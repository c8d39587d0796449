// One provider connection in the list: its logo, name, state and target,
// opened for editing by a click or Enter, with its Test and Delete actions.
import type { ProviderCatalogEntry, ProviderConnection } from '../api/types';
import { Button } from '../components/Button';
import { ProviderLogo } from './ProviderLogo';
import { catalogProviderId, connectionTarget } from './providerModel';

interface ConnectionRowProps {
  connection: ProviderConnection;
  catalog: ProviderCatalogEntry[];
  isCli: boolean;
  editing: boolean;
  testing: boolean;
  deleting: boolean;
  onOpen(): void;
  onTest(): void;
  onRemove(): void;
}

export function ConnectionRow({
  connection,
  catalog,
  isCli,
  editing,
  testing,
  deleting,
  onOpen,
  onTest,
  onRemove,
}: ConnectionRowProps) {
  const classes = ['provider-row'];
  if (editing) classes.push('is-editing');
  if (!connection.enabled) classes.push('is-disabled');
  return (
    <li>
      <div
        className={classes.join(' ')}
        role="button"
        tabIndex={0}
        data-connection-id={connection.id}
        onClick={onOpen}
        onKeyDown={(event) => {
          if (event.target !== event.currentTarget) return;
          if (event.key === 'Enter' || event.key === ' ') {
            event.preventDefault();
            onOpen();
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
            disabled={testing}
            onClick={(event) => {
              event.stopPropagation();
              onTest();
            }}
          >
            {testing ? 'Testing…' : 'Test'}
          </Button>
          <Button
            size="sm"
            className="button--danger-quiet"
            disabled={deleting}
            onClick={(event) => {
              event.stopPropagation();
              onRemove();
            }}
          >
            {deleting ? 'Deleting…' : 'Delete'}
          </Button>
        </div>
      </div>
    </li>
  );
}
