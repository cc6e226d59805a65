import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, test, vi } from 'vitest';
import { ExtensionsPanel } from '../../src/panels/ExtensionsPanel.jsx';
import { LogsPanel } from '../../src/panels/LogsPanel.jsx';
import { SettingsPanel } from '../../src/panels/SettingsPanel.jsx';
import { settle } from '../support/fakeTransport.js';
import { renderWithBridge } from '../support/renderPanel.jsx';
import { summary } from '../support/bundles.js';

const press = async (element) => {
  await act(async () => {
    fireEvent.click(element);
    await settle(3);
  });
};

function hits(n) {
  return Array.from({ length: n }, (_, i) => ({
    eid: `e${i}`, name: `Ext ${i}`, description: '', version: '1.0', target: 'linux-x86_64', url: 'http://m',
  }));
}

async function openMarket(program, props = {}) {
  const view = renderWithBridge(<ExtensionsPanel language="default" onClose={() => {}} {...props} />, {
    list_sources: () => [],
    list_extensions: () => [],
    ...program,
  });
  await press(screen.getByTestId('nav-market'));
  return view;
}

describe('market tab', () => {
  test('before the first search it asks for one and sends nothing to the sources', async () => {
    const { transport } = await openMarket({ search_market: () => [] });
    expect(screen.getByTestId('market-hint').textContent).toBe('Search the configured sources');
    expect(screen.queryByTestId('market-empty')).toBeNull();
    expect(transport.calls.some((c) => c.name === 'search_market')).toBe(false);
    await press(screen.getByTestId('market-search'));
    expect(screen.queryByTestId('market-hint')).toBeNull();
    expect(screen.getByTestId('market-empty').textContent).toBe('No matching extensions.');
  });

  test('25 results give three pages; the last disables Next; 10 results show no pager', async () => {
    await openMarket({ search_market: () => hits(25) });
    await press(screen.getByTestId('market-search'));
    expect(screen.getByTestId('market-page').textContent).toBe('Page 1 / 3');
    expect(screen.getByTestId('market-prev').getAttribute('aria-disabled')).toBe('true');
    await press(screen.getByTestId('market-next'));
    await press(screen.getByTestId('market-next'));
    expect(screen.getByTestId('market-page').textContent).toBe('Page 3 / 3');
    expect(screen.getByTestId('market-next').getAttribute('aria-disabled')).toBe('true');
    expect(screen.getAllByTestId(/^hit-/).filter((e) => e.dataset.testid?.startsWith('hit-e'))).toHaveLength(5);
  });

  test('exactly 10 results show no pager', async () => {
    await openMarket({ search_market: () => hits(10) });
    await press(screen.getByTestId('market-search'));
    expect(screen.queryByTestId('market-page')).toBeNull();
  });

  test('the badge needs the same eid and version; search sends the trimmed query and the language', async () => {
    const { transport } = await openMarket({
      list_extensions: () => [summary('tool', { version: '1.0' })],
      search_market: () => [
        { eid: 'tool', name: 'Tool', description: '', version: '1.0', target: 't', url: 'u' },
        { eid: 'tool', name: 'Tool', description: '', version: '2.0', target: 't', url: 'u' },
      ],
    });
    fireEvent.change(screen.getByTestId('market-query'), { target: { value: '  to ol ' } });
    await press(screen.getByTestId('market-search'));
    expect(within(screen.getByTestId('hit-tool-1.0')).queryByTestId('hit-installed')).not.toBeNull();
    expect(within(screen.getByTestId('hit-tool-2.0')).queryByTestId('hit-install')).not.toBeNull();
    expect(transport.calls.find((c) => c.name === 'search_market').args).toEqual({ query: 'to ol', lang: 'default' });
    expect(screen.getByTestId('hit-tool-1.0').textContent).toContain('tool · 1.0 · t');
  });

  test('a failed search shows the error and no results', async () => {
    await openMarket({ search_market: () => { throw 'market down'; } });
    await press(screen.getByTestId('market-search'));
    expect(screen.getByTestId('panel-error').textContent).toBe('Failed: market down');
    expect(screen.getByTestId('market-empty')).toBeTruthy();
  });

  test.each([
    [{ deferred: true }, null, 'Downloaded tool 2.0 — restart to finish installing.'],
    [{ deferred: false }, { loaded: true, restartRequired: false, reason: 'activated' }, 'Installed and activated tool 2.0.'],
    [{ deferred: false }, { loaded: true, restartRequired: true, reason: 'native' }, 'Installed tool 2.0 — restart to activate native code.'],
    [{ deferred: false }, { loaded: false, restartRequired: true, reason: 'failed' }, 'Installed tool 2.0 — restart to activate.'],
  ])('install answer %j shows its notice', async (answer, hot, notice) => {
    const hotLoad = vi.fn(async () => hot);
    const { transport } = await openMarket(
      {
        search_market: () => [{ eid: 'tool', name: 'Tool', description: '', version: '2.0', target: 't', url: 'http://m' }],
        install_extension: () => ({ eid: 'tool', version: '2.0', restart_required: true, ...answer }),
      },
      { hotLoad },
    );
    await press(screen.getByTestId('market-search'));
    await press(screen.getByTestId('hit-install'));
    expect(screen.getByTestId('panel-notice').textContent).toBe(notice);
    expect(hotLoad).toHaveBeenCalledTimes(answer.deferred ? 0 : 1);
    expect(transport.calls.find((c) => c.name === 'install_extension').args).toEqual({
      eid: 'tool', version: '2.0', target: 't', url: 'http://m',
    });
    expect(transport.names().filter((n) => n === 'list_extensions')).toHaveLength(2);
  });

  test('the row being installed shows the download progress and its Cancel stops that download', async () => {
    let finish;
    const { transport } = await openMarket({
      search_market: () => [{ eid: 'big', name: 'Big', description: '', version: '1', target: 't', url: 'http://m' }],
      install_extension: () => new Promise((_, reject) => { finish = reject; }),
      cancel_download: () => {
        finish('install_extension: cancelled');
        return true;
      },
    });
    await press(screen.getByTestId('market-search'));
    await press(screen.getByTestId('hit-install'));
    const row = screen.getByTestId('hit-big-1');
    expect(within(row).getByTestId('hit-install').textContent).toBe('Installing…');
    expect(within(row).getByTestId('hit-progress-text').textContent).toBe('0 B received');

    const url = 'http://m/pull?channel=stable&eid=big&version=1&target=t';
    await act(async () => {
      transport.emit('quarn-download-progress', { url, received: 3 * 1024 * 1024, total: 12 * 1024 * 1024 });
      await settle(2);
    });
    expect(within(row).getByTestId('hit-progress-text').textContent).toBe('3.0 MiB of 12.0 MiB');
    expect(within(row).getByTestId('hit-progress-fill').style.width).toBe('25%');

    await press(within(row).getByTestId('hit-cancel'));
    expect(transport.calls.find((c) => c.name === 'cancel_download').args).toEqual({ url });
    expect(screen.getByTestId('panel-error').textContent).toBe('Failed: install_extension: cancelled');
    expect(screen.queryByTestId('hit-progress')).toBeNull();
    expect(screen.queryByTestId('hit-cancel')).toBeNull();
    expect(screen.getByTestId('hit-install').textContent).toBe('Install');
  });

  test('a local package is sent as bytes and the chooser is reset', async () => {
    const { transport } = await openMarket({
      install_local_opk: () => ({ eid: 'pkg', version: '3', restart_required: true, deferred: true }),
    });
    const input = screen.getByTestId('market-file');
    const file = new File([new Uint8Array([80, 75, 3, 4])], 'pkg.opk');
    await act(async () => {
      fireEvent.change(input, { target: { files: [file] } });
      await settle(5);
    });
    expect(transport.calls.find((c) => c.name === 'install_local_opk').args).toEqual({ bytes: [80, 75, 3, 4] });
    expect(input.value).toBe('');
    expect(screen.getByTestId('panel-notice').textContent).toBe('Downloaded pkg 3 — restart to finish installing.');
  });
});

