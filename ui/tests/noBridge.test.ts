// A page without the shell's bridge (a plain browser): calls fail as
// rejections and the platform comes from the user agent.
import { describe, expect, it, vi } from 'vitest';

import { workspaceList } from '../src/api/commands';
import { detectPlatform, platformFromUserAgent, platformFromValue } from '../src/platform';

describe('without the shell bridge', () => {
  it('a call rejects with a sentence instead of throwing', async () => {
    await expect(workspaceList()).rejects.toBe('The VELK shell bridge is not available.');
  });

  it('platform detection warns and falls back to the user agent', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15');
    expect(detectPlatform()).toBe('linux');
    expect(warn).toHaveBeenCalledOnce();
  });

  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'windows'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'macos'],
    ['Mozilla/5.0 (X11; Linux x86_64)', 'linux'],
    ['Mozilla/5.0 (X11; FreeBSD amd64)', 'unknown'],
  ])('user agent %s is %s', (ua, platform) => {
    expect(platformFromUserAgent(ua)).toBe(platform);
  });

  it('only the three known platform values count', () => {
    expect(['windows', 'macos', 'linux', 'freebsd', undefined].map(platformFromValue)).toEqual([
      'windows', 'macos', 'linux', 'unknown', 'unknown',
    ]);
  });
});
