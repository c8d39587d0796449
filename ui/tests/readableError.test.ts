// Failures as the screen words them: the backend's text stays whole behind
// the sentence.
import { describe, expect, it } from 'vitest';

import { readableError } from '../src/transcript/readableError';

describe('readableError', () => {
  it.each([
    [
      'provider request failed: HTTP 500 Internal Server Error: {"error": {"message": "The server had an error", "type": "server_error"}}',
      'The provider answered HTTP 500: The server had an error',
    ],
    ['provider request failed: HTTP 429 Too Many Requests: {"error": "slow down"}', 'The provider answered HTTP 429: slow down'],
    ['provider request failed: HTTP 401: {"detail": "bad key"}', 'The provider answered HTTP 401: bad key'],
    [
      'Failed to read /home/u/ws/.velk/config.json: No such file or directory (os error 2)',
      'Could not read /home/u/ws/.velk/config.json: it does not exist.',
    ],
    ['Failed to write /srv/x: Permission denied (os error 13)', 'Could not write /srv/x: permission was refused.'],
    ['Claude Code exited with status 127 --- stderr --- sh: claude: not found', 'Claude Code stopped: the program was not found (status 127).'],
    ['Claude Code exited with status exit status: 127 --- stderr --- sh: claude: not found', 'Claude Code stopped: the program was not found (status 127).'],
    ['Claude Code exited with status signal: 9', 'Claude Code was stopped by signal 9.'],
  ])('%s', (raw, summary) => {
    const shown = readableError(raw);
    expect(shown.summary).toBe(summary);
    expect(shown.details).toBe(raw);
  });

  it('leaves a plain sentence, or a body that is not JSON, as it is', () => {
    expect(readableError('The run failed.')).toEqual({ summary: 'The run failed.', details: null });
    const html = 'provider request failed: HTTP 502 Bad Gateway: <html>nginx</html>';
    expect(readableError(html)).toEqual({ summary: html, details: null });
  });

  it('shortens a huge message and keeps it whole in the details', () => {
    const raw = `provider request failed: HTTP 400: {"error": {"message": "${'x'.repeat(5000)}"}}`;
    const shown = readableError(raw);
    expect(Array.from(shown.summary).length).toBe(300);
    expect(shown.summary.endsWith('…')).toBe(true);
    expect(shown.details).toBe(raw);
  });
});