describe('market tab: queued packages and local files', () => {
  test('a downloaded package no longer offers Install: its hit says the install is queued', async () => {
    let pending = [];
    await openMarket({
      search_market: () => [
        { eid: 'tool', name: 'Tool', description: '', version: '2.0', target: 't', url: 'http://m' },
        { eid: 'other', name: 'Other', description: '', version: '1.0', target: 't', url: 'http://m' },
      ],
      install_extension: () => {
        pending = ['tool'];
        return { eid: 'tool', version: '2.0', restart_required: true, deferred: true };
      },
      list_pending: () => ({ installs: pending, uninstalls: [] }),
    });
    await press(screen.getByTestId('market-search'));
    expect(screen.getAllByTestId('hit-install')).toHaveLength(2);
    await press(within(screen.getByTestId('hit-tool-2.0')).getByTestId('hit-install'));
    const tool = screen.getByTestId('hit-tool-2.0');
    expect(within(tool).queryByTestId('hit-install')).toBeNull();
    expect(within(tool).getByTestId('hit-queued').textContent).toBe('Install queued');
    expect(within(screen.getByTestId('hit-other-1.0')).queryByTestId('hit-install')).not.toBeNull();
  });

  test('a queued install found when the tab opens is shown the same way', async () => {
    await openMarket({
      search_market: () => [{ eid: 'tool', name: 'Tool', description: '', version: '2.0', target: 't', url: 'u' }],
      list_pending: () => ({ installs: ['tool'], uninstalls: [] }),
    });
    await press(screen.getByTestId('market-search'));
    expect(screen.getByTestId('hit-queued')).toBeTruthy();
    expect(screen.queryByTestId('hit-install')).toBeNull();
  });

  test('a bad local package is reported under the name of the chosen file', async () => {
    await openMarket({
      install_local_opk: () => {
        throw 'read zip the package: not a zip archive';
      },
    });
    const file = new File([new Uint8Array([1, 2])], 'my notes.opk');
    await act(async () => {
      fireEvent.change(screen.getByTestId('market-file'), { target: { files: [file] } });
      await settle(5);
    });
    expect(screen.getByTestId('panel-error').textContent).toBe(
      'Failed: my notes.opk: read zip the package: not a zip archive',
    );
  });
});

