// The rules of the Skills tab that do not depend on React: the catalogue's
// records, the search over sources and skills, and the texts derived from
// paths and repository addresses.
import { readableError } from '../transcript/readableError';

export type SkillSourceLocation =
  | { kind: 'git'; uri?: string | null; reference?: string | null; local_path?: string | null }
  | { kind: 'local'; path?: string | null };

export interface SkillSource {
  id: string;
  name: string;
  enabled: boolean;
  source?: SkillSourceLocation | null;
  managedKind?: string | null;
}

export interface Skill {
  id: string;
  name: string;
  description?: string | null;
  sourceId: string;
  sourcePath: string;
}

export interface SkillDiagnostic {
  sourceId: string;
  ok: boolean;
  message?: string | null;
}

export interface SkillsCatalog {
  sources?: SkillSource[] | null;
  skills?: Skill[] | null;
  diagnostics?: SkillDiagnostic[] | null;
}

export function lastPathSegment(text: string): string {
  const path = text.replace(/\\/g, '/').replace(/\/+$/, '');
  const last = path.slice(path.lastIndexOf('/') + 1);
  return last || text;
}

export function suggestedRepoName(url: string): string {
  return lastPathSegment(url).replace(/\.git$/, '') || 'Skills repo';
}

export function sourceLocation(source: SkillSource): string {
  const where = source.source;
  if (where?.kind === 'local') return where.path ?? '';
  if (where?.kind === 'git') return where.uri || where.local_path || '';
  return '';
}

export function skillsBySource(skills: Skill[]): Map<string, Skill[]> {
  const groups = new Map<string, Skill[]>();
  for (const skill of skills) {
    const group = groups.get(skill.sourceId);
    if (group) group.push(skill);
    else groups.set(skill.sourceId, [skill]);
  }
  for (const group of groups.values()) group.sort((a, b) => a.name.localeCompare(b.name));
  return groups;
}

export interface ShownSource {
  source: SkillSource;
  skills: Skill[];
  total: number;
}

// A source whose name matches shows all its skills; any other shows the
// skills whose name or description matches, and is hidden without one.
export function shownSources(sources: SkillSource[], groups: Map<string, Skill[]>, search: string): ShownSource[] {
  const query = search.trim().toLowerCase();
  const out: ShownSource[] = [];
  for (const source of sources) {
    const all = groups.get(source.id) ?? [];
    if (!query || source.name.toLowerCase().includes(query)) {
      out.push({ source, skills: all, total: all.length });
      continue;
    }
    const matching = all.filter(
      (skill) =>
        skill.name.toLowerCase().includes(query) || (skill.description ?? '').toLowerCase().includes(query),
    );
    if (matching.length > 0) out.push({ source, skills: matching, total: all.length });
  }
  return out;
}

export function skillCount(shown: number, total: number): string {
  if (shown === total) return `${total} ${total === 1 ? 'skill' : 'skills'}`;
  return `${shown} of ${total} skills`;
}

// A source's diagnostic as the user reads it: a sentence, with the
// backend's whole text kept for a disclosure when the sentence leaves some
// out. A repository that was never fetched (offline at the first start, say)
// is not broken: it says so, and how to fetch it.
export interface ShownDiagnostic {
  tone: 'note' | 'warning' | 'error';
  summary: string;
  details: string | null;
}

const MISSING_PATH = 'Source path does not exist: ';

export function shownDiagnostic(source: SkillSource, diagnostic: SkillDiagnostic): ShownDiagnostic | null {
  const message = (diagnostic.message ?? '').trim();
  if (!message) return null;
  if (diagnostic.ok) return { tone: 'note', summary: message, details: null };
  if (message.startsWith(MISSING_PATH)) {
    const path = message.slice(MISSING_PATH.length);
    if (source.source?.kind === 'git') {
      const what = source.managedKind ? 'The VELK skills repository' : 'This repository';
      return {
        tone: 'warning',
        summary: `${what} has not been downloaded yet, so its skills are not available. Refresh to download it when you are online.`,
        details: message,
      };
    }
    return { tone: 'error', summary: `The folder ${path} does not exist: its skills cannot be read.`, details: null };
  }
  const readable = readableError(message);
  return { tone: 'error', summary: readable.summary, details: readable.details };
}
