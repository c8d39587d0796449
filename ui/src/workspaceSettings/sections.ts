// How a section of the workspace settings dialog takes part in its shared
// Save: it hands the dialog a handle that checks its fields at once and
// sends them later, and it reports whether it holds unsaved changes.
import { useEffect, useRef } from 'react';

import type { WorkspaceSnapshot } from '../api/types';

export interface SectionResult {
  ok: boolean;
  error?: string;
}

export interface SectionHandle {
  validate(): SectionResult;
  submit(): Promise<SectionResult>;
}

export interface SectionProps {
  workspaceId: string;
  snapshot: WorkspaceSnapshot | null;
  saving: boolean;
  onDirtyChange(dirty: boolean): void;
  register(handle: SectionHandle | null): void;
}

// The handle the dialog holds stays the same object; it calls whatever the
// section's latest render defined, so that a Save sees the fields as they
// are now.
export function useSectionHandle(
  register: (handle: SectionHandle | null) => void,
  validate: () => SectionResult,
  submit: () => Promise<SectionResult>,
): void {
  const latest = useRef({ validate, submit });
  latest.current = { validate, submit };
  useEffect(() => {
    register({ validate: () => latest.current.validate(), submit: () => latest.current.submit() });
    return () => register(null);
  }, [register]);
}

export function useDirtyReport(dirty: boolean, onDirtyChange: (dirty: boolean) => void): void {
  useEffect(() => {
    onDirtyChange(dirty);
  }, [dirty, onDirtyChange]);
}