describe('sources tab', () => {
  test('names by language, add with a trimmed URL, update and remove', async () => {
    let sources = [{ rid: 'main', name: { default: 'Main', fr: 'Principal' }, url: 'http://a' }, { rid: 'raw', name: {}, url: 'http://b' }];
    const { transport } = renderWithBridge(<ExtensionsPanel language="fr-CA" onClose={() => {}} />, {
      list_sources: () => sources,
      add_source: ({ url }) => {
        sources = [...sources, { rid: 'new', name: {}, url }];
        return sources.at(-1);
      },
      refresh_source: () => { throw 'sources: meta failed'; },
      remove_source: ({ rid }) => {
        sources = sources.filter((s) => s.rid !== rid);
        return null;
      },
    });
    await act(() => settle(3));
    expect(screen.getByTestId('source-main').textContent).toContain('Principal');
    expect(screen.getByTestId('source-raw').textContent).toContain('raw');
    fireEvent.change(screen.getByTestId('source-url'), { target: { value: '  http://new  ' } });
    await press(screen.getByTestId('source-add'));
    expect(transport.calls.find((c) => c.name === 'add_source').args).toEqual({ url: 'http://new' });
    expect(screen.getByTestId('source-url').value).toBe('');
    expect(screen.getByTestId('source-new')).toBeTruthy();
    await press(screen.getByTestId('source-refresh-main'));
    expect(screen.getByTestId('panel-error').textContent).toBe('Failed: sources: meta failed');
    await press(screen.getByTestId('source-remove-raw'));
    expect(screen.queryByTestId('source-raw')).toBeNull();
  });

  test('an empty list says so', async () => {
    renderWithBridge(<ExtensionsPanel language="default" onClose={() => {}} />, { list_sources: () => [] });
    await act(() => settle(3));
    expect(screen.getByTestId('sources-empty').textContent).toBe('No sources added yet.');
  });

  test('a list that cannot be read shows its error until a change succeeds', async () => {
    let readable = false;
    renderWithBridge(<ExtensionsPanel language="default" onClose={() => {}} />, {
      list_sources: () => {
        if (!readable) throw 'config.json: bad JSON';
        return [{ rid: 'new', name: {}, url: 'http://new' }];
      },
      add_source: () => {
        readable = true;
        return { rid: 'new', name: {}, url: 'http://new' };
      },
    });
    await act(() => settle(3));
    expect(screen.getByTestId('panel-error').textContent).toBe('Failed: config.json: bad JSON');
    fireEvent.change(screen.getByTestId('source-url'), { target: { value: 'http://new' } });
    await press(screen.getByTestId('source-add'));
    expect(screen.getByTestId('source-new')).toBeTruthy();
    expect(screen.queryByTestId('panel-error')).toBeNull();
  });
});

