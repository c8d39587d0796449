// One skill source on the Skills tab: its name, state, kind and count on a
// header that folds it, its actions, the diagnostic of its last read, and
// the skills found in it.
import { Button } from '../components/Button';
import { ChevronRightIcon } from '../components/icons';
import { type ShownSource, type SkillDiagnostic, shownDiagnostic, skillCount, sourceLocation } from './skillsModel';

interface SkillSourceCardProps {
  shown: ShownSource;
  diagnostic: SkillDiagnostic | undefined;
  expanded: boolean;
  searching: boolean;
  refreshing: boolean;
  toggling: boolean;
  deleting: boolean;
  onToggleCollapsed(): void;
  onRefresh(): void;
  onToggle(): void;
  onRemove(): void;
}

export function SkillSourceCard({
  shown: { source, skills: sourceSkills, total },
  diagnostic,
  expanded,
  searching,
  refreshing,
  toggling,
  deleting,
  onToggleCollapsed,
  onRefresh,
  onToggle,
  onRemove,
}: SkillSourceCardProps) {
  const shownNote = diagnostic ? shownDiagnostic(source, diagnostic) : null;
  const git = source.source?.kind === 'git';
  const reference = source.source?.kind === 'git' ? source.source.reference : null;
  const location = sourceLocation(source);
  const bodyId = `skills-source-${source.id}`;
  return (
    <li className="skills-card" data-skill-source={source.id}>
      <div className="skills-card__header">
        <button
          type="button"
          className="skills-card__toggle"
          aria-expanded={expanded}
          aria-controls={bodyId}
          disabled={searching}
          onClick={onToggleCollapsed}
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
            <Button size="sm" disabled={refreshing} onClick={onRefresh}>
              {refreshing ? 'Refreshing...' : 'Refresh'}
            </Button>
          )}
          <Button size="sm" disabled={toggling} onClick={onToggle}>
            {source.enabled ? 'Disable' : 'Enable'}
          </Button>
          {!source.managedKind && (
            <Button size="sm" className="button--danger-quiet" disabled={deleting} onClick={onRemove}>
              {deleting ? 'Deleting...' : 'Delete'}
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
            <p className="settings-hint">Read-only. Refresh pulls updates from the VELK skills repository.</p>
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
}
