// The virtual list on a fake layout: which rows are in the DOM, where the
// view stays when rows change, and when the owner hears about the top.
import { act, fireEvent, render } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

import { computeLayout, visibleRange, VirtualList } from '../src/components/VirtualList';
import { installLayoutFake, resizeAll, scrollTo, setViewportHeight, settle, VIEWPORT_PX } from './layoutFake';

interface Row {
  id: string;
  h: number;
}

const rows = (n: number, h = 50, prefix = 'r'): Row[] => Array.from({ length: n }, (_, i) => ({ id: `${prefix}${i}`, h }));
const key = (row: Row) => row.id;
const draw = (row: Row) => (
  <div data-h={row.h} data-testid="row">
    {row.id}
  </div>
);
const shownIds = (container: HTMLElement) =>
  [...container.querySelectorAll('.virtual-list__row')].map((el) => el.getAttribute('data-key'));
const scroller = (container: HTMLElement) => container.querySelector('.list') as HTMLElement;

beforeEach(() => installLayoutFake());

describe('the visible range', () => {
  const layout = computeLayout(['a', 'b', 'c', 'd', 'e'], new Map(), 100, 10, 0);
  it.each([
    // scrollTop, height, overscan -> first, last
    [0, 100, 0, 0, 1],
    [115, 100, 0, 1, 2],
    [0, 10_000, 0, 0, 4],
    [440, 100, 0, 4, 4],
    [220, 10, 100, 1, 3],
  ])('at %i with %i px and %i overscan renders rows %i..%i', (top, height, overscan, first, last) => {
    expect(visibleRange(layout.rows, top, height, overscan)).toEqual([first, last]);
  });

  it('is empty for no rows, and counts gaps and the footer into the height', () => {
    expect(visibleRange([], 0, 100, 0)).toEqual([0, -1]);
    expect(layout.total).toBe(5 * 100 + 4 * 10);
    expect(computeLayout(['a'], new Map([['a', 30]]), 100, 10, 56).total).toBe(86);
    const joined = computeLayout(['a', 'b', 'c'], new Map(), 100, 10, 0, new Set(['b']));
    expect(joined.rows.map((r) => r.top)).toEqual([0, 100, 210]);
  });
});

