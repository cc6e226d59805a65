// @vitest-environment node
import { afterEach, describe, expect, test, vi } from 'vitest';
import { ExtensionHost, ExtensionRuntime } from '../../src/runtime/host.js';
import { BUNDLES_AHEAD, NOT_AN_EXTENSION, loadExtensions } from '../../src/runtime/loader.js';
import { getHostGlobals, hostGlobalsFailed, registerHostGlobals, whenHostGlobals } from '../../src/runtime/globals.js';
import { summary } from '../support/bundles.js';

afterEach(() => vi.restoreAllMocks());

function recordingLogger(lines = [], scope = 'app') {
  const log = (level) => (...values) => lines.push([level, scope, ...values]);
  return {
    lines,
    trace: log('trace'),
    debug: log('debug'),
    info: log('info'),
    warn: log('warn'),
    error: log('error'),
    scope: (name) => recordingLogger(lines, `${scope}.${name}`),
  };
}

function makeHost(extra = {}) {
  return new ExtensionHost({
    bus: {},
    commands: {},
    logger: recordingLogger(),
    resolveCapability: (id) => ({ id }),
    ...extra,
  });
}

// Bundles are imported from data URLs here; the page itself uses object URLs.
const importText = (text) => import(`data:text/javascript;base64,${Buffer.from(text).toString('base64')}`);

describe('ExtensionHost', () => {
  test('the first write of a property wins', () => {
    const host = makeHost();
    const a = host.childForExtension('a');
    const b = host.childForExtension('b');
    expect(a.setProperty('k', 1)).toBe(true);
    expect(b.setProperty('k', 2)).toBe(false);
    expect(b.getProperty('k')).toBe(1);
    expect(a.getProperty('missing')).toBeUndefined();
  });

  test('declarations are kept per owner and reported to the callback', () => {
    const onDeclaration = vi.fn();
    const onRoute = vi.fn();
    const host = makeHost({ onDeclaration, onRoute });
    const ctx = host.childForExtension('a');
    ctx.setToolbar('tb');
    ctx.setHomePage('home');
    ctx.route('page', 'p1');
    ctx.route('page', 'p2');
    expect(host.declarationsOf('a')).toEqual({ menubar: null, toolbar: 'tb', homePage: 'home', settingsPage: null });
    expect(host.declarationsOf('b')).toEqual({ menubar: null, toolbar: null, homePage: null, settingsPage: null });
    expect(onDeclaration.mock.calls).toEqual([['a', 'toolbar', 'tb'], ['a', 'homePage', 'home']]);
    expect(host.pages.get('page')).toBe('p2');
    expect(onRoute).toHaveBeenCalledTimes(2);
  });

  test('before a runtime exists the host lists nothing', () => {
    const ctx = makeHost().childForExtension('a');
    expect(ctx.runtime.listExtensions()).toEqual([]);
    expect(ctx.runtime.getExtension('a')).toBeNull();
  });
});

