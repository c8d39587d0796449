import { fireEvent, render, screen } from '@testing-library/react';
import { useRef, useState } from 'react';
import { describe, expect, it, vi } from 'vitest';

import { Button } from '../src/components/Button';
import { Dialog } from '../src/components/Dialog';
import { Listbox } from '../src/components/Listbox';
import { Menu } from '../src/components/Menu';
import { Select } from '../src/components/Select';
import { Tabs } from '../src/components/Tabs';
import { Field, TextField } from '../src/components/TextField';
import { nextIndex } from '../src/components/useRovingFocus';
import { AppearanceSettings } from '../src/settings/AppearanceSettings';

const active = () => document.activeElement as HTMLElement | null;
const tab = (shift = false) => fireEvent.keyDown(active() ?? document.body, { key: 'Tab', shiftKey: shift });
const escape = () => fireEvent.keyDown(active() ?? document.body, { key: 'Escape' });

// A page with an opener, a dialog with three controls and, inside it, the
// opener of a second dialog.
function Page({ busy = false, named = false }: { busy?: boolean; named?: boolean }) {
  const [outer, setOuter] = useState(false);
  const [inner, setInner] = useState(false);
  const second = useRef<HTMLInputElement>(null);
  return (
    <>
      <button onClick={() => setOuter(true)}>Open</button>
      <Dialog
        open={outer}
        onClose={() => setOuter(false)}
        title="Outer"
        closeButton
        busy={busy}
        initialFocus={named ? second : undefined}
      >
        <input aria-label="first" />
        <input aria-label="second" ref={second} />
        <button disabled>Off</button>
        <button hidden>Hidden</button>
        <Button onClick={() => setInner(true)}>More</Button>
        <Dialog open={inner} onClose={() => setInner(false)} label="Inner">
          <Button>Inside</Button>
        </Dialog>
      </Dialog>
    </>
  );
}