describe('installed tab', () => {
  function setup(config, extra = {}) {
    const state = { config, writes: [] };
    const view = renderWithBridge(<ExtensionsPanel language="default" onClose={() => {}} />, {
      list_sources: () => [],
      list_extensions: () => [summary('a'), summary('b'), summary('c', { name: {} })],
      read_shell_config: () => state.config,
      write_shell_config: ({ config: c }) => {
        state.writes.push(c);
        state.config = c;
        return null;
      },
      uninstall_extension: () => null,
      ...extra,
    });
    return { ...view, state };
  }
  const row = (eid) => within(screen.getByTestId(`installed-${eid}`));
  const open = () => press(screen.getByTestId('nav-installed'));

  test('disabling the home clears it; set as home enables; the summary names the home', async () => {
    const { state } = setup({ version: 1, extensions: ['a', 'b'], home: 'a', log_level: 'info' });
    await open();
    expect(screen.getByTestId('installed-summary').textContent).toBe('3 installed · Home: Name of a');
    expect(row('a').getByTestId('installed-enabled').getAttribute('aria-checked')).toBe('true');
    expect(row('c').getByTestId('installed-enabled').getAttribute('aria-checked')).toBe('false');
    await press(row('a').getByTestId('installed-enabled'));
    expect(state.writes.at(-1)).toMatchObject({ extensions: ['b'], home: null });
    expect(screen.getByTestId('installed-summary').textContent).toBe('3 installed · Home: None');
    await press(row('c').getByTestId('installed-set-home'));
    expect(state.writes.at(-1)).toMatchObject({ extensions: ['b', 'c'], home: 'c' });
    expect(screen.getByTestId('installed-summary').textContent).toBe('3 installed · Home: c');
    expect(row('c').getByTestId('installed-home')).toBeTruthy();
  });

  test('uninstalling an extension the configuration does not name writes nothing', async () => {
    const { state, transport } = setup({ version: 1, extensions: ['a'], home: 'a', log_level: 'info' });
    await open();
    await press(row('b').getByTestId('installed-remove'));
    expect(transport.calls.find((c) => c.name === 'uninstall_extension').args).toEqual({ eid: 'b' });
    expect(state.writes).toEqual([]);
    expect(screen.getByTestId('panel-notice').textContent).toBe('Queued b for removal — restart to finish uninstalling.');
    await press(row('a').getByTestId('installed-remove'));
    expect(state.writes).toEqual([{ version: 1, extensions: [], home: null, log_level: 'info' }]);
  });

  test('while the configuration does not load nothing writes it; Reset replaces it', async () => {
    let broken = true;
    const { state } = setup(
      { version: 1, extensions: ['a'], home: null, log_level: 'info' },
      {
        read_shell_config: () => {
          if (broken) throw 'failed to parse manifest `/d/storages/config.json`: EOF at line 3 column 1';
          return state.config;
        },
      },
    );
    await open();
    expect(screen.getByTestId('config-error').textContent).toBe(
      'The configuration cannot be read, so nothing here is saved: ' +
        'failed to parse manifest `/d/storages/config.json`: EOF at line 3 column 1',
    );
    for (const id of ['installed-enabled', 'installed-set-home', 'installed-remove']) {
      expect(row('a').getByTestId(id).getAttribute('aria-disabled')).toBe('true');
      await press(row('a').getByTestId(id));
    }
    expect(state.writes).toEqual([]);

    broken = false;
    await press(screen.getByTestId('config-reset'));
    expect(state.writes).toEqual([
      { version: 1, extensions: [], home: null, log_level: 'info', languages: [], sources: [] },
    ]);
    expect(screen.queryByTestId('config-broken')).toBeNull();
    expect(row('a').getByTestId('installed-enabled').getAttribute('aria-disabled')).not.toBe('true');
  });

  test('a failed write shows its error and changes nothing', async () => {
    setup({ version: 1, extensions: [], home: null, log_level: 'info' }, {
      write_shell_config: () => { throw 'config: disk full'; },
    });
    await open();
    await press(row('a').getByTestId('installed-enabled'));
    expect(screen.getByTestId('panel-error').textContent).toBe('Failed: config: disk full');
    expect(row('a').getByTestId('installed-enabled').getAttribute('aria-checked')).toBe('false');
  });

  test('queued removals and installs are marked with Restart now; a queued removal cannot be changed', async () => {
    const { state, transport } = setup(
      { version: 1, extensions: ['a', 'b'], home: null, log_level: 'info' },
      {
        list_pending: () => ({ installs: ['b', 'fresh'], uninstalls: ['a'] }),
        restart_app: () => null,
      },
    );
    await open();
    expect(row('a').getByTestId('installed-queued-removal').textContent).toBe('Removal queued');
    for (const id of ['installed-enabled', 'installed-set-home', 'installed-remove']) {
      expect(row('a').getByTestId(id).getAttribute('aria-disabled')).toBe('true');
    }
    expect(row('b').getByTestId('installed-queued-install').textContent).toBe('Update queued');
    expect(row('c').queryByTestId('installed-restart')).toBeNull();
    expect(within(screen.getByTestId('pending-fresh')).getByTestId('installed-queued-install').textContent).toBe(
      'Install queued',
    );
    await press(row('a').getByTestId('installed-restart'));
    expect(transport.calls.some((c) => c.name === 'restart_app')).toBe(true);
    // A change that takes effect at the next start says so.
    await press(row('c').getByTestId('installed-set-home'));
    expect(state.writes.at(-1)).toMatchObject({ home: 'c' });
    expect(screen.getByTestId('panel-notice').textContent).toBe('Saved — restart to apply.');
  });

  test('an extension that failed to load is marked on its row with the reason', async () => {
    renderWithBridge(
      <ExtensionsPanel
        language="default"
        onClose={() => {}}
        loadErrors={{ b: 'sandbox "iframe" not yet implemented' }}
      />,
      {
        list_sources: () => [],
        list_extensions: () => [summary('a'), summary('b')],
        read_shell_config: () => ({ version: 1, extensions: ['a', 'b'], home: null, log_level: 'info' }),
      },
    );
    await open();
    expect(row('a').queryByTestId('installed-failed')).toBeNull();
    // The name runs in its own direction and is shown whole on hover.
    const name = row('a').getByText('Name of a');
    expect(name.getAttribute('dir')).toBe('auto');
    expect(name.getAttribute('title')).toBe('Name of a');
    expect(row('b').getByTestId('installed-failed').textContent).toBe('Failed');
    expect(row('b').getByTestId('row-problem').textContent).toBe(
      'Not loaded: sandbox "iframe" not yet implemented',
    );
  });

  test('a development link is marked "Development"; an installed one is not', async () => {
    renderWithBridge(<ExtensionsPanel language="default" onClose={() => {}} />, {
      list_sources: () => [],
      list_extensions: () => [summary('a'), { ...summary('b'), development: true }, { ...summary('c'), development: 'yes' }],
      read_shell_config: () => ({ version: 1, extensions: ['a', 'b', 'c'], home: null, log_level: 'info' }),
    });
    await open();
    expect(row('a').queryByTestId('installed-development')).toBeNull();
    expect(row('b').getByTestId('installed-development').textContent).toBe('Development');
    // Only the boolean counts.
    expect(row('c').queryByTestId('installed-development')).toBeNull();
  });
});