describe('ExtensionRuntime phases', () => {
  test('a failed configure skips boot and run; a failed boot skips run', async () => {
    const host = makeHost();
    const runtime = new ExtensionRuntime(host);
    const trace = [];
    const hooks = (id, failAt) => ({
      configure: async () => {
        trace.push(`${id}.configure`);
        if (failAt === 'configure') throw new Error('c');
      },
      boot: () => {
        trace.push(`${id}.boot`);
        if (failAt === 'boot') throw new Error('b');
      },
      run: () => trace.push(`${id}.run`),
      halt: () => trace.push(`${id}.halt`),
    });
    runtime.load({ id: 'ok', meta: {}, module: hooks('ok') });
    runtime.load({ id: 'badc', meta: {}, module: hooks('badc', 'configure') });
    runtime.load({ id: 'badb', meta: {}, module: hooks('badb', 'boot') });
    runtime.load({ id: 'bare', meta: {}, module: {} });
    await runtime.configureAll();
    await runtime.bootAll();
    await runtime.runAll();
    await runtime.haltAll();
    expect(trace).toEqual([
      'ok.configure', 'badc.configure', 'badb.configure',
      'ok.boot', 'badb.boot',
      'ok.run',
      'badb.halt', 'badc.halt', 'ok.halt',
    ]);
    expect(runtime.list().map((r) => [r.id, r.configured, r.booted, r.ran])).toEqual([
      ['ok', true, true, true],
      ['badc', false, false, false],
      ['badb', true, false, false],
      ['bare', true, true, true],
    ]);
    const errors = host.logger.lines.filter((l) => l[0] === 'error').map((l) => [l[1], l[2]]);
    expect(errors).toEqual([['app.badc', 'configure threw:'], ['app.badb', 'boot threw:']]);
  });

  test('a hook that does not settle in time is left behind: its later hooks are skipped, the others run', async () => {
    const host = makeHost();
    const runtime = new ExtensionRuntime(host);
    runtime.hookTimeoutMs = 30;
    const failures = [];
    const marks = [];
    runtime.onFailure = (id, text) => failures.push([id, text]);
    runtime.onHook = (id, hook) => marks.push(`${id}:${hook}`);
    const trace = [];
    const module = (id, stallAt) => ({
      configure: () => {
        trace.push(`${id}.configure`);
        return stallAt === 'configure' ? new Promise(() => {}) : undefined;
      },
      boot: () => {
        trace.push(`${id}.boot`);
        return stallAt === 'boot' ? new Promise(() => {}) : undefined;
      },
      run: () => trace.push(`${id}.run`),
    });
    runtime.load({ id: 'stuckc', meta: {}, module: module('stuckc', 'configure') });
    runtime.load({ id: 'stuckb', meta: {}, module: module('stuckb', 'boot') });
    runtime.load({ id: 'ok', meta: {}, module: module('ok') });
    await runtime.configureAll();
    await runtime.bootAll();
    await runtime.runAll();
    expect(trace).toEqual([
      'stuckc.configure', 'stuckb.configure', 'ok.configure',
      'stuckb.boot', 'ok.boot',
      'ok.run',
    ]);
    expect(runtime.list().map((r) => [r.id, r.configured, r.booted, r.ran])).toEqual([
      ['stuckc', false, false, false],
      ['stuckb', true, false, false],
      ['ok', true, true, true],
    ]);
    expect(failures).toEqual([
      ['stuckc', 'configure did not settle after 0 s; its later hooks were skipped'],
      ['stuckb', 'boot did not settle after 0 s; its later hooks were skipped'],
    ]);
    const warnings = host.logger.lines.filter((l) => l[0] === 'warn').map((l) => `${l[1]} ${l[2]}`);
    expect(warnings).toEqual([
      'app.stuckc still waiting for stuckc configure after 0 s',
      'app.stuckb still waiting for stuckb boot after 0 s',
    ]);
    // The crash record hears of each hook before it runs and once it settled or was left.
    expect(marks.slice(0, 4)).toEqual(['stuckc:configure', 'stuckc:', 'stuckb:configure', 'stuckb:']);
    expect(marks.filter((m) => m.endsWith(':run'))).toEqual(['ok:run']);
  });

  test('listExtensions and getExtension describe records with their declarations', () => {
    const host = makeHost();
    const runtime = new ExtensionRuntime(host);
    const rec = runtime.load({ id: 'a', meta: { eid: 'a' }, module: {} });
    rec.context.setSettingsPage({ s: 1 });
    expect(rec.context.runtime).toBe(runtime);
    expect(runtime.getExtension('a')).toEqual({
      meta: { eid: 'a' }, menubar: null, toolbar: null, homePage: null, settingsPage: { s: 1 },
    });
    expect(runtime.listExtensions()).toHaveLength(1);
    expect(runtime.getExtension('b')).toBeNull();
  });
});

describe('loader', () => {
  const bundles = {
    good: 'export default { configure() {} };',
    fn: 'export default function () {}',
    nul: 'export default null;',
    none: 'export const x = 1;',
    broken: 'export default {',
    second: 'export default {};',
  };
  const bridge = {
    fetchExtensionBundle: async (d) => {
      if (d.eid === 'unreadable') throw 'registry: unknown extension `unreadable`';
      return bundles[d.eid];
    },
  };

  test('failures are per extension, with their texts, and the next one still loads', async () => {
    const runtime = new ExtensionRuntime(makeHost());
    const progress = [];
    const results = await loadExtensions(
      runtime,
      bridge,
      [
        summary('good', { version: '2.0.0' }),
        summary('iso', { sandbox: 'isolated' }),
        summary('noui', { has_ui: false }),
        summary('fn'),
        summary('nul'),
        summary('none'),
        summary('unreadable'),
        summary('broken'),
        summary('second'),
      ],
      (p) => progress.push(p),
      importText,
    );
    expect(results.map((r) => [r.descriptor.eid, r.loaded !== null, r.error])).toEqual([
      ['good', true, null],
      ['iso', false, 'sandbox "isolated" not yet implemented'],
      ['noui', false, null],
      ['fn', false, NOT_AN_EXTENSION],
      ['nul', false, NOT_AN_EXTENSION],
      ['none', false, NOT_AN_EXTENSION],
      ['unreadable', false, 'registry: unknown extension `unreadable`'],
      ['broken', false, expect.any(String)],
      ['second', true, null],
    ]);
    expect(progress.slice(0, 3)).toEqual([
      'loading 9 extension(s)',
      'loaded good v2.0.0',
      `failed to load fn: ${NOT_AN_EXTENSION}`,
    ]);
    expect(progress).toHaveLength(8);
    expect(runtime.list().map((r) => r.id)).toEqual(['good', 'second']);
    expect(runtime.list()[0].meta).toEqual({
      eid: 'good', version: '2.0.0', name: { default: 'Name of good' }, description: {}, icon: null, platforms: ['linux'],
    });
  });
});

