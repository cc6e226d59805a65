import { render, screen } from '@testing-library/react';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { BridgeProvider, useBridge } from '../../src/bridge/BridgeContext.jsx';
import { HostBridge, settingsPath } from '../../src/bridge/hostBridge.js';
import { listenNow } from '../../src/transport.js';
import { dragRegionPress } from '../../src/app/Header.jsx';
import { showStartFailure } from '../../src/start.jsx';
import { Declaration } from '../../src/app/Declaration.jsx';
import { fakeTransport, settle } from '../support/fakeTransport.js';

afterEach(() => vi.restoreAllMocks());

function storeTransport(extra = {}) {
  const store = {};
  return fakeTransport({
    host_info: () => ({ name: 'n', version: 'v', runtime_version: 'r', extensions_root: 'e', quarn_root: '/data' }),
    'shell:store.load': () => ({ rid: 3 }),
    'shell:store.get': ({ key }) => (key in store ? store[key] : null),
    'shell:store.set': ({ key, value }) => {
      store[key] = value;
      return null;
    },
    'shell:store.save': () => null,
    ...extra,
  });
}

describe('HostBridge', () => {
  test.each([
    ['/opt/veldra', '/opt/veldra/storages/settings.json'],
    ['/opt/veldra/', '/opt/veldra/storages/settings.json'],
    ['C:\\Apps\\Veldra', 'C:\\Apps\\Veldra\\storages\\settings.json'],
  ])('settings file under %s', (root, path) => {
    expect(settingsPath(root)).toBe(path);
  });

  test('host information maps the answer and names the runtime', async () => {
    const bridge = new HostBridge(storeTransport());
    await expect(bridge.getHostInfo()).resolves.toEqual({
      name: 'n', version: 'v', runtime: 'webkitgtk', runtimeVersion: 'r', extensionsRoot: 'e', quarnRoot: '/data',
    });
  });

  test('the settings store is opened once; null reads as absent; set is followed by save', async () => {
    const t = storeTransport();
    const bridge = new HostBridge(t);
    await Promise.all([bridge.getSetting('a'), bridge.getSetting('b')]);
    await bridge.setSetting('a', null);
    await expect(bridge.getSetting('a')).resolves.toBeUndefined();
    await bridge.setSetting('a', 0);
    await expect(bridge.getSetting('a')).resolves.toBe(0);
    expect(t.names().filter((n) => n === 'shell:store.load')).toHaveLength(1);
    expect(t.calls.find((c) => c.name === 'shell:store.load').args).toEqual({ path: '/data/storages/settings.json' });
    expect(t.calls.filter((c) => c.name.startsWith('shell:store.s')).map((c) => c.name)).toEqual([
      'shell:store.set', 'shell:store.save', 'shell:store.set', 'shell:store.save',
    ]);
    expect(t.calls.find((c) => c.name === 'shell:store.get').args).toEqual({ rid: 3, key: 'a' });
  });

  test('a store that failed to open is tried again', async () => {
    let attempts = 0;
    const bridge = new HostBridge(
      storeTransport({
        'shell:store.load': () => {
          attempts += 1;
          if (attempts === 1) throw 'store: busy';
          return { rid: 4 };
        },
      }),
    );
    await expect(bridge.getSetting('x')).rejects.toBe('store: busy');
    await expect(bridge.getSetting('x')).resolves.toBeUndefined();
  });

  test('an unusable settings file is reported, and reset keeps it aside before saving afresh', async () => {
    let broken = true;
    const t = storeTransport({
      'shell:store.load': ({ keepBroken }) => {
        if (!broken) return { rid: 5 };
        if (!keepBroken) throw 'shell: store /data/storages/settings.json does not hold a JSON object';
        broken = false;
        return { rid: 5, brokenCopy: '/data/storages/settings.json.broken-9' };
      },
    });
    const bridge = new HostBridge(t);
    await expect(bridge.settingsProblem()).resolves.toBe(
      'shell: store /data/storages/settings.json does not hold a JSON object',
    );
    await expect(bridge.setSetting('theme', 'dark')).rejects.toMatch('does not hold a JSON object');
    expect(t.names()).not.toContain('shell:store.save');
    await expect(bridge.resetSettings()).resolves.toBe('/data/storages/settings.json.broken-9');
    expect(t.calls.filter((c) => c.name.startsWith('shell:store.')).slice(-2).map((c) => [c.name, c.args])).toEqual([
      ['shell:store.load', { path: '/data/storages/settings.json', keepBroken: true }],
      ['shell:store.save', { rid: 5 }],
    ]);
    // The reset store is the one used from now on.
    await expect(bridge.settingsProblem()).resolves.toBe('');
    await bridge.setSetting('theme', 'dark');
    expect(t.calls.at(-2)).toMatchObject({ name: 'shell:store.set', args: { rid: 5, key: 'theme' } });
    expect(t.names().filter((n) => n === 'shell:store.load')).toHaveLength(3);
  });

  test('commands receive their argument objects', async () => {
    const t = fakeTransport(new Proxy({}, { get: () => () => null }));
    const bridge = new HostBridge(t);
    await bridge.installExtension({ eid: 'e', version: '1', target: 't', url: 'u', name: 'ignored' });
    await bridge.installLocalOpk(new Uint8Array([0, 255]).buffer);
    await bridge.fetchExtensionBundle({ eid: 'e' });
    await bridge.writeShellConfig({ version: 1 });
    await bridge.searchMarket('q', 'zh-CN');
    expect(t.calls.map((c) => [c.name, c.args])).toEqual([
      ['install_extension', { eid: 'e', version: '1', target: 't', url: 'u' }],
      ['install_local_opk', { bytes: [0, 255] }],
      ['read_extension_bundle', { id: 'e' }],
      ['write_shell_config', { config: { version: 1 } }],
      ['search_market', { query: 'q', lang: 'zh-CN' }],
    ]);
  });

  test('a failing log write is swallowed', async () => {
    const bridge = new HostBridge(fakeTransport({ log_write: () => { throw 'x'; } }));
    await expect(bridge.writeLog('info', 'app', 'm')).resolves.toBeUndefined();
  });
});

