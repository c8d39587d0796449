// Streamed text revealed at a steady pace, a frame at a time, a share of the
// backlog per step so that the display keeps close behind the stream.
import { useEffect, useRef, useState } from 'react';

export const MIN_CHARS_PER_SECOND = 240;
export const STREAMING_SHARE = 0.18;
export const CATCH_UP_SHARE = 0.35;

export function isLinuxDocument(): boolean {
  const attr = document.documentElement.getAttribute('data-platform');
  if (attr !== null) return attr === 'linux';
  return /linux/i.test(navigator.userAgent);
}

export function typewriterFrameRate(): number {
  return isLinuxDocument() ? 18 : 60;
}

// Characters revealed by one step.
export function typewriterStep(backlog: number, frameRate: number, streaming: boolean): number {
  const least = Math.max(2, Math.ceil(MIN_CHARS_PER_SECOND / frameRate));
  const share = streaming ? STREAMING_SHARE : CATCH_UP_SHARE;
  return Math.min(backlog, Math.max(least, Math.ceil(backlog * share)));
}

// A text that is still arriving, read where it is kept: a step reads what
// has arrived by then, so the page around it is not drawn again for every
// delta only to hand it the text.
export interface LiveText {
  read(): string | undefined;
  subscribe(onChange: () => void): () => void;
}

// The text as it stands: while it streams, what the live source holds (or
// held last, once it lets go of it before the text prop takes over).
function useCurrentText(text: string, isStreaming: boolean, live: LiveText | undefined): () => string {
  const held = useRef<string | undefined>(undefined);
  const input = useRef({ text, isStreaming, live });
  input.current = { text, isStreaming, live };
  return useRef(() => {
    const { text: given, isStreaming: streaming, live: source } = input.current;
    if (!streaming || !source) return given;
    const read = source.read();
    if (read !== undefined && read.length >= given.length) held.current = read;
    return held.current !== undefined && held.current.length >= given.length ? held.current : given;
  }).current;
}

export function useTypewriter(text: string, isStreaming: boolean, live?: LiveText): string {
  const current = useCurrentText(text, isStreaming, live);
  const [shown, setShown] = useState(() => (isStreaming ? 0 : text.length));
  const shownRef = useRef(shown);
  const streamingRef = useRef(isStreaming);
  streamingRef.current = isStreaming;
  const frame = useRef(0);
  const lastStep = useRef<number | null>(null);

  const start = useRef(() => {
    if (frame.current) return;
    const rate = typewriterFrameRate();
    const tick = (now: number) => {
      frame.current = 0;
      const full = current();
      if (shownRef.current >= full.length) {
        if (shownRef.current !== full.length) {
          shownRef.current = full.length;
          setShown(full.length);
        }
        return;
      }
      if (lastStep.current === null || now - lastStep.current >= 1000 / rate) {
        lastStep.current = now;
        const next = shownRef.current + typewriterStep(full.length - shownRef.current, rate, streamingRef.current);
        shownRef.current = next;
        setShown(next);
      }
      frame.current = requestAnimationFrame(tick);
    };
    frame.current = requestAnimationFrame(tick);
  }).current;

  useEffect(start, [text, isStreaming, start]);
  useEffect(() => (isStreaming && live ? live.subscribe(start) : undefined), [isStreaming, live, start]);

  useEffect(
    () => () => {
      if (frame.current) cancelAnimationFrame(frame.current);
      frame.current = 0;
    },
    [],
  );

  const full = current();
  return shown >= full.length ? full : full.slice(0, shown);
}
