// A stand-in for the browser's layout, which jsdom does not have: the scroll
// container has a fixed height, the canvas is as high as its style says, a
// row is as high as its content's data-h attribute, and animation frames and
// size observers run when the test says so.
import { act } from '@testing-library/react';
import { vi } from 'vitest';

export const VIEWPORT_PX = 600;
// The scroll container's height now: a test shrinks it as a banner, a card
// or a taller composer would.
let viewportPx = VIEWPORT_PX;
export function setViewportHeight(px: number): void {
  viewportPx = px;
}

const scrollTops = new WeakMap<Element, number>();
let observers: FakeResizeObserver[] = [];

class FakeResizeObserver {
  targets: Element[] = [];
  constructor(private readonly callback: ResizeObserverCallback) {
    observers.push(this);
  }
  observe(target: Element) {
    this.targets.push(target);
  }
  unobserve() {}
  disconnect() {
    this.targets = [];
    observers = observers.filter((o) => o !== this);
  }
  fire() {
    if (this.targets.length) this.callback([], this as unknown as ResizeObserver);
  }
}

function canvasHeight(el: Element): number {
  const canvas = el.querySelector(':scope > .virtual-list__canvas') as HTMLElement | null;
  return canvas ? parseFloat(canvas.style.height) || 0 : 0;
}

export function installLayoutFake(): void {
  viewportPx = VIEWPORT_PX;
  const proto = HTMLElement.prototype;
  Object.defineProperty(proto, 'clientHeight', {
    configurable: true,
    get(this: HTMLElement) {
      return this.querySelector(':scope > .virtual-list__canvas') ? viewportPx : 0;
    },
  });
  Object.defineProperty(proto, 'scrollHeight', {
    configurable: true,
    get(this: HTMLElement) {
      return Math.max(canvasHeight(this), this.clientHeight);
    },
  });
  Object.defineProperty(proto, 'scrollTop', {
    configurable: true,
    get(this: HTMLElement) {
      return scrollTops.get(this) ?? 0;
    },
    set(this: HTMLElement, value: number) {
      const max = Math.max(0, this.scrollHeight - this.clientHeight);
      scrollTops.set(this, Math.min(Math.max(0, value), max));
    },
  });
  proto.scrollTo = function scrollTo(this: HTMLElement, options?: ScrollToOptions | number) {
    const top = typeof options === 'number' ? options : (options?.top ?? 0);
    this.scrollTop = top;
    this.dispatchEvent(new Event('scroll'));
  } as typeof proto.scrollTo;
  proto.getBoundingClientRect = function rect(this: HTMLElement) {
    let height = 0;
    if (this.classList.contains('virtual-list__row')) {
      const inner = this.querySelector('[data-h]') as HTMLElement | null;
      height = inner ? Number(inner.dataset.h) : 0;
    } else if (this.classList.contains('virtual-list__footer')) {
      const inner = this.querySelector('[data-h]') as HTMLElement | null;
      height = inner ? Number(inner.dataset.h) : 0;
    }
    return { x: 0, y: 0, top: 0, left: 0, right: 0, bottom: height, width: 0, height, toJSON: () => ({}) } as DOMRect;
  };
  vi.stubGlobal('ResizeObserver', FakeResizeObserver);
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => setTimeout(() => cb(performance.now()), 0) as unknown as number);
  vi.stubGlobal('cancelAnimationFrame', (id: number) => clearTimeout(id));
}

// Lets pending frames and timers run, and the renders they cause.
export async function settle(rounds = 4): Promise<void> {
  for (let i = 0; i < rounds; i++) {
    await act(() => new Promise((done) => setTimeout(done, 1)));
  }
}

// Every size observer reports, as after a relayout.
export async function resizeAll(): Promise<void> {
  await act(async () => {
    for (const o of [...observers]) o.fire();
  });
  await settle();
}

export async function scrollTo(el: HTMLElement, top: number): Promise<void> {
  await act(async () => {
    el.scrollTop = top;
    el.dispatchEvent(new Event('scroll'));
  });
  await settle();
}