describe('the dialog', () => {
  it('takes the focus in, keeps Tab inside both ways, and gives it back on Escape', () => {
    render(<Page />);
    const opener = screen.getByRole('button', { name: 'Open' });
    opener.focus();
    fireEvent.click(opener);
    expect(active()?.getAttribute('aria-label')).toBe('Close');
    const seen: string[] = [];
    for (let i = 0; i < 5; i++) {
      tab();
      seen.push(active()?.getAttribute('aria-label') ?? active()?.textContent ?? '');
    }
    // Disabled and hidden controls are passed over; after the last comes the first.
    expect(seen).toEqual(['first', 'second', 'More', 'Close', 'first']);
    tab(true);
    tab(true);
    expect(active()?.textContent).toBe('More');
    expect(document.body.style.overflow).toBe('hidden');
    escape();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(active()).toBe(opener);
    expect(document.body.style.overflow).toBe('');
  });

  it('focuses the control it is given', () => {
    render(<Page named />);
    fireEvent.click(screen.getByRole('button', { name: 'Open' }));
    expect(active()?.getAttribute('aria-label')).toBe('second');
  });

  it('Escape and Tab belong to the topmost dialog; closing it returns to the one below', () => {
    render(<Page />);
    fireEvent.click(screen.getByRole('button', { name: 'Open' }));
    const more = screen.getByRole('button', { name: 'More' });
    more.focus();
    fireEvent.click(more);
    expect(active()?.textContent).toBe('Inside');
    tab();
    tab(true);
    expect(active()?.textContent).toBe('Inside');
    // Focus that wanders to the dialog below is taken back.
    screen.getByLabelText('first').focus();
    expect(active()?.textContent).toBe('Inside');
    escape();
    expect(screen.queryByRole('dialog', { name: 'Inner' })).toBeNull();
    expect(screen.getByRole('dialog', { name: 'Outer' })).toBeTruthy();
    expect(active()).toBe(more);
    escape();
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('a busy dialog ignores Escape and its backdrop; a press inside never closes it', () => {
    const onClose = vi.fn();
    const view = render(
      <Dialog open busy onClose={onClose} label="Busy">
        <p>Working</p>
      </Dialog>,
    );
    escape();
    fireEvent.mouseDown(document.querySelector('.dialog-backdrop')!);
    expect(onClose).not.toHaveBeenCalled();
    // Nothing to focus: the panel itself holds the focus.
    expect(active()).toBe(screen.getByRole('dialog'));
    view.rerender(
      <Dialog open onClose={onClose} label="Busy">
        <p>Working</p>
      </Dialog>,
    );
    fireEvent.mouseDown(screen.getByRole('dialog'));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(document.querySelector('.dialog-backdrop')!);
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

function RowMenu({ onPick }: { onPick(label: string): void }) {
  return (
    <Menu
      label="Row actions"
      items={[
        { label: 'Star', onSelect: () => onPick('Star') },
        { label: 'Fork', disabled: true, onSelect: () => onPick('Fork') },
        { label: 'Settings', onSelect: () => onPick('Settings') },
        { label: 'Delete', danger: true, onSelect: () => onPick('Delete') },
      ]}
      trigger={(props) => (
        <button {...props} aria-label="More actions">
          …
        </button>
      )}
    />
  );
}

describe('the menu', () => {
  it('opens on a click with its first item focused; arrows skip disabled items and wrap; Home and End', () => {
    const onPick = vi.fn();
    render(<RowMenu onPick={onPick} />);
    const trigger = screen.getByRole('button', { name: 'More actions' });
    expect(trigger.getAttribute('aria-expanded')).toBe('false');
    fireEvent.click(trigger);
    expect(trigger.getAttribute('aria-expanded')).toBe('true');
    expect(active()?.textContent).toBe('Star');
    const key = (name: string) => {
      fireEvent.keyDown(active()!, { key: name });
      return active()?.textContent;
    };
    expect([key('ArrowDown'), key('ArrowDown'), key('ArrowDown'), key('ArrowUp'), key('End'), key('Home')]).toEqual([
      'Settings',
      'Delete',
      'Star',
      'Delete',
      'Delete',
      'Star',
    ]);
    key('End');
    fireEvent.click(active()!);
    expect(onPick).toHaveBeenCalledWith('Delete');
    expect(screen.queryByRole('menu')).toBeNull();
    expect(active()).toBe(trigger);
  });

  it('opens from the keyboard, closes on Escape back to its button, and on a press outside', () => {
    const onPick = vi.fn();
    render(
      <>
        <RowMenu onPick={onPick} />
        <p>elsewhere</p>
      </>,
    );
    const trigger = screen.getByRole('button', { name: 'More actions' });
    trigger.focus();
    fireEvent.keyDown(trigger, { key: 'ArrowUp' });
    expect(active()?.textContent).toBe('Delete');
    escape();
    expect(screen.queryByRole('menu')).toBeNull();
    expect(active()).toBe(trigger);
    fireEvent.keyDown(trigger, { key: 'ArrowDown' });
    expect(screen.getByRole('menu', { name: 'Row actions' })).toBeTruthy();
    fireEvent.mouseDown(screen.getByText('elsewhere'));
    expect(screen.queryByRole('menu')).toBeNull();
    expect(onPick).not.toHaveBeenCalled();
  });
});

describe('roving focus', () => {
  it.each([
    // key, from, count, orientation, to
    ['ArrowRight', 0, 3, 'horizontal', 1],
    ['ArrowRight', 2, 3, 'horizontal', 0],
    ['ArrowLeft', 0, 3, 'horizontal', 2],
    ['ArrowDown', 0, 3, 'horizontal', null],
    ['ArrowDown', 1, 3, 'vertical', 2],
    ['ArrowUp', -1, 3, 'vertical', 2],
    ['ArrowLeft', 1, 3, 'both', 0],
    ['Home', 2, 3, 'both', 0],
    ['End', 0, 3, 'both', 2],
    ['ArrowRight', 0, 0, 'both', null],
    ['a', 0, 3, 'both', null],
  ] as const)('%s from %i of %i (%s) goes to %s', (key, from, count, orientation, to) => {
    expect(nextIndex(key, from, count, orientation)).toBe(to);
  });

  it('tabs are one Tab stop; arrow keys move and show the tab', () => {
    function Pick() {
      const [value, setValue] = useState<'output' | 'input' | 'raw'>('output');
      return (
        <Tabs<'output' | 'input' | 'raw'>
          label="Details"
          value={value}
          onChange={setValue}
          items={[
            { id: 'output', label: 'Output' },
            { id: 'input', label: 'Input' },
            { id: 'raw', label: 'Raw' },
          ]}
        />
      );
    }
    render(<Pick />);
    const tabs = screen.getAllByRole('tab');
    expect(tabs.map((t) => t.tabIndex)).toEqual([0, -1, -1]);
    tabs[0].focus();
    fireEvent.keyDown(tabs[0], { key: 'ArrowLeft' });
    expect(active()?.textContent).toBe('Raw');
    expect(screen.getByRole('tab', { selected: true }).textContent).toBe('Raw');
    expect(screen.getAllByRole('tab').map((t) => t.tabIndex)).toEqual([-1, -1, 0]);
  });

  it('the theme choice takes arrow keys and applies what it reaches', () => {
    window.localStorage.setItem('velk.theme', 'light');
    render(<AppearanceSettings />);
    const light = screen.getByRole('radio', { name: /Light/ });
    expect(screen.getAllByRole('radio').map((r) => r.tabIndex)).toEqual([0, -1, -1]);
    light.focus();
    fireEvent.keyDown(light, { key: 'ArrowDown' });
    expect(screen.getByRole('radio', { checked: true }).textContent).toContain('Dark');
    expect(active()).toBe(screen.getByRole('radio', { name: /Dark/ }));
    expect(window.localStorage.getItem('velk.theme')).toBe('dark');
    expect(document.documentElement.dataset.theme).toBe('dark');
  });
});

describe('the select', () => {
  it('is the native control, named and changed as one', () => {
    const onChange = vi.fn();
    render(
      <Select aria-label="Model" value="b" onChange={(event) => onChange(event.target.value)}>
        <option value="a">A</option>
        <option value="b">B</option>
      </Select>,
    );
    const select = screen.getByRole('combobox', { name: 'Model' }) as HTMLSelectElement;
    expect(select.value).toBe('b');
    fireEvent.change(select, { target: { value: 'a' } });
    expect(onChange).toHaveBeenCalledWith('a');
  });
});

describe('the fields', () => {
  it.each([
    ['a text field', <TextField key="f" label="Name" hint="Shown to you" defaultValue="x" />, 'INPUT'],
    ['a text area', <TextField key="f" label="Name" hint="Shown to you" multiline rows={3} defaultValue="x" />, 'TEXTAREA'],
    [
      'a field naming its control by id',
      <Field key="f" label="Name" htmlFor="name" hint="Shown to you">
        <input id="name" defaultValue="x" />
      </Field>,
      'INPUT',
    ],
    [
      'a field whose control names itself by the label',
      <Field key="f" label="Name" labelId="name-label" hint="Shown to you">
        <Select aria-labelledby="name-label" defaultValue="x">
          <option value="x">X</option>
        </Select>
      </Field>,
      'SELECT',
    ],
  ])('%s names its control by the label and shows the hint after it', (_, field, tag) => {
    const { container } = render(field);
    const control = screen.getByLabelText(/^Name/);
    expect(control.tagName).toBe(tag);
    const hint = screen.getByText('Shown to you');
    expect(control.compareDocumentPosition(hint) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(container.firstElementChild?.classList.contains('settings-field')).toBe(true);
  });

  it('gives a text control the shared class, the mono one on request, and the screen’s own', () => {
    render(<TextField label="Path" mono className="wide" />);
    expect([...screen.getByLabelText('Path').classList]).toEqual(['settings-input', 'wide', 'settings-input--mono']);
  });
});

describe('the listbox', () => {
  const OPTIONS = [
    { value: 'a', label: 'Alpha' },
    { value: 'b', label: 'Beta' },
  ];

  function Picker({ onChange }: { onChange(value: string): void }) {
    const [value, setValue] = useState('b');
    return (
      <>
        <Listbox
          options={OPTIONS}
          value={value}
          onChange={(next) => {
            setValue(next);
            onChange(next);
          }}
        />
        <p>Elsewhere</p>
      </>
    );
  }

  it('shows the chosen label, marks the chosen option, and closes on a pick or a press outside', () => {
    const onChange = vi.fn();
    render(<Picker onChange={onChange} />);
    const trigger = screen.getByRole('button', { name: 'Beta' });
    fireEvent.click(trigger);
    expect(screen.getByRole('option', { name: 'Beta' }).getAttribute('aria-selected')).toBe('true');
    expect(trigger.getAttribute('data-owns-escape')).toBe('');
    fireEvent.mouseDown(screen.getByText('Elsewhere'));
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(trigger.hasAttribute('data-owns-escape')).toBe(false);
    fireEvent.click(trigger);
    fireEvent.click(screen.getByRole('option', { name: 'Alpha' }));
    expect(onChange).toHaveBeenCalledWith('a');
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(trigger.textContent).toBe('Alpha');
  });
});
