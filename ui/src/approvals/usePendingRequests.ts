// The waiting requests of one workspace as a stack of cards: the listing
// and the request events append, the resolved events and a successful
// submission remove; one submission runs at a time for the whole stack.
import { type RefObject, useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';

import { errorText, listen, unsubscribe } from '../api/core';
import { focusAfterCardLeft, revealCard } from './approvalFocus';

export interface PendingRequestKind<T extends { requestId: string }> {
  list(workspaceId: string): Promise<unknown[]>;
  submit(requestId: string, args: Record<string, unknown>): Promise<unknown>;
  requestEvent: 'permissions://request' | 'path-grants://request';
  resolvedEvent: 'permissions://resolved' | 'path-grants://resolved';
  // Whether an event payload is a request this stack can show.
  accepts(payload: unknown): payload is T;
}

export interface PendingRequests<T> {
  requests: T[];
  submittingId: string | null;
  error: string;
  collapsed: Set<string>;
  toggleCollapsed(requestId: string): void;
  submit(requestId: string, args: Record<string, unknown>): void;
  // Attached to the stack: the first card is brought into view when the
  // stack fills.
  stackRef: RefObject<HTMLDivElement | null>;
}

export function usePendingRequests<T extends { requestId: string; workspaceId?: string | null }>(
  kind: PendingRequestKind<T>,
  workspaceId: string | null | undefined,
): PendingRequests<T> {
  const [requests, setRequests] = useState<T[]>([]);
  const [submittingId, setSubmittingId] = useState<string | null>(null);
  const [error, setError] = useState('');
  const [collapsed, setCollapsed] = useState<Set<string>>(() => new Set());
  const inFlight = useRef(false);
  // Bumped on every change of workspace: answers of an older one are dropped.
  const generation = useRef(0);

  const append = useCallback((incoming: T[]) => {
    if (incoming.length === 0) return;
    setRequests((shown) => {
      const ids = new Set(shown.map((r) => r.requestId));
      const added: T[] = [];
      for (const r of incoming) {
        if (ids.has(r.requestId)) continue;
        ids.add(r.requestId);
        added.push(r);
      }
      return added.length ? [...shown, ...added] : shown;
    });
  }, []);

  // Set when a card leaves: once the page no longer holds it, the focus it
  // may have held goes on to the next card or the composer.
  const refocus = useRef(false);
  useLayoutEffect(() => {
    if (!refocus.current) return;
    refocus.current = false;
    focusAfterCardLeft();
  }, [requests]);

  const remove = useCallback((requestId: string) => {
    setRequests((shown) => (shown.some((r) => r.requestId === requestId) ? shown.filter((r) => r.requestId !== requestId) : shown));
    refocus.current = true;
    setCollapsed((set) => {
      if (!set.has(requestId)) return set;
      const next = new Set(set);
      next.delete(requestId);
      return next;
    });
  }, []);

  useEffect(() => {
    const mine = ++generation.current;
    setRequests([]);
    setError('');
    setSubmittingId(null);
    setCollapsed(new Set());
    inFlight.current = false;
    if (!workspaceId) return;
    const live = () => generation.current === mine;
    const requested = listen(kind.requestEvent, ({ payload }) => {
      if (live() && kind.accepts(payload) && payload.workspaceId === workspaceId) append([payload]);
    });
    const resolved = listen(kind.resolvedEvent, ({ payload }) => {
      if (live() && typeof payload?.requestId === 'string') remove(payload.requestId);
    });
    kind.list(workspaceId).then(
      (listed) => {
        if (live() && Array.isArray(listed)) append(listed.filter((r): r is T => kind.accepts(r)));
      },
      () => {},
    );
    return () => {
      generation.current += 1;
      unsubscribe(requested);
      unsubscribe(resolved);
    };
  }, [kind, workspaceId, append, remove]);

  const submit = useCallback(
    (requestId: string, args: Record<string, unknown>) => {
      if (inFlight.current) return;
      inFlight.current = true;
      const mine = generation.current;
      setSubmittingId(requestId);
      setError('');
      kind.submit(requestId, args).then(
        () => {
          if (generation.current !== mine) return;
          inFlight.current = false;
          setSubmittingId(null);
          remove(requestId);
        },
        (failure: unknown) => {
          if (generation.current !== mine) return;
          inFlight.current = false;
          setSubmittingId(null);
          setError(errorText(failure, 'Failed to submit decision'));
        },
      );
    },
    [kind, remove],
  );

  const toggleCollapsed = useCallback((requestId: string) => {
    setCollapsed((set) => {
      const next = new Set(set);
      if (next.has(requestId)) next.delete(requestId);
      else next.add(requestId);
      return next;
    });
  }, []);

  const stackRef = useRef<HTMLDivElement | null>(null);
  const lastCount = useRef(0);
  useLayoutEffect(() => {
    const before = lastCount.current;
    lastCount.current = requests.length;
    if (before !== 0 || requests.length === 0) return;
    const first = stackRef.current?.querySelector('.approval-card');
    if (first) revealCard(first);
  }, [requests.length]);

  return { requests, submittingId, error, collapsed, toggleCollapsed, submit, stackRef };
}

// What the user has chosen on each card: given when a request first shows,
// kept while it is shown, dropped with it. A change returns the new choice
// at once, so that two clicks before a render both count.
export function useRequestChoices<T extends { requestId: string }, C>(
  requests: T[],
  initial: (request: T) => C,
): [(request: T) => C, (requestId: string, change: (choice: C) => C) => C | undefined] {
  const [choices, setChoices] = useState<Record<string, C>>({});
  const held = useRef<Record<string, C>>({});
  const requestsRef = useRef(requests);
  requestsRef.current = requests;
  const initialRef = useRef(initial);
  initialRef.current = initial;

  useEffect(() => {
    const shown = new Set(requests.map((r) => r.requestId));
    const kept = Object.keys(held.current).filter((id) => shown.has(id));
    if (kept.length === Object.keys(held.current).length) return;
    held.current = Object.fromEntries(kept.map((id) => [id, held.current[id]]));
    setChoices(held.current);
  }, [requests]);

  const choiceOf = useCallback((request: T) => choices[request.requestId] ?? initial(request), [choices, initial]);
  const setChoice = useCallback((requestId: string, change: (choice: C) => C) => {
    const request = requestsRef.current.find((r) => r.requestId === requestId);
    const current = held.current[requestId] ?? (request ? initialRef.current(request) : undefined);
    if (current === undefined) return undefined;
    const next = change(current);
    held.current = { ...held.current, [requestId]: next };
    setChoices(held.current);
    return next;
  }, []);
  return [choiceOf, setChoice];
}
