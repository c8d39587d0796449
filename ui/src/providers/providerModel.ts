// The rules of the provider settings that do not depend on React: how a
// stored connection maps onto the catalogue, and which models the form
// offers.
import type { ProviderCatalogEntry, ProviderConnection, ProviderModel } from '../api/types';

export const CLI_BINARY: Record<string, string> = {
  'claude-code': 'claude',
  codex: 'codex',
  opencode: 'opencode',
};

export const OPENAI_DEFAULT_BASE_URL = 'https://api.openai.com/v1';
export const ANTHROPIC_DEFAULT_BASE_URL = 'https://api.anthropic.com';

export const DEFAULT_BASE_URL: Record<string, string> = {
  openai: OPENAI_DEFAULT_BASE_URL,
  anthropic: ANTHROPIC_DEFAULT_BASE_URL,
};

// What a new connection's model field suggests, by protocol.
export const MODEL_PLACEHOLDER: Record<string, string> = {
  openai: 'e.g. gpt-4o-mini',
  anthropic: 'e.g. claude-sonnet-4-5',
};

export const DARK_LOGOS = new Set(['anthropic', 'codex', 'opencode', 'ollama', 'lmstudio']);

export const CUSTOM_PROVIDER: Record<string, string> = {
  openai: 'custom-openai',
  anthropic: 'custom-anthropic',
};

export const normaliseUrl = (url: string | null | undefined) =>
  (url ?? '').trim().replace(/\/+$/, '').toLowerCase();

// The catalogue id a stored connection is shown and edited as: a generic
// protocol connection whose address is a catalogue entry's default is that
// entry; one with an address of its own is the protocol's custom provider.
export function catalogProviderId(connection: ProviderConnection, catalog: ProviderCatalogEntry[]): string {
  const provider = connection.providerId || connection.protocolId;
  const baseUrl = normaliseUrl(connection.baseUrl);
  if (provider === connection.protocolId && baseUrl) {
    const match = catalog.find(
      (entry) => entry.protocolId === connection.protocolId && normaliseUrl(entry.defaultBaseUrl) === baseUrl,
    );
    if (match) return match.id;
  }
  const fallback = DEFAULT_BASE_URL[connection.protocolId];
  if (provider === connection.protocolId && fallback && baseUrl && baseUrl !== normaliseUrl(fallback)) {
    return CUSTOM_PROVIDER[connection.protocolId] ?? provider;
  }
  return provider;
}

export function catalogEntryFor(
  connection: ProviderConnection,
  catalog: ProviderCatalogEntry[],
): ProviderCatalogEntry | null {
  const id = catalogProviderId(connection, catalog);
  return (
    catalog.find((entry) => entry.id === id) ?? catalog.find((entry) => entry.id === connection.providerId) ?? null
  );
}

export function modelOptions(
  probed: ProviderModel[],
  entry: ProviderCatalogEntry | null,
  cliModels: ProviderModel[],
  isCli: boolean,
): ProviderModel[] {
  if (probed.length > 0) return probed;
  if (entry?.curatedModels && entry.curatedModels.length > 0) return entry.curatedModels;
  if (isCli) return cliModels;
  return [];
}

export const modelLabel = (model: ProviderModel) =>
  model.displayName && model.displayName !== model.id ? `${model.displayName} (${model.id})` : model.displayName || model.id;

// What a connection row shows after its model: where it is reached.
export function connectionTarget(connection: ProviderConnection, isCli: boolean): string {
  const baseUrl = (connection.baseUrl ?? '').trim();
  if (isCli) return baseUrl || CLI_BINARY[connection.protocolId] || connection.protocolId;
  return baseUrl || OPENAI_DEFAULT_BASE_URL.replace(/^https?:\/\//, '');
}
