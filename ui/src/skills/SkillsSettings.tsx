// The Skills tab: the skill sources (git repositories the backend checks
// out, or local folders), the skills found in each with the source's
// diagnostic, and a search over them. Every change is followed by a full
// reload, so the tab always shows the backend's view.
import { useMemo, useState } from 'react';

import { skillsCatalog } from '../api/commands';
import { Button } from '../components/Button';
import { useTabLoad } from '../settings/useTabLoad';
import { SkillSourceCard } from './SkillSourceCard';
import { SkillSourceForm } from './SkillSourceForm';
import {
  type Skill,
  type SkillDiagnostic,
  type SkillSource,
  type SkillsCatalog,
  shownSources,
  skillCount,
  skillsBySource,
} from './skillsModel';
import { useSkillSourceForm } from './useSkillSourceForm';
import { useSourceActions } from './useSourceActions';
import './SkillsSettings.css';

export function SkillsSettings() {
  const [sources, setSources] = useState<SkillSource[]>([]);
  const [skills, setSkills] = useState<Skill[]>([]);
  const [diagnostics, setDiagnostics] = useState<SkillDiagnostic[]>([]);
  const [search, setSearch] = useState('');
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());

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
  const form = useSkillSourceForm(live, setError, load);
  const actions = useSourceActions(live, setError, load);

  const groups = useMemo(() => skillsBySource(skills), [skills]);
  const shown = useMemo(() => shownSources(sources, groups, search), [sources, groups, search]);
  const searching = search.trim() !== '';
  const shownCount = shown.reduce((sum, s) => sum + s.skills.length, 0);

  const toggleCollapsed = (id: string) =>
    setCollapsed((set) => {
      const next = new Set(set);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  return (
    <section className="settings-tab skills-settings">
      <header className="settings-tab__header settings-tab__header--row">
        <div>
          <h3>Skills</h3>
          <p>Register skill repositories and assign discovered skills to agents.</p>
        </div>
        <Button variant={form.formOpen ? 'secondary' : 'primary'} onClick={() => form.setFormOpen((open) => !open)}>
          {form.formOpen ? 'Cancel' : 'Add source'}
        </Button>
      </header>

      {error && (
        <div className="banner banner--error" role="alert">
          {error}
        </div>
      )}

      {form.formOpen && <SkillSourceForm form={form} />}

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
            {shown.map((entry) => {
              const { source } = entry;
              return (
                <SkillSourceCard
                  key={source.id}
                  shown={entry}
                  diagnostic={diagnostics.find((d) => d.sourceId === source.id)}
                  expanded={searching || !collapsed.has(source.id)}
                  searching={searching}
                  refreshing={actions.refreshing === source.id}
                  toggling={actions.toggling === source.id}
                  deleting={actions.deleting === source.id}
                  onToggleCollapsed={() => toggleCollapsed(source.id)}
                  onRefresh={() => void actions.refresh(source)}
                  onToggle={() => void actions.toggle(source)}
                  onRemove={() => void actions.remove(source)}
                />
              );
            })}
          </ul>
        </section>
      )}
    </section>
  );
}