describe('settings panel', () => {
  function controller() {
    return {
      setFontBase: vi.fn(async () => {}),
      setCloseAction: vi.fn(async () => {}),
      setLanguage: vi.fn(async () => {}),
      setShowLogButton: vi.fn(async () => { throw 'store: save failed'; }),
      setLogLevel: vi.fn(async () => {}),
      setUserLanguages: vi.fn(),
      logger: { error: vi.fn() },
    };
  }
  const state = {
    fontBase: 12, closeAction: 'exit', languageSelection: 'system', language: 'default',
    showLogButton: false, minLevel: 'info',
    settingsPages: [{ eid: 'x', name: { default: 'X tool' }, page: { a: 1 } }],
  };

  function setup() {
    let user = [{ name: 'Esperanto', code: 'eo' }];
    const c = controller();
    const view = renderWithBridge(<SettingsPanel state={state} controller={c} onClose={() => {}} />, {
      read_shell_config: () => ({ version: 1, extensions: [], home: null, log_level: 'info', languages: [{ name: 'Klingon', code: 'tlh' }] }),
      host_info: () => ({ quarn_root: '/d' }),
      'shell:store.load': () => ({ rid: 1 }),
      'shell:store.get': ({ key }) => (key === 'languages' ? user : null),
      'shell:store.set': ({ value }) => {
        user = value;
        return null;
      },
      'shell:store.save': () => null,
    });
    return { ...view, c, user: () => user };
  }

  test.each([
    ['', 'JA', 'Name and code are required.'],
    ['Japanese', 'JA', 'That language code already exists.'],
    ['Mine', 'system', 'That code is reserved.'],
    ['Portugal', 'pt_PT', 'That language code already exists.'],
    ['Klingon', 'TLH', 'That language code already exists.'],
  ])('adding %j / %j fails with %j', async (name, code, message) => {
    const { user } = setup();
    await act(() => settle(5));
    fireEvent.change(screen.getByTestId('language-name'), { target: { value: name } });
    fireEvent.change(screen.getByTestId('language-code'), { target: { value: code } });
    await press(screen.getByTestId('language-add'));
    expect(screen.getByTestId('language-error').textContent).toBe(message);
    expect(user()).toHaveLength(1);
  });

  test('a valid language is saved, listed and offered; remove drops it', async () => {
    const { user, c } = setup();
    await act(() => settle(5));
    fireEvent.change(screen.getByTestId('language-name'), { target: { value: ' Swiss ' } });
    fireEvent.change(screen.getByTestId('language-code'), { target: { value: 'de_CH' } });
    await press(screen.getByTestId('language-add'));
    expect(user()).toEqual([{ name: 'Esperanto', code: 'eo' }, { name: 'Swiss', code: 'de-CH' }]);
    expect(screen.getByTestId('user-language-de-CH')).toBeTruthy();
    expect(screen.getByTestId('language-name').value).toBe('');
    const options = [...screen.getByTestId('language').querySelectorAll('option')].map((o) => o.value);
    expect(options.slice(0, 3)).toEqual(['system', 'default', 'en-US']);
    expect(options.slice(-3)).toEqual(['tlh', 'eo', 'de-CH']);
    expect(c.setUserLanguages).toHaveBeenLastCalledWith([{ name: 'Klingon', code: 'tlh' }], user());
    await press(within(screen.getByTestId('user-language-eo')).getByTestId('user-language-remove'));
    expect(user()).toEqual([{ name: 'Swiss', code: 'de-CH' }]);
  });

  test('controls call the setting handlers; a failing handler shows its error', async () => {
    const { c } = setup();
    await act(() => settle(5));
    fireEvent.change(screen.getByTestId('font-base-slider'), { target: { value: '20' } });
    fireEvent.change(screen.getByTestId('close-action'), { target: { value: 'tray' } });
    fireEvent.change(screen.getByTestId('language'), { target: { value: 'fr' } });
    await act(() => settle(3));
    expect(c.setFontBase).toHaveBeenCalledWith(20);
    expect(c.setCloseAction).toHaveBeenCalledWith('tray');
    expect(c.setLanguage).toHaveBeenCalledWith('fr');
    await press(screen.getByTestId('nav-accessibility'));
    fireEvent.change(screen.getByTestId('log-level'), { target: { value: 'warn' } });
    await press(screen.getByTestId('show-log-button'));
    expect(c.setLogLevel).toHaveBeenCalledWith('warn');
    expect(c.setShowLogButton).toHaveBeenCalledWith(true);
    expect(screen.getByTestId('panel-error').textContent).toBe('Failed: store: save failed');
    const levels = [...screen.getByTestId('log-level').querySelectorAll('option')].map((o) => o.textContent);
    expect(levels).toEqual(['Trace', 'Debug', 'Info', 'Warn', 'Error']);
  });

  test('a settings file that is not an object is shown with Reset, which keeps it aside first', async () => {
    let broken = true;
    const c = controller();
    const { transport } = renderWithBridge(<SettingsPanel state={state} controller={c} onClose={() => {}} />, {
      read_shell_config: () => ({ version: 1, extensions: [], languages: [] }),
      host_info: () => ({ quarn_root: '/d' }),
      'shell:store.load': ({ keepBroken }) => {
        if (broken && !keepBroken) throw 'shell: store /d/storages/settings.json does not hold a JSON object';
        const copy = broken ? { brokenCopy: '/d/storages/settings.json.broken-7' } : {};
        broken = false;
        return { rid: 2, ...copy };
      },
      'shell:store.get': () => null,
      'shell:store.save': () => null,
    });
    await act(() => settle(5));
    expect(screen.getByTestId('settings-error').textContent).toBe(
      'The settings file cannot be used, so changes here are not saved: ' +
        'shell: store /d/storages/settings.json does not hold a JSON object',
    );
    // Shown on every section of the program's own settings; nothing saved before the reset.
    await press(screen.getByTestId('nav-accessibility'));
    expect(screen.getByTestId('settings-broken')).toBeTruthy();
    expect(transport.names()).not.toContain('shell:store.save');

    await press(screen.getByTestId('settings-reset'));
    const stores = transport.calls.filter((x) => x.name.startsWith('shell:store.'));
    expect(stores.slice(-2).map((x) => [x.name, x.args])).toEqual([
      ['shell:store.load', { path: '/d/storages/settings.json', keepBroken: true }],
      ['shell:store.save', { rid: 2 }],
    ]);
    expect(screen.queryByTestId('settings-broken')).toBeNull();
    expect(screen.getByTestId('settings-reset-done').textContent).toBe(
      'The settings were reset; the old file was kept beside it as /d/storages/settings.json.broken-7.',
    );
  });

  test('extension settings pages are listed by name and shown as JSON when not components', async () => {
    setup();
    await press(screen.getByTestId('nav-ext:x'));
    expect(screen.getByTestId('nav-ext:x').textContent).toBe('X tool');
    expect(screen.getByTestId('extension-settings-x').textContent).toBe('{\n  "a": 1\n}');
  });
});

