import { useEffect, useState } from 'react';

import { bridge } from './api/core';

export type Platform = 'windows' | 'macos' | 'linux' | 'unknown';

export function platformFromValue(value: unknown): Platform {
  return value === 'windows' || value === 'macos' || value === 'linux' ? value : 'unknown';
}

export function platformFromUserAgent(userAgent: string): Platform {
  const ua = userAgent.toLowerCase();
  if (ua.includes('win')) return 'windows';
  if (ua.includes('mac')) return 'macos';
  if (ua.includes('linux')) return 'linux';
  return 'unknown';
}

// The os plugin's value that the shell injects into the page; no call.
export function detectPlatform(): Platform {
  try {
    const os = bridge().os;
    if (!os) throw new Error('The shell gave no operating system details.');
    return platformFromValue(os.platform);
  } catch (error) {
    console.warn('Platform detection fell back to the user agent:', error);
    return platformFromUserAgent(navigator.userAgent);
  }
}

export function usePlatform(): Platform {
  const [platform, setPlatform] = useState<Platform>('unknown');
  useEffect(() => {
    setPlatform(detectPlatform());
  }, []);
  return platform;
}

const PLATFORMS: Platform[] = ['windows', 'macos', 'linux', 'unknown'];

export function applyPlatform(platform: Platform): void {
  const root = document.documentElement;
  root.setAttribute('data-platform', platform);
  root.setAttribute('data-device-type', 'desktop');
  for (const other of PLATFORMS) root.classList.remove(`platform-${other}`);
  root.classList.add(`platform-${platform}`, 'device-desktop');
}
