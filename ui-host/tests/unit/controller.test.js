import { afterEach, describe, expect, test, vi } from 'vitest';
import { rememberBundle } from '../../src/runtime/loader.js';
import { HOST_INFO, config, controllerRig } from '../support/controllerRig.js';
import { summary } from '../support/bundles.js';
import { settle } from '../support/fakeTransport.js';

afterEach(() => vi.restoreAllMocks());

const importText = (text) => import(`data:text/javascript;base64,${Buffer.from(text).toString('base64')}`);

describe('start sequence', () => {
  test('settings.json without any key: defaults everywhere', async () => {
    const rig = controllerRig({ system: 'fr-FR' });
    await rig.controller.start();
    const s = rig.controller.getState();
    expect([s.themeSelection, s.theme, s.showLogButton, s.fontBase, s.closeAction, s.languageSelection, s.language]).toEqual([
      'system', 'dark', false, 12, 'exit', 'system', 'fr',
    ]);
    expect(rig.lines()).toContain('info app shell ready');
    expect(rig.lines()).toContain('info app loaded 0/0 extension(s); home=<none>');
    expect(document.documentElement.getAttribute('lang')).toBe('fr');
    expect(rig.controller.host.getProperty('App.Language')).toBe('fr');
    expect(rig.controller.host.getProperty('QUARN_ROOT')).toBe('/data');
    expect(rig.controller.host.getProperty('App.User.Id')).toBe('local');
  });

  // The page publishes the shared libraries after its first paint; "shell ready"
  // comes only once they are there (or have failed, which is logged).
  test.each([
    ['published', (d) => d.resolve({}), []],
    ['failed', (d) => d.reject(new Error('chunk gone')), [expect.stringMatching(/^error app shared libraries failed: Error: chunk gone/)]],
  ])('"shell ready" waits for the shared libraries: %s', async (_name, settle_, errors) => {
    const deferred = {};
    const sharedLibraries = new Promise((resolve, reject) => Object.assign(deferred, { resolve, reject }));
    const rig = controllerRig({ sharedLibraries });
    const started = rig.controller.start();
    await settle();
    expect(rig.lines()).toContain('info app loaded 0/0 extension(s); home=<none>');
    expect(rig.lines()).not.toContain('info app shell ready');
    settle_(deferred);
    await started;
    expect(rig.lines().filter((l) => l.startsWith('error'))).toEqual(errors);
    expect(rig.lines().at(-1)).toBe('info app shell ready');
  });

  test('stored values are taken only when valid', async () => {
    const rig = controllerRig({
      settings: { theme: 'light', showLogButton: 'true', fontBase: 20, closeAction: 'tray', language: 'fr' },
    });
    await rig.controller.start();
    const s = rig.controller.getState();
    expect([s.themeSelection, s.theme, s.showLogButton, s.fontBase, s.closeAction, s.languageSelection, s.language]).toEqual([
      'light', 'light', false, 20, 'tray', 'fr', 'fr',
    ]);
    expect(rig.local.get('quarn.fontBase')).toBe('20');
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(rig.controller.host.getProperty('App.Skin.Theme')).toBe('light');
  });

  test.each([
    ['theme', 'sepia', 'themeSelection', 'system'],
    ['fontBase', 33, 'fontBase', 12],
    ['fontBase', '14', 'fontBase', 12],
    ['closeAction', 'minimize', 'closeAction', 'exit'],
    ['showLogButton', true, 'showLogButton', true],
  ])('setting %s = %j gives %s %j', async (key, value, field, expected) => {
    const rig = controllerRig({ settings: { [key]: value } });
    await rig.controller.start();
    expect(rig.controller.getState()[field]).toEqual(expected);
  });

  test('a stored language that is no longer offered follows the system', async () => {
    const rig = controllerRig({ settings: { language: 'tlh' }, system: 'de-DE' });
    await rig.controller.start();
    expect(rig.lines()).toContain('info app stored language "tlh" no longer offered; following system');
    expect(rig.lines()).toContain('info app language: selection=system active=de');
  });

  test('a user language and a configured one are offered and can be selected', async () => {
    const rig = controllerRig({
      settings: { language: 'eo', languages: [{ name: 'Esperanto', code: 'eo' }] },
      program: { read_shell_config: () => config({ languages: [{ name: 'Klingon', code: 'tlh' }] }) },
    });
    await rig.controller.start();
    const s = rig.controller.getState();
    expect(s.offered.slice(31).map((l) => l.code)).toEqual(['tlh', 'eo']);
    expect([s.languageSelection, s.language]).toEqual(['eo', 'eo']);
  });

  test.each([
    ['host_info', 'error app getHostInfo failed: boom', 0],
    ['read_shell_config', 'error app read_shell_config failed: boom', 1],
    ['list_extensions', 'error app list_extensions failed: boom', 1],
  ])('%s failing stops the sequence with its log line', async (command, line) => {
    const rig = controllerRig({ program: { [command]: () => { throw 'boom'; } } });
    await rig.controller.start();
    expect(rig.lines()).toContain(line);
    expect(rig.lines()).not.toContain('info app shell ready');
  });

  test('settings that cannot be read are logged as warnings and the start goes on', async () => {
    const rig = controllerRig({ program: { 'shell:store.load': () => { throw 'store: path outside the data root'; } } });
    await rig.controller.start();
    const warnings = rig.logs.filter((l) => l.level === 'warn').map((l) => l.message);
    expect(warnings).toEqual([
      'read theme failed: store: path outside the data root',
      'read showLogButton failed: store: path outside the data root',
      'read fontBase failed: store: path outside the data root',
      'read closeAction failed: store: path outside the data root',
      'read user languages failed: store: path outside the data root',
      'read language failed: store: path outside the data root',
    ]);
    expect(rig.lines()).toContain('info app shell ready');
  });

  test('the configured log level filters the page log', async () => {
    const rig = controllerRig({ program: { read_shell_config: () => config({ log_level: 'WARNING' }) } });
    await rig.controller.start();
    expect(rig.controller.getState().minLevel).toBe('warn');
    expect(rig.lines()).not.toContain('info app shell ready');
    rig.controller.logger.warn('kept');
    await settle();
    expect(rig.lines().at(-1)).toBe('warn app kept');
  });

  test('a home extension that failed to load leaves no home', async () => {
    const rig = controllerRig({
      importBundle: importText,
      program: {
        read_shell_config: () => config({ extensions: ['ok', 'broken', 'ghost'], home: 'broken' }),
        list_extensions: () => [summary('ok'), summary('broken')],
        read_extension_bundle: ({ id }) => (id === 'ok' ? 'export default {}' : 'export default 5'),
      },
    });
    await rig.controller.start();
    expect(rig.lines()).toContain('info app loaded 1/2 extension(s); home=<none>');
    expect(rig.lines()).toContain(
      'info app [loader] failed to load broken: bundle did not default-export an Extension object',
    );
    expect(rig.controller.getState().home).toEqual({ menubar: null, toolbar: null, homePage: null });
    // The reason is logged under the extension and kept for its Installed row.
    expect(rig.lines()).toContain('error broken load failed: bundle did not default-export an Extension object');
    expect(rig.controller.getState().loadErrors).toEqual({
      broken: 'bundle did not default-export an Extension object',
    });
  });

  test('a refused sandbox and a throwing hook are logged with their messages and kept per extension', async () => {
    const rig = controllerRig({
      importBundle: importText,
      program: {
        read_shell_config: () => config({ extensions: ['framed', 'thrower', 'fine'] }),
        list_extensions: () => [summary('framed', { sandbox: 'iframe' }), summary('thrower'), summary('fine')],
        read_extension_bundle: ({ id }) =>
          id === 'thrower'
            ? 'export default { configure() { throw new RangeError("no room"); }, boot() {} }'
            : 'export default {}',
      },
    });
    await rig.controller.start();
    const lines = rig.lines();
    expect(lines).toContain('error framed load failed: sandbox "iframe" not yet implemented');
    const thrown = lines.find((l) => l.startsWith('error thrower configure threw:'));
    expect(thrown).toMatch(/^error thrower configure threw: RangeError: no room(\n|$)/);
    expect(rig.controller.getState().loadErrors).toEqual({
      framed: 'sandbox "iframe" not yet implemented',
      thrower: 'configure threw: no room',
    });
  });

  test('unhandled errors and rejections are logged under the extension that raised them', async () => {
    const rig = controllerRig();
    await rig.controller.start();
    const url = 'blob:veldra-app://app/0f1e';
    rememberBundle(url, 'sample.ext');
    const error = new TypeError('x is undefined');
    error.stack = `handler@${url}:3:9\n`;
    rig.raise('unhandledrejection', { reason: error });
    rig.raise('error', { error: new Error('plain'), filename: `${url}` });
    rig.raise('unhandledrejection', { reason: 'just text' });
    await settle();
    const lines = rig.lines();
    expect(lines).toContain(`error sample.ext unhandled rejection: TypeError: x is undefined\nhandler@${url}:3:9`);
    expect(lines.some((l) => l.startsWith('error sample.ext unhandled error: Error: plain'))).toBe(true);
    expect(lines).toContain('error app unhandled rejection: just text');
    // Torn down: the window's events are no longer followed.
    rig.controller.dispose();
    const before = rig.logs.length;
    rig.raise('unhandledrejection', { reason: 'late' });
    await settle();
    expect(rig.logs.length).toBe(before);
  });

  test('safe mode imports no module; the Installed tab still lists and disables', async () => {
    const rig = controllerRig({
      importBundle: importText,
      program: {
        start_report: () => ({ safeMode: true, notice: null }),
        read_shell_config: () => config({ extensions: ['ok'] }),
        list_extensions: () => [summary('ok')],
        read_extension_bundle: () => 'export default {}',
      },
    });
    await rig.controller.start();
    expect(rig.controller.getState().safeMode).toBe(true);
    const names = rig.transport.calls.map((c) => c.name);
    expect(names).not.toContain('read_extension_bundle');
    expect(names).not.toContain('page_hook');
    expect(rig.lines()).toContain('info app safe mode: no extension module is imported');
  });

  test.each([
    ['disable', 'disableCrashed', ['fine']],
    ['keep', 'keepCrashed', ['crashy', 'fine']],
  ])('the crash notice: %s', async (_name, choice, after) => {
    let saved = config({ extensions: ['crashy', 'fine'], home: 'fine' });
    const notice = { eid: 'crashy', step: 'invoke', phrase: 'handling a capability call', disabled: false };
    const rig = controllerRig({
      program: {
        start_report: () => ({ safeMode: false, notice }),
        read_shell_config: () => saved,
        write_shell_config: ({ config: c }) => {
          saved = c;
          return null;
        },
      },
    });
    await rig.controller.start();
    expect(rig.controller.getState().crashNotice).toEqual(notice);
    await rig.controller[choice]();
    expect(rig.controller.getState().crashNotice).toBe(null);
    expect(saved.extensions).toEqual(after);
    expect(saved.home).toBe('fine');
  });

  test('a torn-down start stops touching state', async () => {
    let release;
    const rig = controllerRig({ program: { read_shell_config: () => new Promise((r) => (release = r)) } });
    const started = rig.controller.start();
    await settle();
    rig.controller.dispose();
    release(config({ log_level: 'error' }));
    await started;
    expect(rig.controller.getState().minLevel).toBe('info');
    expect(rig.lines()).not.toContain('info app log level = error');
  });

  // Wherever the start waits when the page goes, the answer that comes later changes
  // nothing: no further call to the program, no log line, no state but "started".
  test.each([
    ['the host info', 'host_info', HOST_INFO],
    ['a stored setting', 'shell:store.get', 'light'],
    ['the shell configuration', 'read_shell_config', config({ log_level: 'error' })],
    ['the start report', 'start_report', { safeMode: true, notice: null }],
    ['the extension list', 'list_extensions', [summary('ok')]],
  ])('a start torn down while it waits for %s goes no further', async (_name, command, answer) => {
    let release = null;
    const rig = controllerRig({
      program: {
        read_shell_config: () => config({ extensions: ['ok'] }),
        [command]: () => new Promise((r) => (release = r)),
      },
    });
    const started = rig.controller.start();
    for (let i = 0; i < 20 && !release; i += 1) await settle(1);
    expect(release).not.toBe(null);
    rig.controller.dispose();
    const calls = rig.transport.calls.length;
    const { started: _before, ...state } = rig.controller.getState();
    release(answer);
    await started;
    await settle();
    expect(rig.transport.names().slice(calls)).toEqual([]);
    const { started: _after, ...later } = rig.controller.getState();
    expect(later).toEqual(state);
  });
});