describe('host globals', () => {
  test('reading before registering fails; registering twice warns and replaces', () => {
    const target = {};
    expect(() => getHostGlobals(target)).toThrow(/not registered.*before loading any extension bundle/);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    registerHostGlobals({ a: 1 }, target);
    expect(warn).not.toHaveBeenCalled();
    registerHostGlobals({ a: 2 }, target);
    expect(warn).toHaveBeenCalledWith('[quarn/runtime] host globals already registered; overwriting');
    expect(getHostGlobals(target).a).toBe(2);
  });

  // Extension modules wait for the globals, which the page publishes after its first
  // paint; a namespace that failed to load fails them instead of leaving them waiting.
  test('waiting for the globals: settles on registering, or fails with the reason', async () => {
    const target = {};
    const early = whenHostGlobals(target);
    let settled = false;
    early.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    registerHostGlobals({ a: 1 }, target);
    await expect(early).resolves.toEqual({ a: 1 });
    await expect(whenHostGlobals(target)).resolves.toBe(getHostGlobals(target));
    // Failing after the registration changes nothing.
    hostGlobalsFailed(new Error('late'), target);
    await expect(whenHostGlobals(target)).resolves.toEqual({ a: 1 });

    const broken = {};
    const waiting = whenHostGlobals(broken);
    hostGlobalsFailed(new Error('chunk gone'), broken);
    await expect(waiting).rejects.toThrow('chunk gone');
    await expect(whenHostGlobals(broken)).rejects.toThrow('chunk gone');
  });
});

describe('bundle texts fetched ahead', () => {
  // Each text is answered only when the test says so, in any order it likes.
  function slowBridge() {
    const pending = new Map();
    const asked = [];
    return {
      asked,
      pending,
      answer(eid, text) {
        const settle = pending.get(eid);
        pending.delete(eid);
        settle(text);
      },
      fetchExtensionBundle: (d) =>
        new Promise((resolve, reject) => {
          asked.push(d.eid);
          pending.set(d.eid, (text) => (text instanceof Error ? reject(text) : resolve(text)));
        }),
    };
  }
  const moduleText = 'export default { configure() {} };';
  const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

  test('texts are asked for without waiting, at most BUNDLES_AHEAD at once, and evaluated in load order', async () => {
    const eids = Array.from({ length: BUNDLES_AHEAD * 2 + 3 }, (_, i) => `ext${i}`);
    const bridge = slowBridge();
    const evaluated = [];
    const importInOrder = (text, eid) => {
      evaluated.push(eid);
      return importText(text);
    };
    const runtime = new ExtensionRuntime(makeHost());
    const done = loadExtensions(runtime, bridge, eids.map((eid) => summary(eid)), () => {}, importInOrder);
    await tick();
    // Before any answer the first BUNDLES_AHEAD requests are out, and no more.
    expect(bridge.asked).toEqual(eids.slice(0, BUNDLES_AHEAD));
    // Answers arriving last-first: nothing is evaluated before the first text is in.
    for (const eid of eids.slice(1, BUNDLES_AHEAD).reverse()) bridge.answer(eid, eid === 'ext3' ? new Error('gone') : moduleText);
    await tick();
    expect(evaluated).toEqual([]);
    bridge.answer('ext0', moduleText);
    // From then on every request is answered as soon as it is made.
    while (bridge.asked.length < eids.length || bridge.pending.size > 0) {
      expect(bridge.pending.size).toBeLessThanOrEqual(BUNDLES_AHEAD);
      for (const eid of [...bridge.pending.keys()]) bridge.answer(eid, moduleText);
      await tick();
    }
    const results = await done;
    expect(evaluated).toEqual(eids.filter((e) => e !== 'ext3'));
    expect(results.map((r) => [r.descriptor.eid, r.error])).toEqual(eids.map((e) => [e, e === 'ext3' ? 'gone' : null]));
  });
});
