// The AI Provider tab: its catalogue rules and its calls, through the
// shell's real bridge.
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

import type { ProviderCatalogEntry, ProviderConnection } from '../src/api/types';
import { SettingsModal } from '../src/dialogs/SettingsModal';
import { ProviderLogo } from '../src/providers/ProviderLogo';
import { catalogEntryFor, catalogProviderId } from '../src/providers/providerModel';
import { flush, installFakeShell } from './fakeShell';

const shell = installFakeShell();

const settle = async () => {
  for (let i = 0; i < 4; i += 1) await act(flush);
};

const entry = (over: Partial<ProviderCatalogEntry>): ProviderCatalogEntry => ({
  id: 'x',
  displayName: 'X',
  description: 'd',
  category: 'hosted',
  protocolId: 'openai',
  defaultBaseUrl: null,
  baseUrlLocked: false,
  requiresApiKey: true,
  curatedModels: [],
  docsUrl: null,
  ...over,
});

const CATALOG: ProviderCatalogEntry[] = [
  entry({
    id: 'openai',
    displayName: 'OpenAI',
    defaultBaseUrl: 'https://api.openai.com/v1',
    baseUrlLocked: true,
    curatedModels: [{ id: 'gpt-5.1', displayName: 'gpt-5.1' }],
    docsUrl: 'https://platform.openai.com/api-keys',
  }),
  entry({ id: 'anthropic', displayName: 'Anthropic', protocolId: 'anthropic', defaultBaseUrl: 'https://api.anthropic.com', baseUrlLocked: true }),
  entry({ id: 'ollama', displayName: 'Ollama', category: 'self_hosted', defaultBaseUrl: 'http://localhost:11434/v1', requiresApiKey: false }),
  entry({ id: 'custom-openai', displayName: 'Custom (OpenAI-compatible)', category: 'custom' }),
];

const DESCRIPTORS = [
  { id: 'openai', displayName: 'OpenAI', isCliBacked: false },
  { id: 'anthropic', displayName: 'Anthropic', isCliBacked: false },
  { id: 'codex', displayName: 'Codex', isCliBacked: true },
];

const connection = (over: Partial<ProviderConnection>): ProviderConnection => ({
  id: 'c1',
  name: 'Mine',
  protocolId: 'openai',
  providerId: 'openai',
  authMode: 'developer_api_key',
  baseUrl: null,
  modelId: 'gpt-5.1',
  enabled: true,
  ...over,
});

function backend(connections: ProviderConnection[]) {
  shell
    .answer('provider_connection_list', () => connections)
    .answer('provider_connection_list_available', DESCRIPTORS)
    .answer('provider_catalog_list', CATALOG)
    .answer('provider_descriptor_models', [{ id: 'gpt-5.5', displayName: 'GPT-5.5' }])
    .answer('provider_connection_secret_hint', 'WXYZ')
    .answer('provider_connection_create', (args: Record<string, unknown>) => args.request)
    .answer('provider_connection_update', (args: Record<string, unknown>) => args.request);
}

async function openTab(initialProviderAction: string | null = null) {
  const view = render(<SettingsModal isOpen initialTab="provider" initialProviderAction={initialProviderAction} onClose={() => {}} />);
  await settle();
  return view;
}

const form = () => screen.getByRole('dialog', { name: /^(Add|Edit)/ });
const chooseCard = async (id: string) => {
  fireEvent.click(screen.getByRole('button', { name: '+ Add Connection' }));
  fireEvent.click(document.querySelector(`[data-provider-card="${id}"]`)!);
  await settle();
};
const submit = async () => {
  fireEvent.submit(form().querySelector('form')!);
  await settle();
};

beforeEach(() => {
  shell.reset();
  window.matchMedia = vi.fn().mockReturnValue({ matches: false, addEventListener() {} });
});

describe('the catalogue id of a stored connection', () => {
  it('maps generic connections by their address', () => {
    const cases: [Partial<ProviderConnection>, string, string | null][] = [
      // A self-hosted server on its catalogue address is that entry.
      [{ baseUrl: 'HTTP://localhost:11434/v1//' }, 'ollama', 'ollama'],
      // An address no entry has is the protocol's custom provider.
      [{ baseUrl: 'http://127.0.0.1:9/v1' }, 'custom-openai', 'custom-openai'],
      [{ baseUrl: 'https://api.openai.com/v1/' }, 'openai', 'openai'],
      [{ baseUrl: null }, 'openai', 'openai'],
      [{ providerId: '', baseUrl: null }, 'openai', 'openai'],
      // With no such entry, the stored provider's own entry.
      [{ protocolId: 'anthropic', providerId: 'anthropic', baseUrl: 'https://proxy.example' }, 'custom-anthropic', 'anthropic'],
      // A provider chosen from the catalogue stays itself.
      [{ providerId: 'deepseek', baseUrl: 'https://elsewhere' }, 'deepseek', null],
      [{ protocolId: 'codex', providerId: 'codex', baseUrl: '/opt/codex' }, 'codex', null],
    ];
    for (const [over, id, entryId] of cases) {
      expect(catalogProviderId(connection(over), CATALOG), JSON.stringify(over)).toBe(id);
      expect(catalogEntryFor(connection(over), CATALOG)?.id ?? null, JSON.stringify(over)).toBe(entryId);
    }
  });
});