describe('extension declarations and hot load', () => {
  const HOME = `export default {
    run(ctx) { ctx.setHomePage({ hello: 1 }); ctx.setToolbar('tb'); ctx.setSettingsPage('prefs'); },
  };`;
  const NATIVE = `export default { boot(ctx) { ctx.setSettingsPage('native prefs'); } };`;

  function rig(extra = {}) {
    const summaries = [
      summary('home'),
      summary('later'),
      summary('native', { has_native: true }),
      summary('noui', { has_ui: false }),
    ];
    return controllerRig({
      importBundle: importText,
      program: {
        read_shell_config: () => config({ extensions: ['home'], home: 'home' }),
        list_extensions: () => summaries,
        // Each extension gets its own module text, as each has its own file.
        read_extension_bundle: ({ id }) => `${id === 'native' ? NATIVE : HOME}\n// ${id}`,
        ...extra,
      },
    });
  }

  test('the home extension’s declarations and settings pages reach the state', async () => {
    const r = rig();
    await r.controller.start();
    const s = r.controller.getState();
    expect(s.home).toEqual({ menubar: null, toolbar: 'tb', homePage: { hello: 1 } });
    expect(s.settingsPages).toEqual([{ eid: 'home', name: { default: 'Name of home' }, page: 'prefs' }]);
  });

  test('hot-load answers', async () => {
    const r = rig();
    expect(await r.controller.hotLoad('later')).toEqual({ loaded: false, restartRequired: true, reason: 'failed' });
    await r.controller.start();
    expect(await r.controller.hotLoad('home')).toEqual({ loaded: false, restartRequired: true, reason: 'reloaded' });
    expect(await r.controller.hotLoad('noui')).toEqual({ loaded: false, restartRequired: true, reason: 'failed' });
    expect(r.lines()).toContain('warn app hotLoad: noui failed to load: unknown');
    expect(await r.controller.hotLoad('absent')).toEqual({ loaded: false, restartRequired: true, reason: 'failed' });
    expect(await r.controller.hotLoad('later')).toEqual({ loaded: true, restartRequired: false, reason: 'activated' });
    expect(await r.controller.hotLoad('native')).toEqual({ loaded: true, restartRequired: true, reason: 'native' });
    expect(r.lines()).toContain('info app hot-loaded `native` (has_native=true)');
    expect(r.lines()).toContain('info app [hotload] loaded later v1.0.0');
    expect(r.controller.getState().settingsPages.map((p) => [p.eid, p.page])).toEqual([
      ['home', 'prefs'],
      ['later', 'prefs'],
      ['native', 'native prefs'],
    ]);
  });

  test('hot load runs the hooks of the new extension only', async () => {
    const r = rig();
    await r.controller.start();
    const home = r.controller.runtime.list()[0];
    const run = vi.spyOn(home.module, 'run');
    await r.controller.hotLoad('later');
    expect(run).not.toHaveBeenCalled();
    expect(r.controller.runtime.list().map((x) => [x.id, x.ran])).toEqual([['home', true], ['later', true]]);
  });

  test('a failing listing is logged and answers failed', async () => {
    let calls = 0;
    const r = rig({
      list_extensions: () => {
        calls += 1;
        if (calls > 1) throw 'gone';
        return [summary('home')];
      },
    });
    await r.controller.start();
    expect(await r.controller.hotLoad('later')).toMatchObject({ reason: 'failed' });
    expect(r.lines()).toContain('error app hotLoad list_extensions failed: gone');
  });

  test('after teardown hot load answers failed', async () => {
    const r = rig();
    await r.controller.start();
    const hotLoad = r.controller.hotLoadExtension.bind(r.controller);
    r.controller.dispose();
    expect(r.controller.hotLoad).toBeNull();
    expect(await hotLoad('later')).toMatchObject({ loaded: false, reason: 'failed' });
  });
});

