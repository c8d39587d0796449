import type { RunStatus } from '../api/types';

const FINISHED = new Set<string>(['completed', 'completed_with_warnings', 'failed', 'cancelled']);
const ACTIVE = new Set<string>(['queued', 'running', 'waiting_for_tool']);

export const isFinishedStatus = (status: RunStatus | string) => FINISHED.has(status);
export const isActiveStatus = (status: RunStatus | string) => ACTIVE.has(status);