describe('listening', () => {
  function slowShell() {
    const handlers = new Set();
    let finish;
    return {
      handlers,
      complete: () => finish(),
      listen(_event, handler) {
        return new Promise((resolve) => {
          finish = () => {
            handlers.add(handler);
            resolve(() => handlers.delete(handler));
          };
        });
      },
    };
  }

  test('unsubscribing before registration completes removes the listener once it does', async () => {
    const shell = slowShell();
    const off = listenNow(shell, 'quarn://deep-link', () => {});
    off();
    await settle();
    shell.complete();
    await settle();
    expect(shell.handlers.size).toBe(0);
  });

  test('handlers receive the event payload', async () => {
    const shell = slowShell();
    const seen = [];
    const off = listenNow(shell, 'e', (p) => seen.push(p));
    await settle();
    shell.complete();
    await settle();
    for (const h of shell.handlers) h({ event: 'e', payload: ['veldra://open'] });
    off();
    expect(seen).toEqual([['veldra://open']]);
    expect(shell.handlers.size).toBe(0);
  });
});

describe('views', () => {
  test('useBridge outside the provider fails with its message', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    function Probe() {
      useBridge();
      return null;
    }
    expect(() => render(<Probe />)).toThrow(
      '[quarn/shell-core] useBridge() called outside <BridgeProvider>. The shell entry point must wrap <App /> in <BridgeProvider bridge={...}>.',
    );
    function Named() {
      return <span>{useBridge().name}</span>;
    }
    render(
      <BridgeProvider bridge={{ name: 'the bridge' }}>
        <Named />
      </BridgeProvider>,
    );
    expect(screen.getByText('the bridge')).toBeTruthy();
  });

  test('the start failure view replaces the root content', () => {
    document.body.innerHTML = '<div id="root"><p>old</p></div>';
    const error = new Error('#root broken');
    error.stack = 'Error: #root broken\n    at start';
    showStartFailure(document, error);
    const pre = document.querySelector('#root pre');
    expect(pre.textContent).toBe('Veldra host init failed:\n#root broken\nError: #root broken\n    at start');
    expect(pre.style.color).toBe('rgb(255, 122, 122)');
    expect(document.querySelector('#root p')).toBeNull();
  });

  test('a press on a drag region moves the window, a double press toggles maximize, controls are left alone', () => {
    document.body.innerHTML = '<div data-quarn-drag-region="true"><button>b</button></div>';
    const region = document.querySelector('div');
    const button = document.querySelector('button');
    const window = {
      startDragging: vi.fn(() => Promise.resolve()),
      toggleMaximize: vi.fn(() => Promise.resolve()),
    };
    const press = (target, detail, button_ = 0) =>
      dragRegionPress({ target, detail, button: button_, preventDefault() {} }, window);
    press(region, 1);
    press(region, 2);
    press(button, 1);
    press(region, 1, 2);
    expect(window.startDragging).toHaveBeenCalledTimes(1);
    expect(window.toggleMaximize).toHaveBeenCalledTimes(1);
  });

  test('a view that threw is shown as its error until its declaration is replaced', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const onError = vi.fn();
    function Broken() {
      throw new Error('view exploded');
    }
    const Fixed = () => <span>fixed view</span>;
    const view = render(<Declaration value={Broken} variant="page" onError={onError} />);
    expect(screen.getByText('⚠ view exploded')).toBeTruthy();
    expect(onError).toHaveBeenCalledTimes(1);
    // The same declaration again keeps the error; a new one gets its chance.
    view.rerender(<Declaration value={Broken} variant="page" onError={onError} />);
    expect(screen.getByText('⚠ view exploded')).toBeTruthy();
    view.rerender(<Declaration value={Fixed} variant="page" onError={onError} />);
    expect(screen.getByText('fixed view')).toBeTruthy();
    expect(screen.queryByText('⚠ view exploded')).toBeNull();
    // And one that throws again is caught again.
    view.rerender(<Declaration value={() => { throw new Error('again'); }} variant="page" onError={onError} />);
    expect(screen.getByText('⚠ again')).toBeTruthy();
  });
});