describe('setting handlers', () => {
  test.each([
    [40, 32],
    [8.6, 9],
    [14.4, 14],
    ['17', 17],
  ])('font base %j is saved as %j and mirrored', async (input, saved) => {
    const rig = controllerRig();
    await rig.controller.setFontBase(input);
    expect(rig.store.fontBase).toBe(saved);
    expect(rig.local.get('quarn.fontBase')).toBe(String(saved));
    expect(rig.transport.names().slice(-2)).toEqual(['shell:store.set', 'shell:store.save']);
  });

  test('theme clicks go system, light, dark, system; each saves and publishes the resolved theme', async () => {
    const rig = controllerRig({ scheme: 'light' });
    await rig.controller.start();
    const seen = [];
    for (let i = 0; i < 3; i += 1) {
      const before = rig.backgrounds().length;
      await rig.controller.cycleTheme();
      seen.push([rig.store.theme, document.documentElement.getAttribute('data-theme'), rig.backgrounds().slice(before)]);
    }
    expect(seen).toEqual([
      ['light', 'light', ['#ffffff']],
      ['dark', 'dark', ['#161616']],
      ['system', 'light', ['#ffffff']],
    ]);
    await settle();
    expect(rig.published()).toEqual([
      ['App.Skin.Changed', '{"theme":"light"}'],
      ['App.Skin.Changed', '{"theme":"dark"}'],
      ['App.Skin.Changed', '{"theme":"light"}'],
    ]);
  });

  test('the system scheme is followed only while the selection is system', async () => {
    const rig = controllerRig({ scheme: 'dark' });
    await rig.controller.start();
    rig.setScheme('light');
    expect(rig.controller.getState().theme).toBe('light');
    expect(rig.backgrounds().at(-1)).toBe('#ffffff');
    rig.setScheme('dark');
    expect(rig.backgrounds().at(-1)).toBe('#161616');
    rig.setScheme('light');
    await rig.controller.cycleTheme(); // light
    await rig.controller.cycleTheme(); // dark
    rig.setScheme('light');
    expect(rig.controller.getState().theme).toBe('dark');
    await settle();
    expect(rig.published()[0]).toEqual(['App.Skin.Changed', '{"theme":"light"}']);
    expect(rig.published()).toHaveLength(5);
    // The window keeps the background of the chosen theme.
    expect(rig.backgrounds().at(-1)).toBe('#161616');
  });

  test('a window that refuses the background logs the failure and the theme still changes', async () => {
    const rig = controllerRig({
      scheme: 'dark',
      program: {
        'shell:window.set_background_color': () => {
          throw 'the window is closed';
        },
      },
    });
    await rig.controller.start();
    await rig.controller.cycleTheme();
    await settle();
    expect(rig.controller.getState().theme).toBe('light');
    expect(rig.store.theme).toBe('light');
    expect(rig.lines().filter((l) => l.includes('setBackgroundColor'))).toEqual([
      'error app setBackgroundColor: the window is closed',
      'error app setBackgroundColor: the window is closed',
    ]);
  });

  test('a language change saves the selection and publishes the resolved code', async () => {
    const rig = controllerRig({ system: 'zh-HK' });
    await rig.controller.start();
    await rig.controller.setLanguage('ar');
    expect(document.documentElement.getAttribute('dir')).toBe('rtl');
    expect(rig.i18n.language).toBe('ar');
    await rig.controller.setLanguage('system');
    expect(rig.store.language).toBe('system');
    expect(rig.i18n.language).toBe('zh-CN');
    expect(rig.i18n.t('window.close')).toBe('关闭');
    expect(document.documentElement.getAttribute('dir')).toBe('ltr');
    await settle();
    expect(rig.published()).toEqual([
      ['App.Language.Changed', '"ar"'],
      ['App.Language.Changed', '"zh-CN"'],
    ]);
  });

  test('the log level applies at once and is sent to the program', async () => {
    const rig = controllerRig();
    await rig.controller.setLogLevel('error');
    rig.controller.logger.warn('dropped');
    expect(rig.lines()).not.toContain('warn app dropped');
    expect(rig.transport.calls.at(-1)).toEqual({ name: 'set_log_level', args: { level: 'error' } });
  });

  test('close action and log button are saved', async () => {
    const rig = controllerRig();
    await rig.controller.setCloseAction('tray');
    await rig.controller.setShowLogButton(true);
    expect(rig.store).toMatchObject({ closeAction: 'tray', showLogButton: true });
    expect(rig.controller.getState()).toMatchObject({ closeAction: 'tray', showLogButton: true });
  });
});

