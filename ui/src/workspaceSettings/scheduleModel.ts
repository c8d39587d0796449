// The schedule editor's rules: what a stored kind becomes in the editor,
// what may be saved, and how fire times read.
import type { ScheduleKind } from '../api/types';

// Days of the week count from 1 = Sunday in the schedule's cron dialect, so
// the chips name days by their names: the crontab text 1-5 would run Sunday
// to Thursday.
export const QUICK_PATTERNS: { label: string; expression: string }[] = [
  { label: 'Hourly', expression: '0 * * * *' },
  { label: 'Daily 9am', expression: '0 9 * * *' },
  { label: 'Daily midnight', expression: '0 0 * * *' },
  { label: 'Weekdays 9am', expression: '0 9 * * MON-FRI' },
  { label: 'Mondays 9am', expression: '0 9 * * MON' },
  { label: 'Monthly', expression: '0 0 1 * *' },
];

export const INTERVAL_PRESETS: { minutes: number; label: string }[] = [
  { minutes: 5, label: '5 minutes' },
  { minutes: 15, label: '15 minutes' },
  { minutes: 30, label: '30 minutes' },
  { minutes: 60, label: '1 hour' },
  { minutes: 120, label: '2 hours' },
  { minutes: 360, label: '6 hours' },
  { minutes: 720, label: '12 hours' },
  { minutes: 1440, label: '24 hours' },
];

export function intervalLabel(minutes: number): string {
  if (minutes === 0) return 'On demand';
  return (INTERVAL_PRESETS.find((p) => p.minutes === minutes) ?? INTERVAL_PRESETS[2]).label;
}

export function normalizeKind(stored: unknown): ScheduleKind {
  const kind = stored as Partial<Record<string, unknown>> | null | undefined;
  if (kind && kind.type === 'cron') {
    return {
      type: 'cron',
      expression: typeof kind.expression === 'string' ? kind.expression : '',
      timezone: typeof kind.timezone === 'string' ? kind.timezone : '',
    };
  }
  if (kind && kind.type === 'interval') {
    return { type: 'interval', intervalMinutes: typeof kind.intervalMinutes === 'number' ? kind.intervalMinutes : 30 };
  }
  return { type: 'interval', intervalMinutes: 30 };
}

export type KindCheck = { ok: true; kind: ScheduleKind | null } | { ok: false; error: string };

export function checkKind(enabled: boolean, kind: ScheduleKind): KindCheck {
  if (!enabled) return { ok: true, kind: null };
  if (kind.type === 'interval') {
    const minutes = Number(kind.intervalMinutes);
    if (!Number.isFinite(minutes) || minutes < 1 || minutes > 1440) {
      return { ok: false, error: 'Interval must be between 1 minute and 24 hours.' };
    }
    return { ok: true, kind: { type: 'interval', intervalMinutes: minutes } };
  }
  const expression = kind.expression.trim();
  const timezone = kind.timezone.trim();
  if (expression === '') return { ok: false, error: 'Cron expression is required.' };
  if (timezone === '') return { ok: false, error: 'Timezone is required.' };
  return { ok: true, kind: { type: 'cron', expression, timezone } };
}

export function switchType(kind: ScheduleKind, to: ScheduleKind['type'], systemZone: string): ScheduleKind {
  if (kind.type === to) return kind;
  if (to === 'cron') return { type: 'cron', expression: '0 * * * *', timezone: systemZone || 'UTC' };
  return { type: 'interval', intervalMinutes: 30 };
}

export function formatAbsolute(ms: number, now = new Date()): string {
  try {
    const at = new Date(ms);
    const options: Intl.DateTimeFormatOptions = {
      month: 'short',
      day: 'numeric',
      hour: '2-digit',
      minute: '2-digit',
    };
    if (at.getFullYear() !== now.getFullYear()) options.year = 'numeric';
    const text = at.toLocaleString(undefined, options);
    if (text === 'Invalid Date') throw new RangeError(text);
    return text;
  } catch {
    try {
      return new Date(ms).toISOString();
    } catch {
      return String(ms);
    }
  }
}

export function formatRelative(ms: number, now = Date.now()): string | null {
  const diff = ms - now;
  if (!Number.isFinite(diff) || diff <= 0) return 'now';
  const minutes = Math.round(diff / 60_000);
  if (minutes < 60) return `in ${minutes}m`;
  const hours = Math.round(minutes / 60);
  if (hours < 48) return `in ${hours}h`;
  const days = Math.round(hours / 24);
  if (days < 30) return `in ${days}d`;
  return null;
}
