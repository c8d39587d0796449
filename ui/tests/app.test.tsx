import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';

import { act, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

import { App } from '../src/App';
import { resetAssistantStore, useAssistantStore } from '../src/stores/assistantStore';
import { flush, installFakeShell } from './fakeShell';

const shell = installFakeShell({ platform: 'linux', arch: 'x86_64' });

// The document's own splash and its plain script, as index.html has them.
function splash() {
  const html = readFileSync(resolve(__dirname, '../index.html'), 'utf8');
  const markup = /<div id="splash-screen"[\s\S]*?<\/svg>\s*<div class="splash-spinner"><\/div>\s*<\/div>/.exec(html)![0];
  const script = /<script>([\s\S]*?)<\/script>/.exec(html)![1];
  document.body.insertAdjacentHTML('afterbegin', markup);
  (0, eval)(script);
  const splashEl = document.getElementById('splash-screen')!;
  let removals = 0;
  const remove = splashEl.parentNode!.removeChild.bind(splashEl.parentNode);
  splashEl.parentNode!.removeChild = <T extends Node>(child: T): T => {
    removals += 1;
    return remove(child) as T;
  };
  return () => removals;
}

async function open(path: string) {
  window.history.replaceState(null, '', path);
  const view = render(<App />);
  await act(flush);
  return view;
}

beforeEach(() => {
  shell.reset();
  resetAssistantStore();
  window.matchMedia = vi.fn().mockReturnValue({ matches: false, addEventListener() {} });
});

describe('the app', () => {
  it('sends / and /workspace on to /fleet without leaving them in the history', async () => {
    for (const start of ['/', '/workspace']) {
      window.history.replaceState(null, '', '/before');
      window.history.pushState(null, '', start);
      const length = window.history.length;
      const view = await open(start);
      expect(window.location.pathname).toBe('/fleet');
      expect(window.history.length).toBe(length);
      view.unmount();
    }
  });

  it('an unknown path shows the not-found page without the fleet top bar', async () => {
    await open('/settings');
    expect(screen.getByRole('heading', { name: '404' })).toBeTruthy();
    expect(screen.getByText('Page Not Found')).toBeTruthy();
    expect(screen.getByRole('link', { name: 'Go back to Home' }).getAttribute('href')).toBe('/');
    expect(screen.queryByAltText('Velk')).toBeNull();
  });

  it('marks the document with the platform from the shell', async () => {
    await open('/settings');
    const root = document.documentElement;
    expect(root.getAttribute('data-platform')).toBe('linux');
    expect(root.getAttribute('data-device-type')).toBe('desktop');
    expect(root.classList.contains('platform-linux')).toBe(true);
    expect(root.classList.contains('device-desktop')).toBe(true);
    expect(root.classList.contains('platform-unknown')).toBe(false);
  });

  it('the main layout hides the splash once and keeps one assistant subscription', async () => {
    const removals = splash();
    const view = await open('/settings');
    expect(document.getElementById('splash-screen')?.style.opacity).toBe('0');
    window.hideSplashScreen!();
    await act(() => new Promise((done) => setTimeout(done, 350)));
    window.hideSplashScreen!();
    expect(document.getElementById('splash-screen')).toBeNull();
    expect(removals()).toBe(1);

    expect(shell.listenerCount('assistant://event')).toBe(1);
    useAssistantStore.getState().initSession({ id: 's1' });
    shell.emit('assistant://event', {
      sessionId: 's1',
      event: { type: 'assistant_delta', payload: { message_id: 'm1', text: 'hi' } },
    }, { sessionId: 's1' });
    expect(useAssistantStore.getState().streamingText.s1).toEqual({ m1: 'hi' });

    view.unmount();
    await act(flush);
    expect(shell.listenerCount('assistant://event')).toBe(0);
  });

  it('the fleet page shows the backend’s error sentence unchanged', async () => {
    shell.fail('workspace_list', 'Workspace index lock error: poisoned');
    await open('/fleet');
    // The layout's banner and the index page both say it.
    const alerts = screen.getAllByRole('alert').map((a) => a.textContent);
    expect(alerts).toEqual(['Workspace index lock error: poisoned', 'Workspace index lock error: poisoned']);
  });

  it('the fleet page goes on to the newest workspace, replacing itself', async () => {
    shell.answer('workspace_list', [
      { id: 'a', title: 'A', updatedAt: 5 },
      { id: 'b b', title: 'B', updatedAt: 9 },
      { id: 'c', title: 'C', updatedAt: 9 },
    ]);
    shell.answer('workspace_get_snapshot', { workspaceId: 'b b', title: 'Bee', rootPath: '/w/b' });
    window.history.replaceState(null, '', '/before');
    window.history.pushState(null, '', '/fleet');
    const length = window.history.length;
    await open('/fleet');
    await act(flush);
    expect(window.location.pathname).toBe('/workspace/b%20b');
    expect(window.history.length).toBe(length);
    expect(shell.callsOf('workspace_get_snapshot')[0]).toMatchObject({ workspaceId: 'b b' });
    expect(await screen.findByTitle('Click to rename')).toHaveProperty('textContent', 'Bee');
  });
});
