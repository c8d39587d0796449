// A settings tab's load of its records, on mount and again on demand: the
// loading flag, the error banner's text (cleared by each new load), and
// answers dropped once the tab has gone.
import { useCallback, useEffect, useRef, useState } from 'react';

import { errorText } from '../api/core';

export function useTabLoad<T>(fetch: () => Promise<T>, apply: (value: T) => void, fallback: string) {
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const live = useRef(true);
  const latest = useRef({ fetch, apply, fallback });
  latest.current = { fetch, apply, fallback };

  const reload = useCallback(async () => {
    setLoading(true);
    setError('');
    try {
      const value = await latest.current.fetch();
      if (live.current) latest.current.apply(value);
    } catch (failure) {
      if (live.current) setError(errorText(failure, latest.current.fallback));
    } finally {
      if (live.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    live.current = true;
    void reload();
    return () => {
      live.current = false;
    };
  }, [reload]);

  return { loading, error, setError, reload, live };
}
