// The workspace's schedule: on or off, every N minutes or a cron expression
// in a time zone, with the next fire times previewed as the user types, and
// the immediate Pause/Resume and Run now that do not wait for Save.
import { useEffect, useRef, useState } from 'react';

import {
  workspaceHostTimezone,
  workspacePreviewSchedule,
  workspaceRunNow,
  workspaceSetSchedule,
  workspaceSetSchedulePaused,
} from '../api/commands';
import { errorText } from '../api/core';
import type { ScheduleKind } from '../api/types';
import { Button } from '../components/Button';
import { Card } from '../components/Card';
import { Listbox } from '../components/Listbox';
import { Field, TextField } from '../components/TextField';
import { Tabs } from '../components/Tabs';
import {
  checkKind,
  formatAbsolute,
  formatRelative,
  INTERVAL_PRESETS,
  intervalLabel,
  normalizeKind,
  QUICK_PATTERNS,
  switchType,
} from './scheduleModel';
import { type SectionProps, type SectionResult, useDirtyReport, useSectionHandle } from './sections';
import { SectionError, Switch } from './controls';

interface ScheduleProps extends SectionProps {
  onSnapshotRefresh?(): unknown;
}

const INTERVAL_OPTIONS = INTERVAL_PRESETS.map((preset) => ({ value: preset.minutes, label: preset.label }));

// Expressions and zone names are not prose.
const PLAIN_TEXT = { type: 'text', spellCheck: false, autoCorrect: 'off', autoCapitalize: 'off' } as const;

function localZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || '';
  } catch {
    return '';
  }
}

