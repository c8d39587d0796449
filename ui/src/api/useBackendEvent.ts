import { useEffect, useRef } from 'react';

import { listen, unsubscribe } from './core';

// Listens to one backend event while the component is mounted; the latest
// handler is always the one called.
export function useBackendEvent<T>(event: string, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    const pending = listen<T>(event, (message) => latest.current(message.payload));
    pending.catch((error: unknown) => console.warn(`Cannot listen to ${event}:`, error));
    return () => unsubscribe(pending);
  }, [event]);
}
