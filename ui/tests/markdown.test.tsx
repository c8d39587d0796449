// Markdown from models: what is split and repaired while it streams, the
// typewriter's pace, and that nothing in a reply runs script or reaches the
// network by itself.
import { act, fireEvent, render, screen } from '@testing-library/react';
import { renderToStaticMarkup } from 'react-dom/server';
import Markdown from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

const mermaid = vi.hoisted(() => ({
  initialize: vi.fn(),
  parse: vi.fn(async (code: string) => {
    if (code.includes('!!')) throw new Error('Parse error on line 1');
    return true;
  }),
  render: vi.fn(async (id: string) => ({
    svg: `<svg id="${id}" onload="window.__hit = 1"><script>window.__hit = 2</script><g><text>drawn</text><foreignObject width="9" height="9"><div xmlns="http://www.w3.org/1999/xhtml"><span class="nodeLabel"><p>label</p><img src="https://tracker.example/x.png" onerror="window.__hit = 3"></span></div></foreignObject><image href="https://tracker.example/y.png"/></g></svg>`,
  })),
}));
vi.mock('../src/markdown/loadMermaid', () => ({ loadMermaid: () => Promise.resolve(mermaid) }));

// The texts the streaming tail block was parsed for, in order.
const tailParses = vi.hoisted(() => [] as string[]);
vi.mock('../src/markdown/tailText', async (importOriginal) => {
  const original = await importOriginal<typeof import('../src/markdown/tailText')>();
  return {
    ...original,
    recordLastText: (record: Parameters<typeof original.recordLastText>[0]) => () => {
      const inner = original.recordLastText(record)();
      return (tree: Parameters<typeof inner>[0], file: { value: unknown }) => {
        tailParses.push(String(file.value));
        inner(tree, file);
      };
    },
  };
});

import { loadHighlighter } from '../src/markdown/loadHighlighter';
import { MarkdownContent, mayHoldGfm } from '../src/markdown/MarkdownContent';
import { loneFence, repairMarkdownTail, type ResumableSplit, splitGrowingMarkdown, splitMarkdownBlocks } from '../src/markdown/markdownBlocks';
import { MermaidDiagram } from '../src/markdown/MermaidDiagram';
import { StreamingMarkdown, StreamingMarkdownBlocks } from '../src/markdown/StreamingMarkdown';
import { typewriterStep } from '../src/markdown/useTypewriter';

// Code blocks are highlighted once the highlighter's chunk is in; these
// tests look at the page after it has arrived.
beforeAll(async () => {
  await loadHighlighter();
});

describe('splitting a streamed text', () => {
  it.each([
    ['two paragraphs and an open one', 'one\n\ntwo\n\nthr', ['one\n\n', 'two\n\n'], 'thr'],
    ['a blank line inside a fence', '```js\na\n\nb\n```\n\nnext', ['```js\na\n\nb\n```\n\n'], 'next'],
    ['four backticks not closed by three', '````\na\n```\n\nb\n', [], '````\na\n```\n\nb\n'],
    ['a fence closed only with nothing after it', '```\na\n``` x\n\n', [], '```\na\n``` x\n\n'],
    ['the unfinished last line stays in the tail', 'done\n\n\npartial line', ['done\n\n'], 'partial line'],
  ])('%s', (_, text, completed, tail) => {
    expect(splitMarkdownBlocks(text)).toEqual({ completed, tail });
  });

  it('split as it grows, a character at a time, it is the split of the whole text; another text starts again', () => {
    const text = 'one\n\n```js\na\n\nb\n```\n\n- x\n- y\n\n~~~\n```\n~~~\n\n\nlast words';
    let split: ResumableSplit | null = null;
    for (let end = 0; end <= text.length; end++) {
      const before = split;
      split = splitGrowingMarkdown(text.slice(0, end), split);
      const { completed, tail } = split;
      expect({ completed, tail }).toEqual(splitMarkdownBlocks(text.slice(0, end)));
      // Finished blocks are kept as they were, so their rows are not parsed again.
      before?.completed.forEach((block, i) => expect(split!.completed[i]).toBe(block));
    }
    const other = splitGrowingMarkdown('two\n\nthree', split);
    expect({ completed: other.completed, tail: other.tail }).toEqual({ completed: ['two\n\n'], tail: 'three' });
  });
});