describe('re-import of page modules (test build)', () => {
  // Each version of a module leaves its number in what it declares, registers and
  // answers, and counts its halts on the page global.
  const moduleText = (v, { settings = true } = {}) => `export default {
    boot(ctx) {
      ctx.commands.register('mod.version', () => ${v});
      ctx.bus.subscribe('mod.ping', () => { globalThis.__modPings.push(${v}); });
    },
    run(ctx) {
      ctx.setHomePage('home v${v}');
      ${settings ? `ctx.setSettingsPage('prefs v${v}');` : ''}
    },
    halt() { globalThis.__modHalts.push(${v}); },
  };\n// ${v}`;

  function rig({ dev = true, texts, summaries } = {}) {
    globalThis.__modPings = [];
    globalThis.__modHalts = [];
    const list = summaries ?? [summary('mod'), summary('other', { has_native: true })];
    const r = controllerRig({
      importBundle: importText,
      program: {
        read_shell_config: () => config({ extensions: list.map((s) => s.eid), home: 'mod' }),
        list_extensions: () => list,
        read_extension_bundle: ({ id }) => texts[id],
        cmd_dispatch: () => null,
        cmd_reply: () => null,
        ...(dev ? { dev_features: () => ({ moduleReload: true }) } : {}),
      },
    });
    return r;
  }
  const reloadKey = { key: 'R', ctrlKey: true, shiftKey: true };
  const bundleReads = (r) => r.transport.calls.filter((c) => c.name === 'read_extension_bundle').length;

  test('the shipped program offers neither the key nor the command', async () => {
    const texts = { mod: moduleText(1), other: moduleText(7) };
    const r = rig({ dev: false, texts });
    await r.controller.start();
    const reads = bundleReads(r);
    r.raise('keydown', reloadKey);
    await settle();
    expect(bundleReads(r)).toBe(reads);
    expect(r.transport.calls.filter((c) => c.name === 'cmd_register_js').map((c) => c.args.name)).not.toContain(
      'veldra.dev.reload_modules',
    );
  });

  test('the key re-imports the new text: old module halted, its registrations dropped, views replaced', async () => {
    const texts = { mod: moduleText(1), other: moduleText(7) };
    const r = rig({ texts, summaries: [summary('mod')] });
    await r.controller.start();
    expect(r.controller.getState().home.homePage).toBe('home v1');
    expect(await r.controller.commands.dispatch('mod.version')).toBe(1);

    texts.mod = moduleText(2, { settings: false });
    r.raise('keydown', reloadKey);
    await expect.poll(() => r.controller.getState().devReload).not.toBeNull();

    const s = r.controller.getState();
    expect(s.home.homePage).toBe('home v2');
    // The old settings page went with the old module; the new one declared none.
    expect(s.settingsPages).toEqual([]);
    expect(globalThis.__modHalts).toEqual([1]);
    // The new boot could register the same name again, and the name answers the new module.
    expect(await r.controller.commands.dispatch('mod.version')).toBe(2);
    r.transport.emit('quarn-bus-event', { subject: 'mod.ping', payload_json: '' });
    expect(globalThis.__modPings).toEqual([2]);
    expect(s.devReload).toMatchObject({ reloaded: ['mod'], failed: [], nativeKept: [] });
    expect(r.controller.runtime.list().map((x) => [x.id, x.ran])).toEqual([['mod', true]]);
    expect(r.lines()).toContain('info app dev reload: re-imported 1 page module(s): mod');
  });

  test('a native extension is re-imported but says its library needs a restart', async () => {
    const texts = { mod: moduleText(1), other: moduleText(7) };
    const r = rig({ texts });
    await r.controller.start();
    texts.other = moduleText(8);
    const result = await r.controller.reloadModules(['other']);
    expect(result).toMatchObject({ reloaded: ['other'], failed: [], nativeKept: ['other'] });
    expect(result.message).toBe(
      're-imported 1 page module(s): other; native libraries need a restart (other not reloaded)',
    );
    expect(r.lines()).toContain(`warn app dev reload: ${result.message}`);
    // Only `other` was asked for: `mod` kept its first module and was not halted.
    expect(globalThis.__modHalts).toEqual([7]);
    expect(r.controller.getState().home.homePage).toBe('home v1');
  });

  test.each([
    ['no default export', 'export const x = 1;', 'bundle did not default-export an Extension object'],
    ['a syntax error', 'export default {', null],
  ])('a new text with %s leaves the running module as it was', async (_what, bad, error) => {
    const texts = { mod: moduleText(1), other: moduleText(7) };
    const r = rig({ texts, summaries: [summary('mod')] });
    await r.controller.start();
    texts.mod = bad;
    const result = await r.controller.reloadModules();
    expect(result.reloaded).toEqual([]);
    expect(result.failed.map((f) => f.eid)).toEqual(['mod']);
    if (error) expect(result.failed[0].error).toBe(error);
    expect(globalThis.__modHalts).toEqual([]);
    expect(r.controller.getState().home.homePage).toBe('home v1');
    expect(await r.controller.commands.dispatch('mod.version')).toBe(1);
    expect(r.controller.getState().loadErrors.mod).toBe(result.failed[0].error);
  });

  test('the host can ask through the command hub, narrowed to some eids; the outcome comes on the bus', async () => {
    const texts = { mod: moduleText(1), other: moduleText(7) };
    const r = rig({ texts });
    await r.controller.start();
    texts.mod = moduleText(2);
    r.transport.emit('quarn-cmd-request', {
      requestId: 5,
      name: 'veldra.dev.reload_modules',
      argsJson: JSON.stringify({ eids: ['mod', 'ghost'] }),
    });
    // The answer does not wait for the re-import, which needs the host's commands.
    const reply = await vi.waitFor(() => {
      const call = r.transport.calls.find((c) => c.name === 'cmd_reply');
      if (!call) throw new Error('no reply yet');
      return JSON.parse(call.args.envelopeJson);
    });
    expect(reply).toEqual({ ok: { started: true, eids: ['mod', 'ghost'] } });
    const outcome = await vi.waitFor(() => {
      const sent = r.published().find(([subject]) => subject === 'veldra.dev.reloaded');
      if (!sent) throw new Error('not published yet');
      return JSON.parse(sent[1]);
    });
    expect(outcome).toMatchObject({
      reloaded: ['mod'],
      failed: [{ eid: 'ghost', error: 'not loaded in this page' }],
      nativeKept: [],
    });
    expect(globalThis.__modHalts).toEqual([1]);
  });

  test('two requests at once run one after the other', async () => {
    const texts = { mod: moduleText(1), other: moduleText(7) };
    const r = rig({ texts, summaries: [summary('mod')] });
    await r.controller.start();
    texts.mod = moduleText(2);
    const first = r.controller.reloadModules();
    texts.mod = moduleText(3);
    const second = r.controller.reloadModules();
    await Promise.all([first, second]);
    // Each halt met the module the one before had put in place.
    expect(globalThis.__modHalts).toEqual([1, 3]);
    expect(await r.controller.commands.dispatch('mod.version')).toBe(3);
  });
});
