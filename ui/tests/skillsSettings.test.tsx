// The Skills tab through the shell's real bridge: sources with their
// diagnostics, the search, and adding, refreshing, enabling and deleting.
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

import { SettingsModal } from '../src/dialogs/SettingsModal';
import {
  lastPathSegment,
  type Skill,
  type SkillDiagnostic,
  type SkillSource,
  suggestedRepoName,
} from '../src/skills/skillsModel';
import { flush, installFakeShell } from './fakeShell';

const shell = installFakeShell();

const settle = async () => {
  for (let i = 0; i < 4; i += 1) await act(flush);
};

const DEFAULT: SkillSource = {
  id: 'default',
  name: 'VELK skills',
  enabled: true,
  source: { kind: 'git', uri: 'https://example.invalid/velk-skills.git', reference: 'main', local_path: '/c/default' },
  managedKind: 'bundled',
};
const LOCAL: SkillSource = { id: 'local1', name: 'Team', enabled: false, source: { kind: 'local', path: '/srv/team' }, managedKind: null };
const BROKEN: SkillSource = { id: 'gone', name: 'Gone', enabled: true, source: { kind: 'local', path: '/nowhere' } };

const skill = (sourceId: string, name: string, description = ''): Skill => ({
  id: `${sourceId}:${name}`,
  name,
  description,
  sourceId,
  sourcePath: `${name}/SKILL.md`,
});

const SKILLS = [
  skill('default', 'review', 'Reviews a pull request'),
  skill('default', 'deploy', 'Ships to production'),
  skill('local1', 'triage', 'Sorts incoming reports'),
  skill('local1', 'Brief'),
];
const DIAGNOSTICS: SkillDiagnostic[] = [
  { sourceId: 'default', ok: true, message: null },
  { sourceId: 'local1', ok: true, message: 'Source is disabled.' },
  { sourceId: 'gone', ok: false, message: 'Source path does not exist: /nowhere' },
];

function backend(sources = [DEFAULT, LOCAL, BROKEN], skills = SKILLS, diagnostics = DIAGNOSTICS) {
  shell.answer('skills_catalog', () => ({ sources, skills, diagnostics }));
}

async function openTab() {
  render(<SettingsModal isOpen initialTab="skills" onClose={() => {}} />);
  await settle();
}

const card = (id: string) => within(document.querySelector(`[data-skill-source="${id}"]`) as HTMLElement);
const skillNames = (id: string) =>
  Array.from(document.querySelectorAll(`[data-skill-source="${id}"] .skills-item strong`)).map((e) => e.textContent);
const type = (input: HTMLElement, value: string) => fireEvent.change(input, { target: { value } });

beforeEach(() => {
  shell.reset();
  window.matchMedia = vi.fn().mockReturnValue({ matches: false, addEventListener() {} });
});

describe('the texts derived from paths and addresses', () => {
  it('names a folder by its last segment and a repository by its last segment without ".git"', () => {
    const segments: [string, string][] = [
      ['/home/me/skills/', 'skills'],
      ['C:\\work\\team skills\\', 'team skills'],
      ['plain', 'plain'],
      ['///', '///'],
    ];
    for (const [text, name] of segments) expect(lastPathSegment(text), text).toBe(name);
    const repos: [string, string][] = [
      ['https://example.com/acme/skills.git', 'skills'],
      ['https://example.com/acme/.git', 'Skills repo'],
      ['git@example.com:acme/tools', 'tools'],
      ['', 'Skills repo'],
    ];
    for (const [url, name] of repos) expect(suggestedRepoName(url), url).toBe(name);
  });
});