describe('repairing the tail', () => {
  it.each([
    ['an open fence is closed', 'text\n```py\nx = 1  \n', 'text\n```py\nx = 1\n```'],
    ['an unclosed code span loses its opening backtick', 'run `npm inst', 'run npm inst'],
    ['a closed code span stays', 'run `npm` now', 'run `npm` now'],
    ['an unfinished link is cut at its bracket', 'see [the docs', 'see '],
    ['a finished link stays', 'see [the docs](https://x.org)', 'see [the docs](https://x.org)'],
    ['backticks inside a closed fence do not count', '```\na`b\n```\ntail `x', '```\na`b\n```\ntail x'],
  ])('%s', (_, tail, repaired) => {
    expect(repairMarkdownTail(tail)).toBe(repaired);
  });
});

it('the typewriter reveals 18% of the backlog per frame at 60 per second, at least 4', () => {
  const steps: number[] = [];
  let backlog = 1000;
  for (let i = 0; i < 4; i++) {
    const n = typewriterStep(backlog, 60, true);
    steps.push(n);
    backlog -= n;
  }
  expect(steps).toEqual([180, 148, 121, 100]);
  expect(typewriterStep(10, 60, true)).toBe(4);
  expect(typewriterStep(3, 60, true)).toBe(3);
  expect(typewriterStep(100, 18, true)).toBe(18);
  expect(typewriterStep(100, 18, false)).toBe(35);
});

