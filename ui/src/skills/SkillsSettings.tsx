// The Skills tab: the skill sources (git repositories the backend checks
// out, or local folders), the skills found in each with the source's
// diagnostic, and a search over them. Every change is followed by a full
// reload, so the tab always shows the backend's view.
import { type FormEvent, useMemo, useRef, useState } from 'react';

import {
  skillSourceAdd,
  skillSourceDelete,
  skillSourceRefresh,
  skillSourceSetEnabled,
  skillsCatalog,
} from '../api/commands';
import { errorText } from '../api/core';
import { openDialog } from '../api/plugins';
import { Button, IconButton } from '../components/Button';
import { ChevronRightIcon, Icon, type IconProps } from '../components/icons';
import { Field, TextField } from '../components/TextField';
import { useTabLoad } from '../settings/useTabLoad';
import {
  type Skill,
  type SkillDiagnostic,
  type SkillSource,
  type SkillsCatalog,
  lastPathSegment,
  shownDiagnostic,
  shownSources,
  skillCount,
  skillsBySource,
  sourceLocation,
  suggestedRepoName,
} from './skillsModel';
import './SkillsSettings.css';

type Kind = 'local' | 'git';

const FolderIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" />
  </Icon>
);

const NO_CORRECTION = { spellCheck: false, autoCorrect: 'off', autoCapitalize: 'off' } as const;

