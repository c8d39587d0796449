// The skills of an agent: searchable, grouped by the source they come from.
import { useMemo, useState } from 'react';

import type { SkillRecord } from './agentModel';
import { RemoveButton } from './controls';

interface SkillsPickerProps {
  skills: SkillRecord[];
  selectedIds: string[];
  onChange(ids: string[]): void;
  disabled?: boolean;
  label?: string;
}

interface Group {
  key: string;
  name: string;
  skills: SkillRecord[];
}

const compare = (a: string, b: string) => a.localeCompare(b);

export function groupSkills(skills: SkillRecord[]): Group[] {
  const groups = new Map<string, Group>();
  for (const skill of skills) {
    const key = skill.sourceId ?? '';
    let group = groups.get(key);
    if (!group) {
      group = { key, name: skill.sourceName || 'Other', skills: [] };
      groups.set(key, group);
    }
    group.skills.push(skill);
  }
  const list = [...groups.values()];
  for (const group of list) group.skills.sort((a, b) => compare(a.name, b.name));
  return list.sort((a, b) => compare(a.name, b.name));
}

export function SkillsPicker({ skills, selectedIds, onChange, disabled = false, label = 'Skills' }: SkillsPickerProps) {
  const [query, setQuery] = useState('');
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());
  const groups = useMemo(() => groupSkills(skills), [skills]);
  const lower = label.toLowerCase();

  if (skills.length === 0) {
    return <p className="settings-hint">No skills available. Add a skill source in app settings.</p>;
  }

  const needle = query.trim().toLowerCase();
  const matches = (skill: SkillRecord) =>
    needle === '' ||
    skill.name.toLowerCase().includes(needle) ||
    (skill.description ?? '').toLowerCase().includes(needle);
  const shown = groups
    .map((group) => ({ ...group, skills: group.skills.filter(matches) }))
    .filter((group) => group.skills.length > 0);
  const listed = shown.flatMap((group) => group.skills);
  const selected = new Set(selectedIds);
  const chosen = listed.filter((skill) => selected.has(skill.id));

  const toggle = (id: string, on: boolean) => {
    if (on) {
      if (!selected.has(id)) onChange([...selectedIds, id]);
    } else {
      onChange(selectedIds.filter((entry) => entry !== id));
    }
  };

  return (
    <div className="skills-picker">
      <div className="skills-picker__toolbar">
        <input
          className="settings-input"
          type="search"
          placeholder="Search skills…"
          aria-label={`Search ${lower}`}
          value={query}
          disabled={disabled}
          onChange={(event) => setQuery(event.target.value)}
        />
        <span className="settings-hint">
          {chosen.length} of {listed.length} selected
        </span>
        {chosen.length > 0 && (
          <button type="button" className="ws-link-button" disabled={disabled} onClick={() => onChange([])}>
            Clear all
          </button>
        )}
      </div>
      {chosen.length > 0 && (
        <ul className="ws-chips" aria-label={`Selected ${lower}`}>
          {chosen.map((skill) => (
            <li key={skill.id} className="ws-chip is-static">
              {skill.name}
              <RemoveButton label={`Remove ${skill.name}`} disabled={disabled} onClick={() => toggle(skill.id, false)} />
            </li>
          ))}
        </ul>
      )}
      {shown.length === 0 ? (
        <p className="settings-hint">No skills match “{query.trim()}”.</p>
      ) : (
        <div className="skills-picker__groups">
          {shown.map((group) => {
            const searching = needle !== '';
            const open = searching || !collapsed.has(group.key);
            const ids = group.skills.map((skill) => skill.id);
            const count = ids.filter((id) => selected.has(id)).length;
            const all = count === ids.length;
            return (
              <section key={group.key} className="skills-picker__group">
                <header className="skills-picker__group-header">
                  <button
                    type="button"
                    className="skills-picker__toggle"
                    aria-expanded={open}
                    disabled={searching || disabled}
                    onClick={() =>
                      setCollapsed((was) => {
                        const next = new Set(was);
                        if (next.has(group.key)) next.delete(group.key);
                        else next.add(group.key);
                        return next;
                      })
                    }
                  >
                    <span aria-hidden="true">{open ? '▾' : '▸'}</span> {group.name}{' '}
                    <span className="settings-hint">
                      {count}/{ids.length}
                    </span>
                  </button>
                  <button
                    type="button"
                    className="ws-link-button"
                    disabled={disabled}
                    onClick={() => {
                      if (all) {
                        const drop = new Set(ids);
                        onChange(selectedIds.filter((id) => !drop.has(id)));
                      } else {
                        const add = ids.filter((id) => !selected.has(id));
                        if (add.length > 0) onChange([...selectedIds, ...add]);
                      }
                    }}
                  >
                    {all ? 'Clear' : 'Select all'}
                  </button>
                </header>
                {open && (
                  <ul className="skills-picker__list">
                    {group.skills.map((skill) => (
                      <li key={skill.id}>
                        <label className="skills-picker__row">
                          <input
                            type="checkbox"
                            checked={selected.has(skill.id)}
                            disabled={disabled}
                            onChange={(event) => toggle(skill.id, event.target.checked)}
                          />
                          <span className="skills-picker__text">
                            <span className="skills-picker__name">{skill.name}</span>
                            {skill.description && (
                              <span className="skills-picker__description" title={skill.description}>
                                {skill.description}
                              </span>
                            )}
                          </span>
                        </label>
                      </li>
                    ))}
                  </ul>
                )}
              </section>
            );
          })}
        </div>
      )}
    </div>
  );
}
