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

export function useTypewriter(text: string, isStreaming: boolean): string {
  const [shown, setShown] = useState(() => (isStreaming ? 0 : text.length));
  const shownRef = useRef(shown);
  const input = useRef({ text, isStreaming });
  input.current = { text, isStreaming };
  const frame = useRef(0);
  const lastStep = useRef<number | null>(null);

  useEffect(() => {
    if (frame.current) return;
    const rate = typewriterFrameRate();
    const tick = (now: number) => {
      frame.current = 0;
      const { text: current, isStreaming: streaming } = input.current;
      if (shownRef.current >= current.length) {
        if (shownRef.current !== current.length) {
          shownRef.current = current.length;
          setShown(current.length);
        }
        return;
      }
      if (lastStep.current === null || now - lastStep.current >= 1000 / rate) {
        lastStep.current = now;
        const next = shownRef.current + typewriterStep(current.length - shownRef.current, rate, streaming);
        shownRef.current = next;
        setShown(next);
      }
      frame.current = requestAnimationFrame(tick);
    };
    frame.current = requestAnimationFrame(tick);
  }, [text, isStreaming]);

  useEffect(
    () => () => {
      if (frame.current) cancelAnimationFrame(frame.current);
      frame.current = 0;
    },
    [],
  );

  return shown >= text.length ? text : text.slice(0, shown);
}