export function WorkspaceScheduleSettings({
  workspaceId,
  snapshot,
  saving,
  onDirtyChange,
  register,
  onSnapshotRefresh,
}: ScheduleProps) {
  const storedEnabled = snapshot?.scheduleEnabled === true;
  const storedPaused = snapshot?.schedulePaused === true;
  const storedKind = normalizeKind(snapshot?.scheduleKind);
  const storedText = JSON.stringify(storedKind);

  const [enabled, setEnabled] = useState(storedEnabled);
  const [kind, setKind] = useState<ScheduleKind>(storedKind);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [preview, setPreview] = useState<number[]>([]);
  const [previewError, setPreviewError] = useState('');
  const [systemZone, setSystemZone] = useState('UTC');
  const previewSeq = useRef(0);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // A new stored schedule (after a refresh) replaces the copy being edited.
  useEffect(() => {
    setEnabled(storedEnabled);
    setKind(JSON.parse(storedText) as ScheduleKind);
  }, [storedEnabled, storedText]);

  useEffect(() => {
    workspaceHostTimezone().then(
      (zone) => {
        if (mounted.current && typeof zone === 'string' && zone !== '') setSystemZone(zone);
      },
      () => {
        const zone = localZone();
        if (mounted.current && zone) setSystemZone(zone);
      },
    );
  }, []);

  // Every change asks again; only the answer to the latest question counts.
  const expression = kind.type === 'cron' ? kind.expression.trim() : '';
  const timezone = kind.type === 'cron' ? kind.timezone.trim() : '';
  useEffect(() => {
    const seq = ++previewSeq.current;
    if (!enabled || kind.type !== 'cron' || expression === '' || timezone === '') {
      setPreview([]);
      setPreviewError('');
      return;
    }
    workspacePreviewSchedule({ type: 'cron', expression, timezone }, 3).then(
      (times) => {
        if (!mounted.current || seq !== previewSeq.current) return;
        setPreview(Array.isArray(times) ? times : []);
        setPreviewError('');
      },
      (failure: unknown) => {
        if (!mounted.current || seq !== previewSeq.current) return;
        setPreview([]);
        setPreviewError(errorText(failure, 'Invalid schedule.'));
      },
    );
  }, [enabled, kind.type, expression, timezone]);

  useDirtyReport(enabled !== storedEnabled || JSON.stringify(kind) !== storedText, onDirtyChange);

  const validate = (): SectionResult => {
    const checked = checkKind(enabled, kind);
    if (!checked.ok) {
      setError(checked.error);
      return { ok: false, error: checked.error };
    }
    setError('');
    return { ok: true };
  };

  useSectionHandle(register, validate, async () => {
    const checked = checkKind(enabled, kind);
    if (!checked.ok) {
      setError(checked.error);
      return { ok: false, error: checked.error };
    }
    setError('');
    try {
      await workspaceSetSchedule(workspaceId, checked.kind);
      return { ok: true };
    } catch (failure) {
      const message = errorText(failure, 'Failed to save schedule.');
      setError(message);
      return { ok: false, error: message };
    }
  });

  const immediate = async (action: () => Promise<unknown>, fallback: string) => {
    setBusy(true);
    setError('');
    try {
      await action();
      await onSnapshotRefresh?.();
    } catch (failure) {
      if (mounted.current) setError(errorText(failure, fallback));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const locked = busy || saving;
  const off = locked || !enabled;

  return (
    <div className="settings-tab ws-settings-section">
      <header className="settings-tab__header">
        <h3>Schedule</h3>
        <p>
          When enabled, the main agent runs on the chosen schedule. Sub-agents are invoked on demand by the main agent —
          they don't have their own schedules.
        </p>
      </header>
      <Switch label="Run on a recurring schedule" checked={enabled} disabled={locked} onChange={setEnabled} />
      <div className="ws-settings-field">
        <span className="ws-settings-label">Schedule type</span>
        <Tabs
          label="Schedule type"
          className="ws-schedule-type"
          value={kind.type}
          items={[
            { id: 'interval', label: 'Interval', disabled: off },
            { id: 'cron', label: 'Cron', disabled: off },
          ]}
          onChange={(to) => {
            if (!off) setKind((was) => switchType(was, to, systemZone));
          }}
        />
      </div>
      {kind.type === 'interval' ? (
        <Card tone="sunken" className="ws-schedule-card">
          <Field label="Interval" htmlFor={`${workspaceId}-interval`}>
            <Listbox
              id={`${workspaceId}-interval`}
              options={INTERVAL_OPTIONS}
              value={kind.intervalMinutes}
              valueLabel={intervalLabel(kind.intervalMinutes)}
              disabled={off}
              onChange={(minutes) => setKind({ type: 'interval', intervalMinutes: minutes })}
            />
          </Field>
          <p className="settings-hint">
            {enabled
              ? `Fires ${kind.intervalMinutes} minutes after the previous completion. Use Cron for fixed-time schedules.`
              : 'Stored for later if you re-enable scheduling.'}
          </p>
        </Card>
      ) : (
        <Card tone="sunken" className="ws-schedule-card">
          <Field label="Quick patterns">
            <div className="ws-chips">
              {QUICK_PATTERNS.map((pattern) => (
                <button
                  key={pattern.expression}
                  type="button"
                  className={kind.expression === pattern.expression ? 'ws-chip is-active' : 'ws-chip'}
                  title={pattern.expression}
                  aria-pressed={kind.expression === pattern.expression}
                  disabled={off}
                  onClick={() => setKind({ ...kind, expression: pattern.expression })}
                >
                  {pattern.label}
                </button>
              ))}
            </div>
          </Field>
          <TextField
            label="Cron expression"
            hint="5 fields: minute · hour · day-of-month · month · day-of-week"
            mono
            placeholder="0 9 * * MON-FRI"
            {...PLAIN_TEXT}
            value={kind.expression}
            disabled={off}
            onChange={(event) => setKind({ ...kind, expression: event.target.value })}
          />
          <Field
            label="Timezone"
            htmlFor={`${workspaceId}-timezone`}
            hint={
              <>
                IANA timezone name.
                {kind.timezone !== systemZone && (
                  <>
                    {' '}
                    <button
                      type="button"
                      className="ws-link-button"
                      disabled={off}
                      onClick={() => setKind({ ...kind, timezone: systemZone })}
                    >
                      Use system timezone ({systemZone})
                    </button>
                  </>
                )}
              </>
            }
          >
            <input
              id={`${workspaceId}-timezone`}
              className="settings-input"
              placeholder="America/New_York"
              {...PLAIN_TEXT}
              value={kind.timezone}
              disabled={off}
              onChange={(event) => setKind({ ...kind, timezone: event.target.value })}
            />
          </Field>
          <Field label="Next runs">
            {previewError ? (
              <div className="banner banner--error ws-preview-error">{previewError}</div>
            ) : preview.length === 0 ? (
              <p className="settings-hint">Enter a valid expression and timezone to preview upcoming runs.</p>
            ) : (
              <ul className="ws-preview" aria-label="Next runs">
                {preview.map((at) => {
                  const relative = formatRelative(at);
                  return (
                    <li key={at}>
                      <span>{formatAbsolute(at)}</span>
                      {relative && <span className="ws-preview__relative">{relative}</span>}
                    </li>
                  );
                })}
              </ul>
            )}
          </Field>
        </Card>
      )}
      {storedEnabled && (
        <div className="ws-schedule-status">
          <span className={storedPaused ? 'ws-status-dot is-paused' : 'ws-status-dot is-running'} aria-hidden="true" />
          <span>{storedPaused ? 'Paused' : 'Running'}</span>
          <Button
            size="sm"
            disabled={locked}
            onClick={() =>
              void immediate(() => workspaceSetSchedulePaused(workspaceId, !storedPaused), 'Failed to update pause state.')
            }
          >
            {storedPaused ? 'Resume' : 'Pause'}
          </Button>
        </div>
      )}
      <SectionError>{error}</SectionError>
      {storedEnabled && !storedPaused && (
        <div>
          <Button
            disabled={locked}
            onClick={() => void immediate(() => workspaceRunNow(workspaceId), 'Failed to trigger run.')}
          >
            Run now
          </Button>
        </div>
      )}
    </div>
  );
}
