// A failure as the user reads it: the backend's text stays whole (shown on
// request), and the screen leads with a sentence made from its useful part
// — a provider's own message, what the system refused and for which path.

export interface ReadableError {
  // The sentence shown first.
  summary: string;
  // The whole text, when the summary leaves some of it out.
  details: string | null;
}

const MAX_SUMMARY = 300;

// The message a provider's JSON error body carries, in the shapes the
// common APIs use.
function messageOfBody(body: string): string | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(body);
  } catch {
    return null;
  }
  const pick = (value: unknown): string | null => {
    if (typeof value === 'string' && value.trim() !== '') return value.trim();
    if (typeof value !== 'object' || value === null) return null;
    const record = value as Record<string, unknown>;
    for (const key of ['message', 'detail', 'error_description']) {
      if (typeof record[key] === 'string' && (record[key] as string).trim() !== '') return (record[key] as string).trim();
    }
    return pick(record.error);
  };
  return pick(parsed);
}

const OS_REASONS: Record<string, string> = {
  'No such file or directory': 'it does not exist',
  'Permission denied': 'permission was refused',
  'Not a directory': 'a part of the path is not a folder',
  'Is a directory': 'it is a folder',
  'No space left on device': 'the disk is full',
  'Read-only file system': 'the disk is read-only',
};

const EXIT_MEANINGS: Record<string, string> = {
  '126': 'the program could not be run',
  '127': 'the program was not found',
};

function clip(text: string): string {
  const chars = Array.from(text);
  return chars.length <= MAX_SUMMARY ? text : `${chars.slice(0, MAX_SUMMARY - 1).join('')}…`;
}

export function readableError(raw: string): ReadableError {
  const text = raw.trim();
  const whole = (summary: string): ReadableError => ({
    summary: clip(summary),
    details: summary === text ? null : text,
  });

  const http = /HTTP (\d{3})\b[^:{]*:?\s*([\s\S]*)$/.exec(text);
  if (http) {
    const said = messageOfBody(http[2].trim());
    if (said) return whole(`The provider answered HTTP ${http[1]}: ${said}`);
  }

  const os = /^(?:Failed to|Cannot|Could not) ([a-z ]+?) (\/[^:]*|[A-Za-z]:\\[^:]*): (.+?) \(os error \d+\)\s*$/.exec(text);
  if (os) {
    const reason = OS_REASONS[os[3]] ?? os[3].charAt(0).toLowerCase() + os[3].slice(1);
    return whole(`Could not ${os[1]} ${os[2]}: ${reason}.`);
  }

  // The drivers word a status as "exit status: 3" or "signal: 9"; runs
  // stored before that hold the bare number.
  const signal = /^(.+?) exited with status signal: (\d+)\b/.exec(text);
  if (signal) return whole(`${signal[1]} was stopped by signal ${signal[2]}.`);
  const exit = /^(.+?) exited with status (?:exit status: )?(\d+)\s*(?:---|$)/.exec(text);
  if (exit) {
    const meaning = EXIT_MEANINGS[exit[2]];
    return whole(meaning ? `${exit[1]} stopped: ${meaning} (status ${exit[2]}).` : `${exit[1]} stopped with status ${exit[2]}.`);
  }

  return whole(text);
}