describe('MarkdownContent', () => {
  afterEach(() => {
    delete (window as unknown as { __hit?: number }).__hit;
  });

  it('shows raw HTML as text and never makes elements of it', () => {
    const { container } = render(
      <MarkdownContent content={'Hi <script>window.__hit = 1</script> <img src=x onerror="window.__hit=1"> <b>bold</b>'} />,
    );
    expect(container.querySelector('script, img, b')).toBeNull();
    expect(container.textContent).toContain('<script>window.__hit = 1</script>');
    expect(container.textContent).toContain('<b>bold</b>');
  });

  it('empties addresses outside the allowed schemes and opens the rest in a new window', () => {
    const { container } = render(
      <MarkdownContent content={'[a](javascript:alert(1)) [b](https://example.org/x) [c](mailto:me@x.org) [d](docs/readme.md) [e](data:text/html,hi)'} />,
    );
    const links = [...container.querySelectorAll('a')];
    expect(links.map((a) => a.getAttribute('href'))).toEqual(['', 'https://example.org/x', 'mailto:me@x.org', 'docs/readme.md', '']);
    expect(links.every((a) => a.target === '_blank' && a.rel === 'noopener noreferrer')).toBe(true);
  });

  it('fetches an image from the web only after its placeholder is clicked', () => {
    const { container } = render(
      <MarkdownContent content={'![chart](https://tracker.example/p.png?c=secret) ![local](pics/a.png) ![bare](//cdn.example/b.png)'} />,
    );
    const images = () => [...container.querySelectorAll('img')].map((img) => img.getAttribute('src'));
    expect(images()).toEqual(['pics/a.png']);
    expect(screen.getByRole('button', { name: /bare/ }).textContent).toContain('cdn.example');
    const placeholder = screen.getByRole('button', { name: /chart/ });
    expect(placeholder.textContent).toContain('tracker.example');
    fireEvent.click(placeholder);
    expect(images()).toEqual(['https://tracker.example/p.png?c=secret', 'pics/a.png']);
  });

  it('keeps a code span inline and highlights a fence without a language as plain text', () => {
    const { container } = render(<MarkdownContent content={'Use `ls -la` here.\n\n```\nplain\n```\n\n```ts\nconst a = 1;\n```'} />);
    const inline = container.querySelector('p code');
    expect(inline?.textContent).toBe('ls -la');
    const blocks = [...container.querySelectorAll('div > code')];
    expect(blocks.map((b) => b.className)).toEqual(['language-text', 'language-ts']);
    expect(blocks[0].textContent).toBe('plain');
    expect(container.querySelector('.language-ts .token')?.textContent).toBe('const');
    expect(container.querySelector('pre')).toBeNull();
  });

  it('renders GitHub tables and task lists', () => {
    const { container } = render(<MarkdownContent content={'| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done\n- [ ] open\n\n~~gone~~'} />);
    expect(container.querySelector('.md-table-scroll table td')?.textContent).toBe('1');
    expect(container.querySelectorAll('input[type="checkbox"]')).toHaveLength(2);
    expect(container.querySelector('del')?.textContent).toBe('gone');
  });

  it('parses without the GitHub extensions only text that renders the same without them', () => {
    const html = (text: string, gfm: boolean) =>
      renderToStaticMarkup(<Markdown remarkPlugins={gfm ? [remarkGfm] : []}>{text}</Markdown>);
    const plain = [
      '## Section\n\nThe streaming answer keeps growing with **bold words**, `inline code` and plain text.\n',
      '- first point of the list\n- second point, *a little* longer\n\n1. one\n2. two\n',
      '```ts\nexport function add(a, b) {\n  return a + b;\n}\n```\n',
      '> quoted _text_ with a\\\nhard break, &amp; an entity and <b>raw html</b>\n\n---\n',
      'words__under__scores and a ***triple*** mark, a `` `tick` `` span\n',
    ];
    for (const text of plain) {
      expect(mayHoldGfm(text)).toBe(false);
      expect(html(text, false)).toBe(html(text, true));
    }
    const github = [
      '| a | b |\n|---|---|\n| 1 | 2 |',
      '~~gone~~',
      '- [x] done',
      'a note[^1]\n\n[^1]: the note',
      'see WWW.example.org',
      'mail me@example.org',
      'at https://example.org/x',
    ];
    for (const text of github) {
      expect(mayHoldGfm(text)).toBe(true);
      expect(html(text, false)).not.toBe(html(text, true));
    }
  });

  it('draws a streaming code fence from its lines exactly as the parsed fence, at every step', () => {
    const texts = [
      '```ts\nexport function add(a: number) {\n  return a;\n\n\tdone \\* <b>&amp;\n}\n```\n',
      '```\nplain\n```',
      '```mermaid\ngraph TD\n  A-->B\n',
      '```ts\na\n```\nafter the fence',
      '````md\n```\ninner\n````',
      '~~~\ntilde\n~~~',
      '``` ts meta\ncode',
      '```c&amp;\ncode',
      '```\n  ``` inside\nmore',
      '  ```\nindented',
    ];
    const drawn = render(<StreamingMarkdownBlocks content="" isStreaming />);
    const parsed = render(<MarkdownContent content="" isStreaming />);
    for (const text of texts) {
      for (let end = 1; end <= text.length; end++) {
        const tail = text.slice(0, end);
        drawn.rerender(<StreamingMarkdownBlocks content={tail} isStreaming />);
        parsed.rerender(<MarkdownContent content={repairMarkdownTail(tail)} isStreaming />);
        expect(drawn.container.innerHTML, JSON.stringify(tail)).toBe(parsed.container.innerHTML);
      }
    }
    expect(loneFence(repairMarkdownTail('```ts\nexport fun'))).toEqual({ language: 'ts', code: 'export fun' });
    expect(loneFence(repairMarkdownTail('```ts\na\n```\nafter'))).toBeNull();
  }, 60_000);

  it('draws a step that only lengthens the last text exactly as a parse of the whole step, at every prefix', () => {
    const paragraph = 'The streaming answer keeps growing with **bold words**, `inline code` and plain text. ';
    const texts = [
      `## Section\n\n${paragraph.repeat(3)}\n\n- first point of the list\n- second point, a little longer\n\n\`\`\`ts\nconst a = 1;\n\`\`\`\n\nend`,
      '<div x\n\nabc\n<div\n\n<scrip t\n\na <b c <br> d',
      '1.5 and 2) not a list\n\n1\n\n10. ten\n2) two',
      '## Head ##\n# Title #x\n###### six\n####### seven #',
      'back\\slash\\! and \\. end\\\nnext\\',
      'foo *bar baz* qux **strong** _under_score_ snake_case_words *open and __x',
      'a ** b *c *_d_* e_ f__ _g_h_ **i**j *k.*l x* *y *z** w',
      'w _a *_ b __c **__ d',
      'Hello\n===\n\nHello\n---\n\nHello\n- item\n\ntext\n= x\n\ntext\n-- x',
      'word   spaced  out  \nnext line   \n\na  \nb   ',
      'caf\u00e9 na\u00efve \u00a0nbsp\u00a0 end\u00a0 \u4e2d\u6587 \u{1F600} \u2028 sep',
      '- a\n- b\n\n- loose\n\n  para in item\n* star\n+ plus\n1) paren\n\n- a\n  - b\n    - c\n- - d',
      '> quote\n> more\nlazy line\n\n> - list in quote\n>> nested',
      'a &amp b &amp; c &#35; d &copy',
      'see www.example.org and me@example.org\n\n| a | b |\n|---|---|\n| 1 | 2\n\n- [ ] task\n- [x] done',
      '    code line\n    more\n\npara\n    continued',
      '<div>\nhello\n</div>\n\nafter <span>inline</span> text',
      'use `npm install` and `` a ` b `` then `open',
      '[docs](https://x.org) and [open\n\n![alt](pic.png) done!',
      'Wait! Really? Yes, 100% - and {braces}, "quotes" and \'single\' = / + ^ $',
    ];
    const stepped = render(<StreamingMarkdownBlocks content="" isStreaming />);
    const whole = render(<StreamingMarkdownBlocks content="" isStreaming />);
    for (const size of [1, 3, 14]) {
      for (const text of texts) {
        for (let end = 0; end < text.length + size; end += size) {
          const shown = text.slice(0, end);
          stepped.rerender(<StreamingMarkdownBlocks content={shown} isStreaming />);
          whole.rerender(<StreamingMarkdownBlocks key={shown} content={shown} isStreaming />);
          expect(stepped.container.innerHTML, JSON.stringify(shown)).toBe(whole.container.innerHTML);
        }
      }
    }
  }, 120_000);

  it('parses the tail block only where the step could change it', () => {
    const stream = (text: string) => {
      tailParses.length = 0;
      const view = render(<StreamingMarkdownBlocks content="" isStreaming />);
      for (let end = 1; end <= text.length; end++) view.rerender(<StreamingMarkdownBlocks content={text.slice(0, end)} isStreaming />);
      view.unmount();
      return [...tailParses];
    };
    expect(stream('Plain words of an answer, and more of them.')).toEqual(['P']);
    expect(stream('- an item of a list')).toEqual(['-', '- ', '- a']);
    // Marks after a space cannot close an emphasis: the block is parsed at the closing one.
    expect(stream('a **b** c')).toEqual(['a', 'a **b*', 'a **b**', 'a **b** ', 'a **b** c']);
  });

  it('gives every block the GitHub extensions, however many blocks were rendered before', () => {
    const block = (n: number) => `| a${n} | b |\n|---|---|\n| ${n} | 2 |\n\n~~gone ${n}~~ and www.example${n}.org\n\n`;
    const { container } = render(<StreamingMarkdownBlocks content={[1, 2, 3].map(block).join('') + '- [x] tail'} isStreaming />);
    expect([...container.querySelectorAll('td:first-child')].map((td) => td.textContent)).toEqual(['1', '2', '3']);
    expect([...container.querySelectorAll('del')].map((d) => d.textContent)).toEqual(['gone 1', 'gone 2', 'gone 3']);
    expect([...container.querySelectorAll('a')].map((a) => a.getAttribute('href'))).toEqual([1, 2, 3].map((n) => `http://www.example${n}.org`));
    expect(container.querySelectorAll('input[type="checkbox"]')).toHaveLength(1);
  });
});

