import { useEffect, useRef } from 'react';

import { listen, unsubscribe } from './core';
import type { BackendEventName, BackendEvents } from './events';

// Listens to one backend event while the component is mounted; the latest
// handler is always the one called.
export function useBackendEvent<E extends BackendEventName>(event: E, handler: (payload: BackendEvents[E]) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    const pending = listen(event, (message) => latest.current(message.payload));
    pending.catch((error: unknown) => console.warn(`Cannot listen to ${event}:`, error));
    return () => unsubscribe(pending);
  }, [event]);
}
