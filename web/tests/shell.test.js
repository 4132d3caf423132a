import { describe, expect, it, vi } from 'vitest';
import { createShell, toJson } from '../src/lib/shell.js';

function withHandler(postMessage) {
  const win = { webkit: { messageHandlers: { murmurline: { postMessage } } } };
  return { win, shell: createShell(win) };
}

describe('shell interface', () => {
  it('sends well-formed JSON: lone surrogates in values and keys become U+FFFD', () => {
    const text = toJson({ a: 'x\ud83d', ['k\udc00']: ['\ud83d\ude00', 'y\udfff'] });
    expect(text).toBe('{"a":"x\ufffd","k\ufffd":["\ud83d\ude00","y\ufffd"]}');
    expect(text.isWellFormed()).toBe(true);
  });

  it('invokes a command and parses the JSON reply', async () => {
    const post = vi.fn(async () => '{"ok":1}');
    const { shell } = withHandler(post);
    await expect(shell.invoke('get_status', { a: '\ud800' })).resolves.toEqual({ ok: 1 });
    expect(JSON.parse(post.mock.calls[0][0])).toEqual({ kind: 'invoke', cmd: 'get_status', args: { a: '\ufffd' } });
  });

  it.each([
    ['a string', 'Already listening'],
    ['an Error', new Error('Already listening')],
  ])('rejects with the plain text when the shell rejects with %s', async (_n, reason) => {
    const { shell } = withHandler(async () => {
      throw reason;
    });
    await expect(shell.invoke('start_listening')).rejects.toBe('Already listening');
  });

  it('rejects with a text when there is no shell', async () => {
    await expect(createShell({}).invoke('get_status')).rejects.toBeTypeOf('string');
  });

  it.each([
    ['emitTo', (s) => s.emitTo('overlay', 'subtitle:font', { delta: 2 }), { kind: 'emit', to: 'overlay', event: 'subtitle:font', payload: { delta: 2 } }],
    ['emit', (s) => s.emit('x', 1), { kind: 'emit', to: null, event: 'x', payload: 1 }],
    ['moveWindow', (s) => s.moveWindow(3, 4), { kind: 'shell', op: 'window_move', args: { x: 3, y: 4 } }],
    ['openUrl', (s) => s.openUrl('https://murmurline.invalid/'), { kind: 'shell', op: 'open_url', args: { url: 'https://murmurline.invalid/' } }],
    ['clipboardWrite', (s) => s.clipboardWrite('a'), { kind: 'shell', op: 'clipboard_write', args: { text: 'a' } }],
    ['saveDialog', (s) => s.saveDialog({ title: 'Save' }), { kind: 'shell', op: 'save_dialog', args: { title: 'Save', defaultPath: '', filters: [] } }],
  ])('%s sends its message', async (_n, call, message) => {
    const post = vi.fn(async () => 'null');
    const { shell } = withHandler(post);
    await expect(call(shell)).resolves.toBeNull();
    expect(JSON.parse(post.mock.calls[0][0])).toEqual(message);
  });

  it.each([
    [true, true],
    [false, false],
    [null, false],
  ])('confirmDialog: a reply of %j means %j', async (reply, ok) => {
    const post = vi.fn(async () => JSON.stringify(reply));
    const { shell } = withHandler(post);
    await expect(shell.confirmDialog('Delete all data?', { title: 'Murmurline' })).resolves.toBe(ok);
    expect(JSON.parse(post.mock.calls[0][0])).toEqual({
      kind: 'shell',
      op: 'message_dialog',
      args: { title: 'Murmurline', message: 'Delete all data?', kind: 'warning', okLabel: 'OK', cancelLabel: 'Cancel' },
    });
  });

  it('delivers events to listeners until they unlisten, file drops as paths', () => {
    const { win, shell } = withHandler(async () => 'null');
    shell.install();
    const got = [];
    const off = shell.listen('stt:level', (p) => got.push(p.peak));
    shell.onFileDrop((paths) => got.push(paths));
    win.__murmurline.dispatch('stt:level', '{"peak":0.5}');
    win.__murmurline.dispatch('shell:drop', '{"paths":["/tmp/a b.wav"]}');
    win.__murmurline.dispatch('stt:level', 'not json');
    off();
    off();
    win.__murmurline.dispatch('stt:level', '{"peak":1}');
    expect(got).toEqual([0.5, ['/tmp/a b.wav']]);
  });

  it('a failing listener does not keep the event from the others', () => {
    const { shell } = withHandler(async () => 'null');
    const got = [];
    vi.spyOn(console, 'error').mockImplementation(() => {});
    shell.listen('e', () => {
      throw new Error('boom');
    });
    shell.listen('e', (p) => got.push(p));
    shell.dispatch('e', '7');
    expect(got).toEqual([7]);
  });

  // An installed shell over a fake window: the posted calls and the page's event handlers.
  function installed() {
    const post = vi.fn(async () => 'null');
    const handlers = {};
    const win = {
      webkit: { messageHandlers: { murmurline: { postMessage: post } } },
      document: { addEventListener: (type, h) => (handlers[type] = h) },
    };
    createShell(win).install();
    return { post, handlers };
  }

  it('starts a window drag only from the pressed element marked as a drag region', () => {
    const { post, handlers } = installed();
    const el = (marked) => ({ hasAttribute: (n) => marked && n === 'data-drag-region' });
    const press = (target, button = 0, detail = 1) =>
      handlers.mousedown({ target, button, detail, screenX: 100, screenY: 200, preventDefault() {} });
    press(el(true));
    press(el(false)); // a button inside a region
    press(el(true), 2); // secondary button
    expect(post.mock.calls.map((c) => JSON.parse(c[0]))).toEqual([
      { kind: 'shell', op: 'window_start_drag', args: { button: 0, x: 100, y: 200 } },
    ]);
  });

  it('starts a window resize from an element marked with its edge, even inside a drag region', () => {
    const { post, handlers } = installed();
    const grip = (edge) => ({
      hasAttribute: (n) => n === 'data-drag-region' || (edge && n === 'data-resize-edge'),
      getAttribute: (n) => (n === 'data-resize-edge' ? edge : null),
    });
    const press = (target, button = 0) =>
      handlers.mousedown({ target, button, detail: 1, screenX: 30, screenY: 40, preventDefault() {} });
    press(grip('south-east'));
    press(grip('south-east'), 2); // secondary button
    press(grip(null)); // no edge: the drag region moves the window
    expect(post.mock.calls.map((c) => JSON.parse(c[0]))).toEqual([
      { kind: 'shell', op: 'window_start_resize', args: { edge: 'south-east', button: 0, x: 30, y: 40 } },
      { kind: 'shell', op: 'window_start_drag', args: { button: 0, x: 30, y: 40 } },
    ]);
  });
});