describe('logs panel', () => {
  const log = [
    '2026-12-13 04:27:17.042 | I | app # discovered 3 extension(s)',
    '2026-12-13 04:27:17.050 | W | notes # careful',
    'no separator here',
    '2026-12-13 04:27:18.000 | E | app # Failed: boom',
  ].join('\n');

  test('filters by level, category and message; an unmatched line is an Info entry', async () => {
    renderWithBridge(<LogsPanel onClose={() => {}} />, { read_session_log: () => log });
    await act(() => settle(3));
    const lines = () => [...screen.getByTestId('log-entries').children].map((e) => e.textContent);
    expect(lines()).toHaveLength(4);
    expect(lines()[2]).toBe(' I  # no separator here');
    await press(screen.getByTestId('log-level-I'));
    expect(lines()).toEqual(['2026-12-13 04:27:17.050 W notes # careful', '2026-12-13 04:27:18.000 E app # Failed: boom']);
    fireEvent.change(screen.getByTestId('log-category'), { target: { value: 'app' } });
    expect(lines()).toEqual(['2026-12-13 04:27:18.000 E app # Failed: boom']);
    fireEvent.change(screen.getByTestId('log-message'), { target: { value: 'nothing like it' } });
    expect(screen.getByTestId('log-empty').textContent).toBe('No matching log entries.');
    const categories = [...screen.getByTestId('log-category').querySelectorAll('option')].map((o) => o.textContent);
    expect(categories).toEqual(['All', 'app', 'notes']);
  });

  test('refresh reads the log again; a failed read shows nothing', async () => {
    let text = '';
    renderWithBridge(<LogsPanel onClose={() => {}} />, {
      read_session_log: () => {
        if (text === 'fail') throw 'x';
        return text;
      },
    });
    await act(() => settle(3));
    expect(screen.getByTestId('log-empty')).toBeTruthy();
    text = '2026-12-13 04:27:17.042 | I | app # hello';
    await press(screen.getByTestId('log-refresh'));
    expect(screen.getByTestId('log-entries').textContent).toContain('hello');
    text = 'fail';
    await press(screen.getByTestId('log-refresh'));
    await waitFor(() => expect(screen.getByTestId('log-empty')).toBeTruthy());
  });
});

