import i18next from 'i18next';
import { vi } from 'vitest';
import { ShellController } from '../../src/app/controller.js';
import { HostBridge } from '../../src/bridge/hostBridge.js';
import { initTexts } from '../../src/i18n/setup.js';
import { BusClient } from '../../src/runtime/bus.js';
import { CommandHubClient } from '../../src/runtime/commands.js';
import { fakeTransport } from './fakeTransport.js';

export const HOST_INFO = {
  name: 'Veldra Desktop Shell',
  version: '0.1.0',
  runtime_version: '2.50.6',
  extensions_root: '/data/extensions',
  quarn_root: '/data',
};

export function config(extra = {}) {
  return { version: 1, extensions: [], home: null, log_level: 'info', languages: [], sources: [], ...extra };
}

// A controller wired to an in-process fake program. `program` overrides
// command handlers; `settings` is the settings store's content.
export function controllerRig({ settings = {}, program = {}, system = 'en-US', scheme = 'dark', importBundle, sharedLibraries } = {}) {
  const store = { ...settings };
  const logs = [];
  const transport = fakeTransport({
    host_info: () => HOST_INFO,
    log_write: (a) => {
      logs.push(a);
      return null;
    },
    read_shell_config: () => config(),
    list_extensions: () => [],
    set_log_level: () => null,
    bus_publish: () => null,
    cmd_register_js: () => 1,
    'shell:window.is_maximized': () => false,
    'shell:window.set_background_color': () => null,
    'shell:store.load': () => ({ rid: 1 }),
    'shell:store.get': ({ key }) => (key in store ? store[key] : null),
    'shell:store.set': ({ key, value }) => {
      store[key] = value;
      return null;
    },
    'shell:store.save': () => null,
    start_report: () => ({ safeMode: false, notice: null }),
    page_hook: () => null,
    ...program,
  });
  const schemeListeners = new Set();
  const local = new Map();
  const events = new EventTarget();
  const win = {
    addEventListener: (...a) => events.addEventListener(...a),
    removeEventListener: (...a) => events.removeEventListener(...a),
    dispatchEvent: (e) => events.dispatchEvent(e),
    navigator: { languages: [system] },
    matchMedia: () => ({
      get matches() {
        return win.scheme === 'light';
      },
      addEventListener: (_e, fn) => schemeListeners.add(fn),
      removeEventListener: (_e, fn) => schemeListeners.delete(fn),
    }),
    localStorage: {
      setItem: (k, v) => local.set(k, v),
      getItem: (k) => local.get(k) ?? null,
    },
    scheme,
  };
  const i18n = initTexts(i18next.createInstance(), null, 'en-US');
  const bridge = new HostBridge(transport);
  const controller = new ShellController({
    bridge,
    i18n,
    win,
    doc: document,
    bus: new BusClient(transport),
    commands: new CommandHubClient(transport),
    importBundle,
    sharedLibraries,
  });
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'debug').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  return {
    controller,
    transport,
    store,
    local,
    i18n,
    logs,
    lines: () => logs.map((l) => `${l.level} ${l.scope} ${l.message}`),
    // An event as the page's window raises it, with the given fields.
    raise(type, fields) {
      win.dispatchEvent(Object.assign(new Event(type), fields));
    },
    setScheme(next) {
      win.scheme = next;
      for (const fn of schemeListeners) fn();
    },
    backgrounds: () =>
      transport.calls.filter((c) => c.name === 'shell:window.set_background_color').map((c) => c.args.color),
    published: () =>
      transport.calls.filter((c) => c.name === 'bus_publish').map((c) => [c.args.subject, c.args.payloadJson]),
  };
}