describe('highlighted code', () => {
  // Nested tokens, a token split over lines, several classes on one token,
  // a language the highlighter lacks, and none.
  const samples: [string, string][] = [
    ['ts', 'export function add(a: number, b: number): number {\n  return a + b;\n}'],
    ['tsx', 'const x = <div className={`a ${b}`}>{/* note */}</div>;\n/* one\n two */ let y = 1;'],
    ['python', 'def f(x):\n    """doc\n    string"""\n    return f"{x!r}" @ 2'],
    ['css', '.a > b:hover { color: #fff; }\n@media (max-width: 1px) { a { b: c } }'],
    ['no-such-language', 'a < b && c'],
    ['', 'plain\n  text'],
  ];

  it('draws the same markup as the library\'s own renderer, in a message and in a file', async () => {
    const { HighlightedCode, NumberedCode } = await import('../src/markdown/highlighter');
    const { Prism: Library } = await import('react-syntax-highlighter');
    const { oneLight } = await import('react-syntax-highlighter/dist/esm/styles/prism');
    const { CODE_BLOCK_STYLE } = await import('../src/markdown/codeBlockStyle');
    for (const [language, text] of samples) {
      expect(renderToStaticMarkup(<HighlightedCode language={language} text={text} />)).toBe(
        renderToStaticMarkup(
          <Library language={language || 'text'} style={oneLight} PreTag="div" className="md-code-block" customStyle={CODE_BLOCK_STYLE}>
            {text}
          </Library>,
        ),
      );
      expect(renderToStaticMarkup(<NumberedCode language={language} text={text} />)).toBe(
        renderToStaticMarkup(
          <Library
            language={language || 'text'}
            style={oneLight}
            PreTag="div"
            className="code-view"
            showLineNumbers
            wrapLongLines={false}
            customStyle={{ margin: 0, padding: '12px 14px', fontSize: 12, lineHeight: 1.5, overflowX: 'auto' }}
            lineNumberStyle={{ minWidth: '2.5em', textAlign: 'right', userSelect: 'none', paddingRight: '1em', opacity: 0.5 }}
            codeTagProps={{ style: { fontFamily: 'var(--font-mono, monospace)', fontSize: 12, lineHeight: 1.5 } }}
          >
            {text}
          </Library>,
        ),
      );
    }
  });

  it('shows markup in a code block as text', async () => {
    await loadHighlighter();
    const code = '</span><img src=x onerror=alert(1)>\n<script>window.__hit = 1</script>\n"><b title="x">';
    for (const language of ['html', 'ts', '']) {
      const { container, unmount } = render(<MarkdownContent content={'```' + language + '\n' + code + '\n```'} />);
      expect(container.querySelector('.md-code-block span')).not.toBeNull();
      expect(container.querySelector('img, script, b')).toBeNull();
      expect(container.querySelector('.md-code-block code')?.textContent).toBe(code);
      unmount();
    }
    expect((window as unknown as { __hit?: number }).__hit).toBeUndefined();
  });
});

