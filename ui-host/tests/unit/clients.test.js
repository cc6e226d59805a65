// @vitest-environment node
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { BusClient } from '../../src/runtime/bus.js';
import {
  CommandConflictError,
  CommandHubClient,
  CommandNotRegisteredError,
} from '../../src/runtime/commands.js';
import { STORAGE_CAPABILITY, makeCapability } from '../../src/runtime/capabilities.js';
import { fakeTransport, settle } from '../support/fakeTransport.js';

let consoleError;
let consoleWarn;
beforeEach(() => {
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
  consoleWarn = vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

// A transport whose bus echoes every publish back as the program does.
function echoingTransport() {
  const t = fakeTransport({
    bus_publish: ({ subject, payloadJson }) => {
      setTimeout(() => t.emit('quarn-bus-event', { subject, payload_json: payloadJson }));
      return null;
    },
  });
  return t;
}

describe('BusClient', () => {
  test('subscribers get the page’s own publish once, from the echo', async () => {
    const t = echoingTransport();
    const bus = new BusClient(t);
    const seen = [];
    bus.subscribe('s', (p) => seen.push(p));
    await bus.publish('s', { n: 1 });
    expect(seen).toEqual([]);
    await settle();
    expect(seen).toEqual([{ n: 1 }]);
    expect(t.calls[0]).toEqual({ name: 'bus_publish', args: { subject: 's', payloadJson: '{"n":1}' } });
  });

  test('publish without payload sends the empty text and delivers no value', async () => {
    const t = echoingTransport();
    const bus = new BusClient(t);
    const handler = vi.fn();
    bus.subscribe('s', handler);
    await bus.publish('s');
    await settle();
    expect(t.calls[0].args.payloadJson).toBe('');
    expect(handler).toHaveBeenCalledTimes(1);
    expect(handler.mock.calls[0][0]).toBeUndefined();
  });

  test('a bad payload is dropped; failing handlers do not stop the others', async () => {
    const bus = new BusClient(fakeTransport());
    const order = [];
    bus.subscribe('s', () => {
      order.push('throws');
      throw new Error('x');
    });
    bus.subscribe('s', async () => {
      order.push('rejects');
      throw new Error('y');
    });
    bus.subscribe('s', (p) => order.push(p));
    bus.subscribe('other', () => order.push('wrong subject'));
    bus.receive({ subject: 's', payload_json: '{bad' });
    expect(order).toEqual([]);
    expect(consoleError).toHaveBeenCalledWith('[bus] payload parse failed', 's', expect.any(SyntaxError));
    bus.receive({ subject: 's', payload_json: '7' });
    await settle();
    expect(order).toEqual(['throws', 'rejects', 7]);
    expect(consoleError).toHaveBeenCalledWith('[bus]', 's', expect.objectContaining({ message: 'y' }));
  });

  test('unsubscribe removes only that subscription and forgets empty subjects', () => {
    const bus = new BusClient(null);
    const handler = vi.fn();
    const a = bus.subscribe('s', handler);
    const b = bus.subscribe('s', handler);
    a.unsubscribe();
    a.unsubscribe();
    bus.publish('s', 1);
    expect(handler).toHaveBeenCalledTimes(1);
    b.unsubscribe();
    expect(bus.subjects.has('s')).toBe(false);
  });

  test('a delivery reaches the handlers subscribed when the message came, whatever they change', () => {
    const bus = new BusClient(null);
    const seen = [];
    let late = null;
    let second = null;
    bus.subscribe('s', (p) => {
      seen.push(`first ${p}`);
      if (p === 1) {
        second.unsubscribe();
        late = bus.subscribe('s', (q) => seen.push(`late ${q}`));
      }
    });
    second = bus.subscribe('s', (p) => seen.push(`second ${p}`));
    bus.publish('s', 1);
    bus.publish('s', 2);
    expect(seen).toEqual(['first 1', 'second 1', 'first 2', 'late 2']);
    late.unsubscribe();
  });

  test('a failed publish is logged and never thrown', async () => {
    const bus = new BusClient(fakeTransport({ bus_publish: () => { throw 'bus not initialized'; } }));
    await expect(bus.publish('s', 1)).resolves.toBeUndefined();
    expect(consoleError).toHaveBeenCalledWith('[bus] publish IPC failed', 's', 'bus not initialized');
  });
});

describe('CommandHubClient', () => {
  function hub(extra = {}) {
    let next = 1;
    const t = fakeTransport({
      cmd_register_js: ({ name }) => (name.startsWith('native.') ? 0 : next++),
      cmd_unregister: () => null,
      cmd_reply: () => null,
      cmd_dispatch: ({ name }) => ({ from: 'host', name }),
      ...extra,
    });
    return { t, hub: new CommandHubClient(t) };
  }

  test('registering a name twice throws CommandConflictError', () => {
    const { hub: h } = hub();
    h.register('a', () => 1);
    expect(() => h.register('a', () => 2)).toThrow(CommandConflictError);
    try {
      h.register('a', () => 2);
    } catch (error) {
      expect(error.message).toBe('Command "a" is already registered');
      expect(error.command).toBe('a');
    }
  });

  test('a name the host already holds stays a page-only handler that page dispatch reaches', async () => {
    const { t, hub: h } = hub();
    const reg = h.register('native.tool', (args) => ({ page: args }));
    await settle();
    expect(consoleWarn).toHaveBeenCalled();
    await expect(h.dispatch('native.tool', 3)).resolves.toEqual({ page: 3 });
    reg.unsubscribe();
    await settle();
    expect(t.names()).not.toContain('cmd_unregister');
    await expect(h.dispatch('native.tool', 3)).resolves.toEqual({ from: 'host', name: 'native.tool' });
  });

  test('unsubscribe unregisters the host registration, also when it arrives late', async () => {
    const { t, hub: h } = hub();
    const early = h.register('a', () => 1);
    await settle();
    early.unsubscribe();
    const late = h.register('b', () => 1);
    late.unsubscribe();
    await settle();
    expect(t.calls.filter((c) => c.name === 'cmd_unregister').map((c) => c.args)).toEqual([
      { regId: 1 },
      { regId: 2 },
    ]);
  });

  test('dispatch sends JSON text to the host and rejects with its error', async () => {
    const { t, hub: h } = hub({ cmd_dispatch: ({ name }) => { throw `no handler for \`${name}\``; } });
    await expect(h.dispatch('x', { a: 1 })).rejects.toBe('no handler for `x`');
    await expect(h.dispatch('x')).rejects.toBe('no handler for `x`');
    expect(t.calls.map((c) => c.args.argsJson)).toEqual(['{"a":1}', '']);
  });

  test('without a host transport an unknown dispatch throws CommandNotRegisteredError', async () => {
    const h = new CommandHubClient(null);
    await expect(h.dispatch('x')).rejects.toThrow(new CommandNotRegisteredError('x'));
    await expect(h.dispatch('x')).rejects.toThrow('Command "x" has no registered handler');
  });

  test.each([
    ['unknown name', 'nobody', '', { err: 'no JS handler for "nobody" in this shell' }],
    ['result', 'double', '21', { ok: 42 }],
    ['no result', 'nothing', '', { ok: null }],
    ['empty args become null', 'echo', '', { ok: null }],
    ['throw', 'fails', '{}', { err: 'Error: broken' }],
    ['rejection with a string', 'rejects', '{}', { err: 'nope' }],
    ['unparsable args', 'echo', '{', { err: expect.stringContaining('SyntaxError') }],
    ['result JSON cannot carry', 'bigint', '', { err: expect.stringContaining('BigInt') }],
  ])('host request: %s', async (_label, name, argsJson, envelope) => {
    const { t, hub: h } = hub();
    h.register('double', (n) => n * 2);
    h.register('nothing', () => undefined);
    h.register('echo', (a) => a);
    h.register('fails', () => {
      throw new Error('broken');
    });
    h.register('rejects', () => Promise.reject('nope'));
    h.register('bigint', () => 1n);
    t.emit('quarn-cmd-request', { requestId: 9, name, argsJson });
    await settle();
    const reply = t.calls.find((c) => c.name === 'cmd_reply');
    expect(reply.args.requestId).toBe(9);
    expect(JSON.parse(reply.args.envelopeJson)).toEqual(envelope);
  });

  test('a failed reply is logged with the request id', async () => {
    const { t } = hub({ cmd_reply: () => { throw 'unknown request_id 5 (already timed out?)'; } });
    t.emit('quarn-cmd-request', { requestId: 5, name: 'x', argsJson: '' });
    await settle();
    expect(consoleError).toHaveBeenCalledWith(
      '[cmd] cmd_reply failed for request',
      5,
      'unknown request_id 5 (already timed out?)',
    );
  });
});

describe('capability objects', () => {
  test('the storage capability reads and writes extension storage', async () => {
    const t = fakeTransport({ read_extension_storage: () => 'text', write_extension_storage: () => null });
    const storage = makeCapability(t.invoke, STORAGE_CAPABILITY);
    await expect(storage.read('e', 'a.txt')).resolves.toBe('text');
    await storage.write('e', 'a.txt', 'new');
    expect(t.calls.map((c) => c.args)).toEqual([
      { eid: 'e', relPath: 'a.txt' },
      { eid: 'e', relPath: 'a.txt', content: 'new' },
    ]);
  });

  test('every text-named member invokes the capability, then included', async () => {
    const t = fakeTransport({
      capability_invoke: ({ cmd }) => {
        if (cmd === 'fail') throw 'caphost: no such command';
        return cmd;
      },
    });
    const cap = makeCapability(t.invoke, 'vendor.tool');
    await expect(cap.anything({ x: 1 })).resolves.toBe('anything');
    await expect(cap.fail()).rejects.toBe('caphost: no such command');
    expect(typeof cap.then).toBe('function');
    expect(cap[Symbol.iterator]).toBeUndefined();
    expect(t.calls.map((c) => c.args)).toEqual([
      { capId: 'vendor.tool', cmd: 'anything', args: { x: 1 } },
      { capId: 'vendor.tool', cmd: 'fail', args: {} },
    ]);
  });
});