describe('the provider logo', () => {
  it('follows the theme where a dark variant exists and falls back to the initial', async () => {
    document.documentElement.setAttribute('data-theme', 'light');
    const view = render(<ProviderLogo providerId="ollama" />);
    const src = () => document.querySelector('img')?.getAttribute('src');
    expect(src()).toBe('/provider-catalog/ollama.svg');
    await act(async () => document.documentElement.setAttribute('data-theme', 'dark'));
    expect(src()).toBe('/provider-catalog/ollama-dark.svg');
    view.rerender(<ProviderLogo providerId="vllm" />);
    expect(src()).toBe('/provider-catalog/vllm.svg');
    fireEvent.error(document.querySelector('img')!);
    expect(document.querySelector('img')).toBeNull();
    expect(document.querySelector('.provider-logo--fallback')!.textContent).toBe('V');
    view.rerender(<ProviderLogo providerId="" size={20} />);
    const square = document.querySelector('.provider-logo--fallback') as HTMLElement;
    expect([square.textContent, square.style.width, square.style.fontSize]).toEqual(['?', '20px', '10px']);
    document.documentElement.setAttribute('data-theme', 'light');
  });
});

describe('the AI Provider tab', () => {
  it('lists connections with their model and address, and tests and deletes from the row', async () => {
    const rows = [
      connection({ id: 'a', name: 'Local', baseUrl: 'http://localhost:11434/v1', modelId: ' llama3 ' }),
      connection({ id: 'b', name: 'Hosted', modelId: '', enabled: false }),
      connection({ id: 'c', name: 'Codex', protocolId: 'codex', providerId: 'codex', authMode: 'subscription_login' }),
    ];
    backend(rows);
    shell
      .answer('provider_connection_test', (args: Record<string, unknown>) =>
        args.id === 'a' ? { success: true, error: null } : { success: false, error: null },
      )
      .fail('provider_connection_delete', 'Cannot delete provider connection while used by 1 agent(s)');
    await openTab();
    const list = screen.getByRole('list', { name: 'Provider connections' });
    const lines = within(list)
      .getAllByRole('listitem')
      .map((li) => li.querySelector('.provider-row__detail')?.textContent);
    expect(lines).toEqual(['llama3 • http://localhost:11434/v1', 'default model • api.openai.com/v1', 'gpt-5.1 • codex']);
    expect(list.querySelector('[data-connection-id="b"]')!.className).toContain('is-disabled');
    expect(within(list.querySelector('[data-connection-id="c"]') as HTMLElement).getByText('via CLI')).toBeTruthy();
    expect(list.querySelector('[data-connection-id="a"] img')!.getAttribute('src')).toBe('/provider-catalog/ollama.svg');

    const row = (id: string) => within(list.querySelector(`[data-connection-id="${id}"]`) as HTMLElement);
    fireEvent.click(row('a').getByRole('button', { name: 'Test' }));
    await settle();
    expect(screen.getByRole('status').textContent).toBe('Connection test succeeded.');
    fireEvent.click(row('b').getByRole('button', { name: 'Test' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Connection test failed.');
    // The row's buttons do not open the editor.
    expect(screen.queryByRole('dialog', { name: /Edit/ })).toBeNull();

    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    fireEvent.click(row('a').getByRole('button', { name: 'Delete' }));
    expect(confirm).toHaveBeenCalledWith('Delete provider connection "Local"?');
    expect(shell.callsOf('provider_connection_delete')).toHaveLength(0);
    confirm.mockReturnValue(true);
    fireEvent.click(row('a').getByRole('button', { name: 'Delete' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Cannot delete provider connection while used by 1 agent(s)');

    shell.answer('provider_connection_delete', () => {
      rows.splice(0, 1);
      return null;
    });
    fireEvent.click(row('a').getByRole('button', { name: 'Delete' }));
    await settle();
    expect(screen.getByRole('status').textContent).toBe('Connection deleted.');
    expect(list.querySelector('[data-connection-id="a"]')).toBeNull();
  });

  it('a new hosted connection needs its key before any call; the key goes to the backend as typed, trimmed', async () => {
    const rows: ProviderConnection[] = [];
    backend(rows);
    const changed = vi.fn();
    window.addEventListener('assistant-provider-connections-changed', changed);
    await openTab();
    expect(screen.getByText(/No provider connections yet/)).toBeTruthy();
    await chooseCard('openai');
    expect(form().querySelector('h3')!.textContent).toBe('Add OpenAI');
    // The locked endpoint, the curated models and the key link.
    expect(within(form()).getByText('https://api.openai.com/v1')).toBeTruthy();
    expect((within(form()).getByLabelText('Model') as HTMLSelectElement).options[1].text).toBe('gpt-5.1');
    expect(within(form()).getByText('Where do I get an API key? ↗')).toBeTruthy();

    fireEvent.change(within(form()).getByLabelText('Model ID'), { target: { value: 'gpt-5.1' } });
    await submit();
    expect(within(form()).getByRole('alert').textContent).toBe('API key is required for new connections.');
    expect(shell.callsOf('provider_connection_create')).toHaveLength(0);

    fireEvent.change(within(form()).getByPlaceholderText('sk-…'), { target: { value: '  sk-secret-1234  ' } });
    await submit();
    expect(shell.callsOf('provider_connection_create')).toEqual([
      {
        request: {
          name: 'OpenAI',
          protocolId: 'openai',
          providerId: 'openai',
          apiKey: 'sk-secret-1234',
          authMode: 'developer_api_key',
          baseUrl: 'https://api.openai.com/v1',
          modelId: 'gpt-5.1',
          accountLabel: null,
        },
      },
    ]);
    expect(screen.queryByRole('dialog', { name: /Add/ })).toBeNull();
    expect(screen.getByRole('status').textContent).toBe('Connection created.');
    expect(changed).toHaveBeenCalledTimes(1);
    window.removeEventListener('assistant-provider-connections-changed', changed);
  });

  it('editing keeps the stored key unless one is typed, and shows only its last characters', async () => {
    backend([connection({ baseUrl: 'http://127.0.0.1:9/v1' })]);
    await openTab();
    fireEvent.click(document.querySelector('[data-connection-id="c1"]')!);
    await settle();
    expect(form().querySelector('h3')!.textContent).toBe('Edit Connection');
    expect(shell.callsOf('provider_connection_secret_hint')).toEqual([{ id: 'c1' }]);
    const key = within(form()).getByPlaceholderText('••••WXYZ — leave blank to keep') as HTMLInputElement;
    expect(key.type).toBe('password');
    expect(key.value).toBe('');
    // An address of its own: an editable base URL, as the custom provider.
    expect((within(form()).getByPlaceholderText('https://api.openai.com/v1') as HTMLInputElement).value).toBe(
      'http://127.0.0.1:9/v1',
    );
    fireEvent.click(within(form()).getByLabelText('Enabled'));
    await submit();
    expect(shell.callsOf('provider_connection_update')[0].request).toMatchObject({
      id: 'c1',
      providerId: 'custom-openai',
      apiKey: null,
      enabled: false,
      baseUrl: 'http://127.0.0.1:9/v1',
    });
    expect(screen.getByRole('status').textContent).toBe('Connection updated.');
  });

  it('a CLI connection needs no model or key and saves its binary path as the address', async () => {
    backend([]);
    await openTab();
    await chooseCard('codex');
    expect(form().querySelector('.settings-note')!.textContent).toBe(
      'This provider runs through your local Codex CLI using its own authentication (typically a paid subscription). ' +
        'Make sure the binary is installed and you have signed in (e.g. claude /login, codex login, opencode auth login) ' +
        'in your terminal before testing this connection. No API key is stored.',
    );
    expect(within(form()).queryByText('Load models')).toBeNull();
    expect((within(form()).getByLabelText('Model') as HTMLSelectElement).options[0].text).toBe(
      "Default (CLI's configured model)",
    );
    fireEvent.change(within(form()).getByPlaceholderText('codex'), { target: { value: '/opt/bin/codex' } });
    await submit();
    expect(shell.callsOf('provider_descriptor_models')).toEqual([{ providerId: 'codex' }]);
    expect(shell.callsOf('provider_connection_create')[0].request).toEqual({
      name: 'Codex',
      protocolId: 'codex',
      providerId: 'codex',
      apiKey: null,
      authMode: 'subscription_login',
      baseUrl: '/opt/bin/codex',
      modelId: '',
      accountLabel: null,
    });
  });

  it('"Advanced: override" opens a locked endpoint for editing, prefilled', async () => {
    backend([]);
    await openTab();
    await chooseCard('anthropic');
    expect(within(form()).queryByText('Base URL')).toBeNull();
    fireEvent.click(within(form()).getByRole('button', { name: 'Advanced: override' }));
    expect((within(form()).getByPlaceholderText('https://api.anthropic.com') as HTMLInputElement).value).toBe(
      'https://api.anthropic.com',
    );
    expect(within(form()).getByPlaceholderText('sk-ant-…')).toBeTruthy();
  });

  it('an Anthropic form suggests an Anthropic model and endpoint, not OpenAI ones', async () => {
    backend([connection({ protocolId: 'anthropic', providerId: 'anthropic', baseUrl: 'https://proxy.example', modelId: '' })]);
    await openTab();
    fireEvent.click(document.querySelector('[data-connection-id="c1"]')!);
    await settle();
    expect(within(form()).getByPlaceholderText('e.g. claude-sonnet-4-5')).toBeTruthy();
    expect((within(form()).getByPlaceholderText('https://api.anthropic.com') as HTMLInputElement).value).toBe(
      'https://proxy.example',
    );
    expect(within(form()).queryByPlaceholderText('e.g. gpt-4o-mini')).toBeNull();
  });

  it('Escape in the form closes the form only; the next one closes Settings', async () => {
    backend([]);
    const onClose = vi.fn();
    render(<SettingsModal isOpen initialTab="provider" onClose={onClose} />);
    await settle();
    await chooseCard('ollama');
    fireEvent.keyDown(form().querySelector('input')!, { key: 'Escape' });
    expect(screen.queryByRole('dialog', { name: /^(Add|Edit)/ })).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(document.activeElement ?? document, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('loading models: an empty answer leaves the id typable and says so; a failure shows the backend text', async () => {
    backend([]);
    await openTab();
    await chooseCard('ollama');
    expect(within(form()).getByText(/This provider is keyless/)).toBeTruthy();
    shell.answer('provider_catalog_probe_models', []);
    fireEvent.click(within(form()).getByRole('button', { name: 'Load models' }));
    await settle();
    expect(shell.callsOf('provider_catalog_probe_models')[0].request).toEqual({
      protocolId: 'openai',
      connectionId: null,
      providerId: 'ollama',
      baseUrl: 'http://localhost:11434/v1',
      apiKey: null,
    });
    expect(within(form()).getByRole('alert').textContent).toBe(
      'No models returned — you can still type a model id manually.',
    );
    shell.fail('provider_catalog_probe_models', 'Request failed: connection refused');
    fireEvent.click(within(form()).getByRole('button', { name: 'Load models' }));
    await settle();
    expect(within(form()).getByRole('alert').textContent).toBe('Request failed: connection refused');
    shell.answer('provider_catalog_probe_models', [{ id: 'llama3', displayName: 'Llama 3' }]);
    fireEvent.click(within(form()).getByRole('button', { name: 'Load models' }));
    await settle();
    const select = within(form()).getByLabelText('Model') as HTMLSelectElement;
    expect(select.options[1].text).toBe('Llama 3 (llama3)');
    fireEvent.change(select, { target: { value: 'llama3' } });
    expect((within(form()).getByLabelText('Model ID') as HTMLInputElement).value).toBe('llama3');

    // A failed save keeps the form and what was typed.
    shell.fail('provider_connection_create', 'Failed to create provider connection: disk full');
    await submit();
    expect(within(form()).getByRole('alert').textContent).toBe('Failed to create provider connection: disk full');
    expect((within(form()).getByLabelText('Model ID') as HTMLInputElement).value).toBe('llama3');
  });

  it('the provider action "new" opens the chooser once, after the first load', async () => {
    backend([]);
    const view = await openTab('new');
    const chooser = screen.getByRole('dialog', { name: 'Choose a provider' });
    expect(Array.from(chooser.querySelectorAll('h4')).map((h) => h.textContent)).toEqual([
      'Hosted',
      'Local CLI (uses your subscription)',
      'Self-hosted / local',
      'Custom',
    ]);
    fireEvent.click(within(chooser).getByTitle('Close'));
    view.rerender(<SettingsModal isOpen initialTab="provider" initialProviderAction="new" onClose={() => {}} />);
    window.dispatchEvent(new Event('assistant-provider-connections-changed'));
    await settle();
    expect(screen.queryByRole('dialog', { name: 'Choose a provider' })).toBeNull();
  });

  it('a failed list says so; missing catalogue and descriptors only shorten the chooser', async () => {
    shell
      .fail('provider_connection_list', 'boom')
      .fail('provider_connection_list_available', 'x')
      .answer('provider_catalog_list', CATALOG.slice(2, 3));
    await openTab();
    expect(screen.getByRole('alert').textContent).toBe('Failed to load provider connections.');
    fireEvent.click(screen.getByRole('button', { name: '+ Add Connection' }));
    const chooser = screen.getByRole('dialog', { name: 'Choose a provider' });
    expect(Array.from(chooser.querySelectorAll('h4')).map((h) => h.textContent)).toEqual(['Self-hosted / local']);
  });
});