describe('VirtualList', () => {
  it('keeps only the rows near the viewport of 10,000 in the DOM, wherever it is scrolled', async () => {
    const items = rows(10_000);
    const { container } = render(
      <VirtualList className="list" items={items} itemKey={key} renderItem={draw} estimateSize={50} overscan={300} />,
    );
    await settle();
    const atTop = shownIds(container);
    // 600 px of view and 300 px below, at 50 px a row, plus the one that starts at the edge.
    expect(atTop.length).toBe(19);
    expect(atTop[0]).toBe('r0');

    await scrollTo(scroller(container), 250_000);
    const middle = shownIds(container);
    expect(middle.length).toBeLessThanOrEqual(26);
    expect(middle).toContain('r5000');
    expect(middle).not.toContain('r0');
  });

  it('an empty list renders only its footer, and an upward wheel at the top still asks for older rows', async () => {
    const onApproachTop = vi.fn();
    const { container } = render(
      <VirtualList
        className="list"
        items={[] as Row[]}
        itemKey={key}
        renderItem={draw}
        footer={<div data-h={20}>footer</div>}
        onApproachTop={onApproachTop}
      />,
    );
    await settle();
    expect(shownIds(container)).toEqual([]);
    expect(container.textContent).toBe('footer');
    fireEvent.wheel(scroller(container), { deltaY: -40 });
    expect(onApproachTop).toHaveBeenCalledTimes(1);
  });

  it('starts at the bottom, follows a growing row there, and stops following once the user scrolls up', async () => {
    const items = rows(40);
    const view = render(
      <VirtualList className="list" items={items} itemKey={key} renderItem={draw} estimateSize={50} initialScrollToBottom />,
    );
    await settle();
    const el = scroller(view.container);
    const bottom = () => el.scrollHeight - el.clientHeight;
    expect(el.scrollTop).toBe(bottom());

    const grown = [...items.slice(0, 39), { id: 'r39', h: 400 }];
    view.rerender(<VirtualList className="list" items={grown} itemKey={key} renderItem={draw} estimateSize={50} initialScrollToBottom />);
    await resizeAll();
    expect(el.scrollHeight).toBe(39 * 50 + 400);
    expect(el.scrollTop).toBe(bottom());

    await scrollTo(el, el.scrollTop - 300);
    const reading = el.scrollTop;
    const taller = [...items.slice(0, 39), { id: 'r39', h: 800 }];
    view.rerender(<VirtualList className="list" items={taller} itemKey={key} renderItem={draw} estimateSize={50} initialScrollToBottom />);
    await resizeAll();
    expect(el.scrollTop).toBe(reading);

    // Back within 180 px of the bottom, it follows again.
    await scrollTo(el, bottom() - 100);
    const tallest = [...items.slice(0, 39), { id: 'r39', h: 1200 }];
    view.rerender(<VirtualList className="list" items={tallest} itemKey={key} renderItem={draw} estimateSize={50} initialScrollToBottom />);
    await resizeAll();
    expect(el.scrollTop).toBe(bottom());
  });

  it('keeps its end in view when it shrinks while the user is there, and leaves a user who scrolled up alone', async () => {
    const view = render(<VirtualList className="list" items={rows(40)} itemKey={key} renderItem={draw} estimateSize={50} initialScrollToBottom />);
    await settle();
    const el = scroller(view.container);
    const bottom = () => el.scrollHeight - el.clientHeight;
    expect(el.scrollTop).toBe(bottom());
    // A banner above and a card below take 232 px of the list's height.
    setViewportHeight(VIEWPORT_PX - 232);
    await resizeAll();
    expect(el.scrollTop).toBe(bottom());

    await scrollTo(el, el.scrollTop - 400);
    const reading = el.scrollTop;
    setViewportHeight(VIEWPORT_PX - 300);
    await resizeAll();
    expect(el.scrollTop).toBe(reading);
  });

  it('keeps the row being read at the top edge when a page of older rows is prepended', async () => {
    const onApproachTop = vi.fn();
    const items = rows(100);
    const view = render(
      <VirtualList className="list" items={items} itemKey={key} renderItem={draw} estimateSize={50} onApproachTop={onApproachTop} />,
    );
    await settle();
    const el = scroller(view.container);
    await scrollTo(el, 2000);
    await scrollTo(el, 500);
    expect(onApproachTop).toHaveBeenCalledTimes(1);
    // Row r10 starts at 500.
    const older = [...rows(30, 80, 'old'), ...items];
    view.rerender(
      <VirtualList className="list" items={older} itemKey={key} renderItem={draw} estimateSize={50} onApproachTop={onApproachTop} />,
    );
    await settle();
    // Thirty older rows at the 50 px estimate, then measured at 80 px each.
    await resizeAll();
    expect(el.scrollTop).toBe(30 * 80 + 500);
  });

  it('a new forced key scrolls to the bottom from far up; the same key again does nothing', async () => {
    const items = rows(200);
    const list = (force: string, list = items) => (
      <VirtualList className="list" items={list} itemKey={key} renderItem={draw} estimateSize={50} forceScrollToBottomKey={force} />
    );
    const view = render(list('m1'));
    await settle();
    const el = scroller(view.container);
    expect(el.scrollTop).toBe(0);
    view.rerender(list('m2'));
    await settle();
    expect(el.scrollTop).toBe(200 * 50 - VIEWPORT_PX);

    await scrollTo(el, 1000);
    view.rerender(list('m2', [...items, { id: 'extra', h: 50 }]));
    await settle();
    expect(el.scrollTop).toBe(1000);
  });

  it('a row that leaves and re-enters the range keeps its measured height', async () => {
    const items = [{ id: 'big', h: 500 }, ...rows(100)];
    const view = render(<VirtualList className="list" items={items} itemKey={key} renderItem={draw} estimateSize={50} overscan={0} />);
    await settle();
    const el = scroller(view.container);
    const total = () => parseFloat((view.container.querySelector('.virtual-list__canvas') as HTMLElement).style.height);
    expect(total()).toBe(500 + 100 * 50);
    await scrollTo(el, 3000);
    expect(shownIds(view.container)).not.toContain('big');
    expect(total()).toBe(500 + 100 * 50);
    await act(async () => {
      el.scrollTop = 0;
      el.dispatchEvent(new Event('scroll'));
    });
    await settle();
    expect(shownIds(view.container)[0]).toBe('big');
  });

  it('the footer stays below a growing last row whose measurement is throttled', async () => {
    const list = (items: Row[]) => (
      <VirtualList
        className="list"
        items={items}
        itemKey={key}
        renderItem={draw}
        estimateSize={50}
        footer={<div data-h={20}>working</div>}
        throttledMeasureKeys={new Set(['r2'])}
        measureThrottleMs={250}
      />
    );
    const view = render(list(rows(3)));
    await settle();
    const footer = view.container.querySelector('.virtual-list__footer') as HTMLElement;
    const total = () => parseFloat((view.container.querySelector('.virtual-list__canvas') as HTMLElement).style.height);
    expect(footer.style.top).toBe('150px');
    view.rerender(list([...rows(2), { id: 'r2', h: 300 }]));
    await resizeAll();
    // The layout has not caught up yet; the footer has.
    expect(total()).toBe(150 + 20);
    expect(footer.style.top).toBe('400px');
    await act(() => new Promise((done) => setTimeout(done, 300)));
    await settle();
    expect(total()).toBe(400 + 20);
    expect(footer.style.top).toBe('400px');
  });
});