describe('publisher keys', () => {
  const FP = 'ab12 cd34 ef56 0789 ab12 cd34 ef56 0789';
  const hit = { eid: 'tool', name: 'Tool', description: '', version: '2.0', target: 't', url: 'http://m' };
  const waiting = (kind) => ({
    eid: 'tool', version: '2.0', restart_required: false, deferred: false, publisher: FP, warning: '',
    confirm: { kind, publisher: FP, seq: 5, installed_seq: 9, message: 'confirm it' },
  });
  const queued = { eid: 'tool', version: '2.0', restart_required: true, deferred: true, publisher: FP, warning: '', confirm: null };

  test.each([
    ['new_key', true, { trust_new_key: FP }, /is installed without a publisher key/],
    ['new_key', false, null, /is installed without a publisher key/],
    ['downgrade', true, { allow_downgrade: true }, /\(seq 5, installed 9\)/],
    ['downgrade', false, null, /\(seq 5, installed 9\)/],
  ])('an install waiting for %s: accepted %s asks again with %j', async (kind, accept, confirmation, message) => {
    const { transport } = await openMarket({
      search_market: () => [hit],
      install_extension: (args) => (args.trust_new_key || args.allow_downgrade ? queued : waiting(kind)),
    });
    await press(screen.getByTestId('market-search'));
    await press(screen.getByTestId('hit-install'));
    const dialog = screen.getByTestId(`confirm-${kind}`);
    expect(within(dialog).getByTestId('confirm-message').textContent).toMatch(message);
    expect(within(dialog).getByTestId('confirm-detail').textContent).toBe(FP);
    await press(within(dialog).getByTestId(accept ? 'confirm-accept' : 'confirm-cancel'));
    expect(screen.queryByTestId(`confirm-${kind}`)).toBeNull();
    const installs = transport.calls.filter((c) => c.name === 'install_extension');
    if (accept) {
      expect(installs.map((c) => c.args)).toEqual([
        { eid: 'tool', version: '2.0', target: 't', url: 'http://m' },
        { eid: 'tool', version: '2.0', target: 't', url: 'http://m', ...confirmation },
      ]);
      expect(screen.getByTestId('panel-notice').textContent).toBe(
        `Downloaded tool 2.0 — restart to finish installing. Signed ${FP}`,
      );
    } else {
      expect(installs).toHaveLength(1);
      expect(screen.getByTestId('panel-notice').textContent).toBe('Nothing was installed.');
    }
  });

  test('a local unsigned package says so and warns; a package that still waits is an error', async () => {
    let answer = { eid: 'pkg', version: '3', restart_required: true, deferred: true, publisher: '', warning: 'w', confirm: null };
    const { transport } = await openMarket({ install_local_opk: (args) => (args.trust_new_key ? waiting('new_key') : answer) });
    const choose = async () => {
      await act(async () => {
        fireEvent.change(screen.getByTestId('market-file'), { target: { files: [new File([new Uint8Array([1])], 'p.opk')] } });
        await settle(5);
      });
    };
    await choose();
    expect(screen.getByTestId('panel-notice').textContent).toBe(
      'Downloaded pkg 3 — restart to finish installing. Unsigned package: nothing proves who made it.',
    );
    // The market keeps answering with a question: the panel stops after three rounds, and
    // names the user's file in front of the last question.
    answer = waiting('new_key');
    await choose();
    for (let i = 0; i < 3; i += 1) await press(screen.getByTestId('confirm-accept'));
    expect(screen.getByTestId('panel-error').textContent).toBe('Failed: p.opk: confirm it');
    expect(transport.calls.filter((c) => c.name === 'install_local_opk')).toHaveLength(5);
  });

  test('the market names the publisher of pinned eids only', async () => {
    await openMarket({
      search_market: () => [hit, { ...hit, eid: 'other' }],
      read_trust: () => ({ only_signed_packages: false, pins: { tool: FP }, installed: {} }),
    });
    await press(screen.getByTestId('market-search'));
    expect(within(screen.getByTestId('hit-tool-2.0')).getByTestId('hit-publisher').textContent).toBe(`Publisher ${FP}`);
    expect(within(screen.getByTestId('hit-other-2.0')).queryByTestId('hit-publisher')).toBeNull();
  });

  test('installed rows show Signed or Unsigned; Forget publisher key drops the pin', async () => {
    let pins = { a: FP };
    const { transport } = renderWithBridge(<ExtensionsPanel language="default" onClose={() => {}} />, {
      list_sources: () => [],
      list_extensions: () => [summary('a'), summary('b')],
      read_shell_config: () => ({ version: 1, extensions: ['a', 'b'], home: null, log_level: 'info' }),
      read_trust: () => ({ only_signed_packages: false, pins, installed: { a: FP, b: '' } }),
      forget_publisher_key: ({ eid }) => {
        pins = {};
        return eid === 'a' ? null : Promise.reject('no pin');
      },
    });
    await press(screen.getByTestId('nav-installed'));
    const row = (eid) => within(screen.getByTestId(`installed-${eid}`));
    expect(row('a').getByTestId('installed-publisher').textContent).toBe(`Signed ${FP}`);
    expect(row('b').getByTestId('installed-publisher').textContent).toBe('Unsigned');
    expect(row('b').queryByTestId('installed-forget-key')).toBeNull();
    await press(row('a').getByTestId('installed-forget-key'));
    expect(transport.calls.find((c) => c.name === 'forget_publisher_key').args).toEqual({ eid: 'a' });
    expect(screen.getByTestId('panel-notice').textContent).toMatch(/^Forgot the publisher key of a/);
    expect(row('a').queryByTestId('installed-forget-key')).toBeNull();
    expect(row('a').getByTestId('installed-publisher').textContent).toBe(`Signed ${FP}`);
  });

  test('the settings switch shows and changes "only signed packages"', async () => {
    let on = false;
    const { transport } = renderWithBridge(
      <SettingsPanel
        state={{ fontBase: 12, closeAction: 'exit', languageSelection: 'system', language: 'default', showLogButton: false, minLevel: 'info', settingsPages: [] }}
        controller={{ setUserLanguages: vi.fn(), logger: { error: vi.fn() } }}
        onClose={() => {}}
      />,
      {
        read_shell_config: () => ({ version: 1, extensions: [], home: null, log_level: 'info' }),
        read_trust: () => ({ only_signed_packages: on, pins: {}, installed: {} }),
        set_only_signed_packages: (args) => {
          on = args.on;
          return null;
        },
      },
    );
    await press(screen.getByTestId('nav-security'));
    const toggle = () => screen.getByTestId('only-signed-packages');
    expect(toggle().getAttribute('aria-checked')).toBe('false');
    await press(toggle());
    expect(transport.calls.find((c) => c.name === 'set_only_signed_packages').args).toEqual({ on: true });
    expect(toggle().getAttribute('aria-checked')).toBe('true');
  });
});