export function SkillsSettings() {
  const [sources, setSources] = useState<SkillSource[]>([]);
  const [skills, setSkills] = useState<Skill[]>([]);
  const [diagnostics, setDiagnostics] = useState<SkillDiagnostic[]>([]);
  const [formOpen, setFormOpen] = useState(false);
  const [kind, setKind] = useState<Kind>('local');
  const [name, setName] = useState('');
  const [directory, setDirectory] = useState('');
  const [uri, setUri] = useState('');
  const [reference, setReference] = useState('');
  // The name the form filled in itself: it follows the directory or the
  // address until the user types a name of their own.
  const [suggested, setSuggested] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [refreshing, setRefreshing] = useState<string | null>(null);
  const [toggling, setToggling] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [search, setSearch] = useState('');
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  // The same action never runs twice at once on the tab, whatever the
  // state of the last render.
  const running = useRef({ refresh: false, toggle: false, remove: false });

  const { loading, error, setError, reload: load, live } = useTabLoad(
    skillsCatalog,
    (answer) => {
      const catalog = (answer ?? {}) as SkillsCatalog;
      setSources(catalog.sources ?? []);
      setSkills(catalog.skills ?? []);
      setDiagnostics(catalog.diagnostics ?? []);
    },
    'Failed to load skill catalog.',
  );

  const groups = useMemo(() => skillsBySource(skills), [skills]);
  const shown = useMemo(() => shownSources(sources, groups, search), [sources, groups, search]);
  const searching = search.trim() !== '';
  const shownCount = shown.reduce((sum, s) => sum + s.skills.length, 0);

  const chooseDirectory = async () => {
    let picked: string | string[] | null;
    try {
      picked = await openDialog({ directory: true, multiple: false, title: 'Select skill source directory' });
    } catch (failure) {
      if (live.current) setError(errorText(failure, 'Failed to open the directory picker.'));
      return;
    }
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (!path || !live.current) return;
    setDirectory(path);
    suggest(lastPathSegment(path));
  };

  const suggest = (next: string) => {
    if (name.trim() && name !== suggested) return;
    setName(next);
    setSuggested(next);
  };

  const switchKind = (next: Kind) => {
    setKind(next);
    if (next === 'git' && uri.trim()) suggest(suggestedRepoName(uri.trim()));
  };

  const add = async (event?: FormEvent) => {
    event?.preventDefault();
    const trimmed = { name: name.trim(), path: directory.trim(), uri: uri.trim(), reference: reference.trim() };
    if (adding || !trimmed.name || !(kind === 'local' ? trimmed.path : trimmed.uri)) return;
    setAdding(true);
    setError('');
    const request: Record<string, unknown> =
      kind === 'local'
        ? { kind, name: trimmed.name, path: trimmed.path }
        : { kind, name: trimmed.name, uri: trimmed.uri, ...(trimmed.reference ? { reference: trimmed.reference } : {}) };
    try {
      await skillSourceAdd(request);
      if (!live.current) return;
      setName('');
      setDirectory('');
      setUri('');
      setReference('');
      setSuggested(null);
      setFormOpen(false);
      void load();
    } catch (failure) {
      if (live.current) setError(errorText(failure, 'Failed to add skill source.'));
    } finally {
      if (live.current) setAdding(false);
    }
  };

  // One source at a time per action: a second click elsewhere is ignored.
  const act = async (
    action: 'refresh' | 'toggle' | 'remove',
    source: SkillSource,
    mark: (id: string | null) => void,
    call: () => Promise<unknown>,
    fallback: string,
  ) => {
    if (running.current[action]) return;
    running.current[action] = true;
    mark(source.id);
    try {
      await call();
      if (live.current) void load();
    } catch (failure) {
      if (live.current) setError(errorText(failure, fallback));
    } finally {
      running.current[action] = false;
      if (live.current) mark(null);
    }
  };

  const toggleCollapsed = (id: string) =>
    setCollapsed((set) => {
      const next = new Set(set);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  const canAdd = !adding && name.trim() !== '' && (kind === 'local' ? directory.trim() : uri.trim()) !== '';

  return (
    <section className="settings-tab skills-settings">
      <header className="settings-tab__header settings-tab__header--row">
        <div>
          <h3>Skills</h3>
          <p>Register skill repositories and assign discovered skills to agents.</p>
        </div>
        <Button variant={formOpen ? 'secondary' : 'primary'} onClick={() => setFormOpen((open) => !open)}>
          {formOpen ? 'Cancel' : 'Add source'}
        </Button>
      </header>

      {error && (
        <div className="banner banner--error" role="alert">
          {error}
        </div>
      )}

      {formOpen && (
        <form className="skills-form" aria-label="Add skill source" onSubmit={(event) => void add(event)} noValidate>
          <div className="skills-form__kind" role="radiogroup" aria-label="Source kind">
            {(['local', 'git'] as const).map((k) => (
              <button
                key={k}
                type="button"
                role="radio"
                aria-checked={kind === k}
                className={kind === k ? 'skills-form__kind-option is-selected' : 'skills-form__kind-option'}
                disabled={adding}
                onClick={() => switchKind(k)}
              >
                {k === 'local' ? 'Local' : 'Git'}
              </button>
            ))}
          </div>
          <TextField
            label="Name"
            placeholder="Company skills"
            value={name}
            onChange={(event) => {
              setName(event.target.value);
              setSuggested(null);
            }}
          />
          {kind === 'local' ? (
            <Field as="label" label="Directory">
              <span className="skills-form__directory">
                <input
                  className="settings-input settings-input--mono"
                  placeholder="/path/to/skills"
                  value={directory}
                  {...NO_CORRECTION}
                  onChange={(event) => setDirectory(event.target.value)}
                />
                <IconButton
                  label="Choose directory"
                  icon={<FolderIcon />}
                  variant="secondary"
                  onClick={() => void chooseDirectory()}
                />
              </span>
            </Field>
          ) : (
            <>
              <TextField
                label="Repository URL"
                mono
                placeholder="https://github.com/acme/skills.git"
                value={uri}
                {...NO_CORRECTION}
                onChange={(event) => {
                  const next = event.target.value;
                  setUri(next);
                  suggest(suggestedRepoName(next));
                }}
              />
              <TextField
                label="Ref"
                mono
                placeholder="main, tag, or commit"
                value={reference}
                {...NO_CORRECTION}
                onChange={(event) => setReference(event.target.value)}
              />
            </>
          )}
          <div className="skills-form__footer">
            <Button type="submit" variant="primary" disabled={!canAdd}>
              {adding ? 'Adding...' : 'Add Source'}
            </Button>
          </div>
        </form>
      )}

      {loading && sources.length === 0 ? (
        <p className="settings-loading">
          <span className="settings-spinner" aria-hidden="true" />
          Loading skills...
        </p>
      ) : sources.length === 0 ? (
        <p className="settings-note">No skill sources configured. Add one to discover SKILL.md files.</p>
      ) : (
        <section className="skills-sources" aria-label="Sources">
          <header className="skills-sources__header">
            <h4>
              Sources <span className="settings-count">{sources.length}</span>
            </h4>
            <span className="skills-sources__total">{skillCount(shownCount, skills.length)}</span>
            <input
              className="settings-input skills-search"
              type="search"
              placeholder="Search skills…"
              aria-label="Search skills"
              value={search}
              onChange={(event) => setSearch(event.target.value)}
            />
          </header>
          {searching && shown.length === 0 && (
            <p className="settings-note">No skills match “{search.trim()}”.</p>
          )}
          <ul className="skills-cards">
            {shown.map(({ source, skills: sourceSkills, total }) => {
              const expanded = searching || !collapsed.has(source.id);
              const diagnostic = diagnostics.find((d) => d.sourceId === source.id);
              const shownNote = diagnostic ? shownDiagnostic(source, diagnostic) : null;
              const git = source.source?.kind === 'git';
              const reference = source.source?.kind === 'git' ? source.source.reference : null;
              const location = sourceLocation(source);
              const bodyId = `skills-source-${source.id}`;
              return (
                <li key={source.id} className="skills-card" data-skill-source={source.id}>
                  <div className="skills-card__header">
                    <button
                      type="button"
                      className="skills-card__toggle"
                      aria-expanded={expanded}
                      aria-controls={bodyId}
                      disabled={searching}
                      onClick={() => toggleCollapsed(source.id)}
                    >
                      <ChevronRightIcon className={expanded ? 'skills-card__chevron is-open' : 'skills-card__chevron'} />
                      <span className="skills-card__name">{source.name}</span>
                      <span className={source.enabled ? 'provider-badge is-on' : 'provider-badge'}>
                        {source.enabled ? 'Enabled' : 'Disabled'}
                      </span>
                      <span className="provider-badge">{source.source?.kind ?? 'local'}</span>
                      {source.managedKind && <span className="provider-badge is-default">Default</span>}
                      <span className="skills-card__count">{skillCount(sourceSkills.length, total)}</span>
                    </button>
                    <div className="skills-card__actions">
                      {git && (
                        <Button
                          size="sm"
                          disabled={refreshing === source.id}
                          onClick={() =>
                            void act(
                              'refresh',
                              source,
                              setRefreshing,
                              () => skillSourceRefresh(source.id),
                              'Failed to refresh skill source.',
                            )
                          }
                        >
                          {refreshing === source.id ? 'Refreshing...' : 'Refresh'}
                        </Button>
                      )}
                      <Button
                        size="sm"
                        disabled={toggling === source.id}
                        onClick={() =>
                          void act(
                            'toggle',
                            source,
                            setToggling,
                            () => skillSourceSetEnabled(source.id, !source.enabled),
                            'Failed to update skill source.',
                          )
                        }
                      >
                        {source.enabled ? 'Disable' : 'Enable'}
                      </Button>
                      {!source.managedKind && (
                        <Button
                          size="sm"
                          className="button--danger-quiet"
                          disabled={deleting === source.id}
                          onClick={() =>
                            void act(
                              'remove',
                              source,
                              setDeleting,
                              () => skillSourceDelete(source.id),
                              'Failed to delete skill source.',
                            )
                          }
                        >
                          {deleting === source.id ? 'Deleting...' : 'Delete'}
                        </Button>
                      )}
                    </div>
                  </div>
                  {shownNote && (
                    <div className={`skills-diagnostic is-${shownNote.tone}`} role={shownNote.tone === 'note' ? undefined : 'status'}>
                      <p>{shownNote.summary}</p>
                      {shownNote.details && (
                        <details className="skills-diagnostic__details">
                          <summary>Details</summary>
                          <pre>{shownNote.details}</pre>
                        </details>
                      )}
                    </div>
                  )}
                  {expanded && (
                    <div className="skills-card__body" id={bodyId}>
                      {location && <code className="skills-card__location">{location}</code>}
                      {source.managedKind && (
                        <p className="settings-hint">
                          Read-only. Refresh pulls updates from the VELK skills repository.
                        </p>
                      )}
                      {git && reference && <p className="settings-hint">Ref: {reference}</p>}
                      {sourceSkills.length === 0 ? (
                        <p className="settings-hint">No SKILL.md files discovered.</p>
                      ) : (
                        <ul className="skills-list">
                          {sourceSkills.map((skill) => (
                            <li key={skill.id} className="skills-item">
                              <strong>{skill.name}</strong>
                              {skill.description && <span>{skill.description}</span>}
                              <code>{skill.sourcePath}</code>
                            </li>
                          ))}
                        </ul>
                      )}
                    </div>
                  )}
                </li>
              );
            })}
          </ul>
        </section>
      )}
    </section>
  );
}