describe('the Skills tab', () => {
  it('words a repository never fetched (a first start offline) as such, the cache path only under Details', async () => {
    const cache = '/home/me/.cache/velk/skill-sources/default';
    backend([DEFAULT, BROKEN], [], [
      { sourceId: 'default', ok: false, message: `Source path does not exist: ${cache}` },
      { sourceId: 'gone', ok: false, message: 'Failed to read /nowhere/a/SKILL.md: Permission denied (os error 13)' },
    ]);
    await openTab();
    const note = document.querySelector('[data-skill-source="default"] .skills-diagnostic') as HTMLElement;
    expect(note.className).toBe('skills-diagnostic is-warning');
    expect(note.querySelector('p')!.textContent).toBe(
      'The VELK skills repository has not been downloaded yet, so its skills are not available. Refresh to download it when you are online.',
    );
    const details = note.querySelector('details')!;
    expect(details.open).toBe(false);
    expect(details.querySelector('pre')!.textContent).toBe(`Source path does not exist: ${cache}`);
    expect(note.querySelector('p')!.textContent).not.toContain(cache);
    // Any other failure reads as the screen words errors, the whole text kept.
    const other = document.querySelector('[data-skill-source="gone"] .skills-diagnostic') as HTMLElement;
    expect(other.className).toBe('skills-diagnostic is-error');
    expect(other.querySelector('p')!.textContent).toBe('Could not read /nowhere/a/SKILL.md: permission was refused.');
    expect(other.querySelector('details pre')!.textContent).toBe('Failed to read /nowhere/a/SKILL.md: Permission denied (os error 13)');
  });

  it('shows each source with its badges, actions, diagnostic and sorted skills', async () => {
    backend();
    await openTab();
    expect(document.querySelector('.skills-sources h4')!.textContent).toBe('Sources 3');
    expect(document.querySelector('.skills-sources__total')!.textContent).toBe('4 skills');

    const def = card('default');
    expect(def.getByText('Default')).toBeTruthy();
    expect(def.getByText('git')).toBeTruthy();
    expect(def.getByText('Read-only. Refresh pulls updates from the VELK skills repository.')).toBeTruthy();
    expect(def.getByText('Ref: main')).toBeTruthy();
    expect(def.getByText('https://example.invalid/velk-skills.git')).toBeTruthy();
    expect(def.getByRole('button', { name: 'Refresh' })).toBeTruthy();
    expect(def.getByRole('button', { name: 'Disable' })).toBeTruthy();
    expect(def.queryByRole('button', { name: 'Delete' })).toBeNull();
    expect(skillNames('default')).toEqual(['deploy', 'review']);

    const local = card('local1');
    expect(local.getByText('Disabled')).toBeTruthy();
    expect(local.queryByRole('button', { name: 'Refresh' })).toBeNull();
    expect(local.getByRole('button', { name: 'Enable' })).toBeTruthy();
    expect(local.getByText('Source is disabled.').parentElement!.className).toBe('skills-diagnostic is-note');
    expect(skillNames('local1')).toEqual(['Brief', 'triage']);

    const broken = card('gone');
    expect(broken.getByText('The folder /nowhere does not exist: its skills cannot be read.').parentElement!.className).toBe(
      'skills-diagnostic is-error',
    );
    expect(broken.getByText('No SKILL.md files discovered.')).toBeTruthy();
    expect(broken.getByText('0 skills')).toBeTruthy();

    // Collapsed cards stay so across a reload.
    fireEvent.click(def.getByRole('button', { name: /VELK skills/ }));
    expect(skillNames('default')).toEqual([]);
    shell.answer('skill_source_set_enabled', null);
    fireEvent.click(local.getByRole('button', { name: 'Enable' }));
    await settle();
    expect(shell.callsOf('skill_source_set_enabled')).toEqual([{ request: { id: 'local1', enabled: true } }]);
    expect(shell.callsOf('skills_catalog')).toHaveLength(2);
    expect(skillNames('default')).toEqual([]);
    expect(card('default').getByRole('button', { name: /VELK skills/ }).getAttribute('aria-expanded')).toBe('false');
  });

  it('searches: a source name shows all its skills, a skill match only the matches', async () => {
    backend();
    await openTab();
    fireEvent.click(card('local1').getByRole('button', { name: /Team/ }));
    const search = screen.getByRole('searchbox', { name: 'Search skills' });
    const cases: [string, Record<string, string[]>, string][] = [
      // "team" names a source: all of its skills, even those not matching.
      [' TEAM ', { local1: ['Brief', 'triage'] }, '2 of 4 skills'],
      // "production" is only in a description.
      ['production', { default: ['deploy'] }, '1 of 4 skills'],
      ['r', { default: ['deploy', 'review'], local1: ['Brief', 'triage'] }, '4 skills'],
    ];
    for (const [query, shown, count] of cases) {
      type(search, query);
      const ids = Array.from(document.querySelectorAll('[data-skill-source]')).map((e) => e.getAttribute('data-skill-source')!);
      expect(ids, query).toEqual(Object.keys(shown));
      for (const [id, names] of Object.entries(shown)) expect(skillNames(id), query).toEqual(names);
      expect(document.querySelector('.skills-sources__total')!.textContent, query).toBe(count);
    }
    // The count on a card follows the same form over its own skills.
    type(search, 'review');
    expect(card('default').getByText('1 of 2 skills')).toBeTruthy();
    // While searching every card is open and cannot be folded.
    type(search, 'triage');
    expect((card('local1').getByRole('button', { name: /Team/ }) as HTMLButtonElement).disabled).toBe(true);
    type(search, 'nothing-like-this');
    expect(screen.getByText('No skills match “nothing-like-this”.')).toBeTruthy();
  });

  it('adds a local source from the directory picker, its name taken from the folder', async () => {
    const sources = [DEFAULT];
    backend(sources, [], []);
    shell
      .answer('plugin:dialog|open', '/home/me/team-skills/')
      .answer('skill_source_add', (args: Record<string, unknown>) => {
        sources.push({ ...LOCAL, id: 'added', name: (args.request as { name: string }).name });
        return null;
      });
    await openTab();
    fireEvent.click(screen.getByRole('button', { name: 'Add source' }));
    const form = within(screen.getByRole('form', { name: 'Add skill source' }));
    const submit = form.getByRole('button', { name: 'Add Source' }) as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    fireEvent.click(form.getByRole('button', { name: 'Choose directory' }));
    await settle();
    expect(shell.callsOf('plugin:dialog|open')).toEqual([
      { options: { directory: true, multiple: false, title: 'Select skill source directory' } },
    ]);
    expect((form.getByPlaceholderText('Company skills') as HTMLInputElement).value).toBe('team-skills');
    expect((form.getByPlaceholderText('/path/to/skills') as HTMLInputElement).value).toBe('/home/me/team-skills/');
    // A name typed first is kept; a cancelled picker changes nothing.
    type(form.getByPlaceholderText('Company skills'), ' Mine ');
    shell.answer('plugin:dialog|open', ['/other', '/second']);
    fireEvent.click(form.getByRole('button', { name: 'Choose directory' }));
    await settle();
    expect((form.getByPlaceholderText('/path/to/skills') as HTMLInputElement).value).toBe('/other');
    expect((form.getByPlaceholderText('Company skills') as HTMLInputElement).value).toBe(' Mine ');
    shell.answer('plugin:dialog|open', null);
    fireEvent.click(form.getByRole('button', { name: 'Choose directory' }));
    await settle();
    expect((form.getByPlaceholderText('/path/to/skills') as HTMLInputElement).value).toBe('/other');

    fireEvent.click(submit);
    await settle();
    expect(shell.callsOf('skill_source_add')).toEqual([{ request: { kind: 'local', name: 'Mine', path: '/other' } }]);
    expect(screen.queryByRole('form', { name: 'Add skill source' })).toBeNull();
    expect(card('added').getByText('Mine')).toBeTruthy();
  });

  it('adds a git source named after its address; refusals reach the banner behind the prefix', async () => {
    backend([], [], []);
    await openTab();
    expect(screen.getByText('No skill sources configured. Add one to discover SKILL.md files.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Add source' }));
    const form = within(screen.getByRole('form', { name: 'Add skill source' }));
    fireEvent.click(form.getByRole('radio', { name: 'Git' }));
    const url = form.getByPlaceholderText('https://github.com/acme/skills.git');
    const name = form.getByPlaceholderText('Company skills') as HTMLInputElement;
    // The suggested name follows the address as it is typed, until a name
    // of the user's own is typed.
    type(url, 'h');
    expect(name.value).toBe('h');
    type(url, 'https://example.com/acme/.git');
    expect(name.value).toBe('Skills repo');
    type(url, 'https://example.com/acme/skills.git');
    expect(name.value).toBe('skills');
    type(name, 'Mine');
    type(url, 'https://example.com/acme/other.git');
    expect(name.value).toBe('Mine');
    // With the name emptied, switching to Git suggests again.
    type(name, '');
    fireEvent.click(form.getByRole('radio', { name: 'Local' }));
    fireEvent.click(form.getByRole('radio', { name: 'Git' }));
    expect(name.value).toBe('other');

    shell.fail('skill_source_add', 'git clone failed: repository not found');
    fireEvent.submit(screen.getByRole('form', { name: 'Add skill source' }));
    await settle();
    expect(shell.callsOf('skill_source_add')).toEqual([
      { request: { kind: 'git', name: 'other', uri: 'https://example.com/acme/other.git' } },
    ]);
    expect(screen.getByRole('alert').textContent).toBe('Failed to add skill source: git clone failed: repository not found');
    expect(screen.getByRole('form', { name: 'Add skill source' })).toBeTruthy();
    type(form.getByPlaceholderText('main, tag, or commit'), ' v2 ');
    shell.answer('skill_source_add', null);
    fireEvent.submit(screen.getByRole('form', { name: 'Add skill source' }));
    await settle();
    expect(shell.callsOf('skill_source_add')[1]).toEqual({
      request: { kind: 'git', name: 'other', uri: 'https://example.com/acme/other.git', reference: 'v2' },
    });
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('refreshes and deletes at the first click, then reloads; a failure shows the backend text', async () => {
    const sources = [DEFAULT, LOCAL];
    backend(sources);
    shell.answer('skill_source_refresh', null).fail('skill_source_delete', 'Skill source not found: local1');
    await openTab();
    fireEvent.click(card('default').getByRole('button', { name: 'Refresh' }));
    expect(card('default').getByRole('button', { name: 'Refreshing...' })).toBeTruthy();
    await settle();
    expect(shell.callsOf('skill_source_refresh')).toEqual([{ id: 'default' }]);
    expect(shell.callsOf('skills_catalog')).toHaveLength(2);

    fireEvent.click(card('local1').getByRole('button', { name: 'Delete' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Failed to delete skill source: Skill source not found: local1');
    shell.answer('skill_source_delete', () => {
      sources.splice(1, 1);
      return null;
    });
    fireEvent.click(card('local1').getByRole('button', { name: 'Delete' }));
    await settle();
    expect(document.querySelector('[data-skill-source="local1"]')).toBeNull();
    // The next successful load clears the banner.
    expect(screen.queryByRole('alert')).toBeNull();

    shell.fail('skills_catalog', 'config unreadable');
    fireEvent.click(card('default').getByRole('button', { name: 'Refresh' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Failed to get skill catalog: config unreadable');
  });
});
