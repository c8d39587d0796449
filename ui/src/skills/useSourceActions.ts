// A skill source's Refresh, Enable or Disable, and Delete, each followed by
// a full reload. One source at a time per action: a second click elsewhere
// is ignored, whatever the state of the last render.
import { type RefObject, useRef, useState } from 'react';

import { skillSourceDelete, skillSourceRefresh, skillSourceSetEnabled } from '../api/commands';
import { errorText } from '../api/core';
import type { SkillSource } from './skillsModel';

type Action = 'refresh' | 'toggle' | 'remove';

export function useSourceActions(
  live: RefObject<boolean>,
  setError: (error: string) => void,
  load: () => Promise<void>,
) {
  const [refreshing, setRefreshing] = useState<string | null>(null);
  const [toggling, setToggling] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const running = useRef({ refresh: false, toggle: false, remove: false });

  const act = async (
    action: Action,
    source: SkillSource,
    mark: (id: string | null) => void,
    call: () => Promise<unknown>,
    fallback: string,
  ) => {
    if (running.current[action]) return;
    running.current[action] = true;
    mark(source.id);
    try {
      await call();
      if (live.current) void load();
    } catch (failure) {
      if (live.current) setError(errorText(failure, fallback));
    } finally {
      running.current[action] = false;
      if (live.current) mark(null);
    }
  };

  const refresh = (source: SkillSource) =>
    act('refresh', source, setRefreshing, () => skillSourceRefresh(source.id), 'Failed to refresh skill source.');
  const toggle = (source: SkillSource) =>
    act(
      'toggle',
      source,
      setToggling,
      () => skillSourceSetEnabled(source.id, !source.enabled),
      'Failed to update skill source.',
    );
  const remove = (source: SkillSource) =>
    act('remove', source, setDeleting, () => skillSourceDelete(source.id), 'Failed to delete skill source.');

  return { refreshing, toggling, deleting, refresh, toggle, remove };
}
