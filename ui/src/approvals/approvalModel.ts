// The rules of the approval cards and the question panel, apart from their
// rendering: what a path field may hold, which warnings it earns, and what is
// sent back for a choice.
import type { AskUserRequest } from '../api/types';
import type { PendingAskUser } from '../stores/assistantStore';

// ---- shell commands

export type SegmentChoiceKind = 'allowOnce' | 'denyOnce' | 'allowAlways' | 'denyAlways';

export type SegmentDecision =
  | { kind: 'allowOnce' }
  | { kind: 'denyOnce' }
  | { kind: 'allowAlways'; scope: 'agent'; prefix: string }
  | { kind: 'denyAlways'; scope: 'agent'; prefix: string };

export interface PermissionSegment {
  text: string;
  kind: 'simple' | 'opaque';
  suggestedPrefix: string | null;
}

export interface SegmentChoice {
  prefix: string;
  decision: SegmentChoiceKind | null;
}

export const initialSegmentChoice = (segment: PermissionSegment): SegmentChoice => ({
  prefix: segment.suggestedPrefix ?? '',
  decision: null,
});

// An always-decision saves the trimmed prefix field, or the whole segment
// when the field was emptied.
export function segmentDecision(kind: SegmentChoiceKind, segment: PermissionSegment, prefixField: string): SegmentDecision {
  if (kind === 'allowOnce' || kind === 'denyOnce') return { kind };
  const prefix = prefixField.trim() || segment.text;
  return { kind, scope: 'agent', prefix };
}

// The decisions once every segment has one, in segment order; null before.
export function completeDecisions(segments: PermissionSegment[], choices: SegmentChoice[]): SegmentDecision[] | null {
  if (segments.length === 0 || segments.some((_, i) => !choices[i]?.decision)) return null;
  return segments.map((s, i) => segmentDecision(choices[i].decision as SegmentChoiceKind, s, choices[i].prefix));
}

// "Allow all (always)": every persistable prefix is saved; a segment whose
// field is empty runs once.
export function allowAllDecisions(segments: PermissionSegment[], choices: (SegmentChoice | undefined)[]): SegmentDecision[] {
  return segments.map((s, i) => {
    const prefix = (choices[i]?.prefix ?? s.suggestedPrefix ?? '').trim();
    return prefix ? { kind: 'allowAlways', scope: 'agent', prefix } : { kind: 'allowOnce' };
  });
}

export const denyAllDecisions = (segments: PermissionSegment[]): SegmentDecision[] =>
  segments.map(() => ({ kind: 'denyOnce' }));

// ---- path grants

export type PathAccess = 'read_only' | 'read_write';

export type PathGrantDecision =
  | { kind: 'allowOnce'; path: string; access: PathAccess }
  | { kind: 'allowAlways'; path: string; access: PathAccess; scope: 'agent' }
  | { kind: 'deny' };

export const CREDENTIAL_LOCATIONS = [
  '/.ssh',
  '/.gnupg',
  '/.password-store',
  '/.aws',
  '/.config/gcloud',
  '/.kube',
  '/.docker',
  '/.netrc',
  '/.npmrc',
  '/.pypirc',
];

const BROAD_PATHS = new Set(['/', '/home', '/Users', '/etc', '/usr', '/var']);

export const accessLabel = (access: string | null | undefined) => (access === 'read_write' ? 'Read + write' : 'Read only');

// The path as the system will resolve it by name: repeated slashes, "." and
// ".." taken out, no trailing slash. Links are the backend's to follow.
export function normalizePath(path: string): string {
  const absolute = path.startsWith('/');
  const parts: string[] = [];
  for (const part of path.split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') {
      if (parts.length > 0 && parts[parts.length - 1] !== '..') parts.pop();
      else if (!absolute) parts.push(part);
      continue;
    }
    parts.push(part);
  }
  const joined = parts.join('/');
  return absolute ? `/${joined}` : joined;
}

// The field may only narrow: it must name the requested path or a place
// below it once both are normalised, so "/req/../elsewhere" widens.
export function isWithinRequested(field: string, requested: string): boolean {
  if (!field.startsWith('/')) return false;
  const base = normalizePath(requested);
  const asked = normalizePath(field);
  if (asked === base) return true;
  return asked.startsWith(base === '/' ? '/' : `${base}/`);
}

export const isPathInvalid = (field: string, requested: string) => field.trim() === '' || !isWithinRequested(field, requested);

export const isAccessUpgrade = (requested: string | null | undefined, chosen: PathAccess) =>
  requested === 'read_only' && chosen === 'read_write';

export function isCredentialPath(field: string): boolean {
  if (field === '') return false;
  return CREDENTIAL_LOCATIONS.some((loc) => field === loc || field.endsWith(loc) || field.includes(`${loc}/`));
}

// An empty field names no path: it is refused as invalid, not warned about.
export function isBroadPath(field: string): boolean {
  if (field === '') return false;
  const bare = field.replace(/\/+$/, '') || '/';
  if (BROAD_PATHS.has(bare)) return true;
  return /^\/(home|Users)\/[^/]+$/.test(bare);
}

export function pathGrantDecision(kind: 'allowOnce' | 'allowAlways' | 'deny', path: string, access: PathAccess): PathGrantDecision {
  if (kind === 'deny') return { kind };
  if (kind === 'allowOnce') return { kind, path: path.trim(), access };
  return { kind, path: path.trim(), access, scope: 'agent' };
}

// ---- questions

export const OTHER_INDEX = -1;

export interface AskUserChoices {
  single: number | null;
  multi: number[];
  otherTicked: boolean;
  text: string;
}

export const hasChoices = (q: PendingAskUser) => (q.options?.length ?? 0) > 0;
export const isMultiSelect = (q: PendingAskUser) => hasChoices(q) && q.multiSelect === true;

export function canSubmitAnswer(q: PendingAskUser | null, c: AskUserChoices, submitting: boolean): boolean {
  if (!q || submitting) return false;
  const text = c.text.trim() !== '';
  if (!hasChoices(q)) return text;
  if (isMultiSelect(q)) return c.multi.length > 0 || (c.otherTicked && text);
  if (c.single === null) return false;
  if (c.single === OTHER_INDEX) return text;
  return true;
}

export function buildAnswer(q: PendingAskUser, c: AskUserChoices): AskUserRequest {
  const options = q.options ?? [];
  const text = c.text.trim();
  if (isMultiSelect(q)) {
    const indexes = [...c.multi].sort((a, b) => a - b);
    const parts = indexes.map((i) => options[i]?.label ?? '');
    if (c.otherTicked && text) parts.push(text);
    return { pendingId: q.pendingId, answer: parts.join(', '), selectedOptionIndex: null, selectedOptionIndexes: indexes };
  }
  if (hasChoices(q) && c.single !== null && c.single !== OTHER_INDEX) {
    return { pendingId: q.pendingId, answer: options[c.single]?.label ?? '', selectedOptionIndex: c.single, selectedOptionIndexes: null };
  }
  return { pendingId: q.pendingId, answer: text, selectedOptionIndex: null, selectedOptionIndexes: null };
}