describe('MermaidDiagram', () => {
  beforeEach(() => {
    mermaid.initialize.mockClear();
    document.documentElement.removeAttribute('data-theme');
  });

  it('puts the drawn SVG in only after it is sanitised', async () => {
    const { container } = render(<MarkdownContent content={'```mermaid\ngraph TD; A-->B\n```'} />);
    await act(() => new Promise((done) => setTimeout(done, 10)));
    const svg = container.querySelector('.mermaid-diagram svg');
    // Text and HTML node labels survive; script and handlers do not.
    expect(svg?.textContent).toBe('drawnlabel');
    expect(container.querySelector('script')).toBeNull();
    expect(container.querySelector('.mermaid-diagram img, .mermaid-diagram image')).toBeNull();
    expect(svg?.getAttribute('onload')).toBeNull();
    expect(svg?.id).toMatch(/^mermaid-diagram-\d+$/);
    expect(mermaid.initialize).toHaveBeenCalledWith({
      startOnLoad: false,
      securityLevel: 'strict',
      theme: 'neutral',
      fontFamily: 'inherit',
    });
  });

  it('shows the source while a broken diagram streams, and the error box once the stream ends', async () => {
    vi.useFakeTimers();
    try {
      const view = render(<MermaidDiagram code={'graph TD; A!!'} isStreaming />);
      await act(() => vi.advanceTimersByTimeAsync(300));
      expect(view.container.textContent).toBe('graph TD; A!!');
      view.rerender(<MermaidDiagram code={'graph TD; A!!'} />);
      await act(() => vi.advanceTimersByTimeAsync(10));
      expect(view.container.textContent).toContain('Mermaid diagram failed to render');
      expect(view.container.textContent).toContain('Parse error on line 1');
    } finally {
      vi.useRealTimers();
    }
  });

  it('draws again in the dark library theme when the window turns dark', async () => {
    render(<MermaidDiagram code={'graph TD; A-->B'} />);
    await act(() => new Promise((done) => setTimeout(done, 10)));
    mermaid.initialize.mockClear();
    await act(async () => {
      document.documentElement.setAttribute('data-theme', 'dark');
    });
    await act(() => new Promise((done) => setTimeout(done, 10)));
    expect(mermaid.initialize).toHaveBeenCalledWith(expect.objectContaining({ theme: 'dark' }));
  });
});

it('a streamed reply starts empty, shows an unfinished fence closed, and ends as ordinary markdown', async () => {
  const wait = (ms: number) => act(() => new Promise((done) => setTimeout(done, ms)));
  const view = render(<StreamingMarkdown content={'Here:\n\n```js\nconst x'} isStreaming />);
  expect(view.container.textContent).toBe('');
  await wait(400);
  expect(view.container.querySelector('code.language-js')?.textContent).toBe('const x');
  expect(view.container.textContent).not.toContain('```');

  view.rerender(<StreamingMarkdown content={'Here:\n\n```js\nconst x = 1;\n```\n\nDone'} isStreaming={false} />);
  await wait(400);
  expect(view.container.querySelector('code.language-js')?.textContent).toBe('const x = 1;');
  expect(view.container.textContent).toContain('Done');
});

it('history mounts whole at once', () => {
  const { container } = render(<StreamingMarkdown content={'**all** of it'} />);
  expect(container.querySelector('strong')?.textContent).toBe('all');
});
