import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { fakeState, launchBrowser, openPage, waitForLog } from '../support/browser.js';
import { SAMPLE_HOME, summary } from '../support/bundles.js';

let browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const homeScenario = {
  config: {
    version: 1,
    extensions: ['sample.home', 'missing.ext'],
    home: 'sample.home',
    log_level: 'debug',
    languages: [],
    sources: [],
  },
  extensions: [summary('sample.home')],
  bundles: { 'sample.home': SAMPLE_HOME },
};

describe('start sequence', () => {
  test('commands and log lines come in the documented order', async () => {
    const page = await openPage(browser, homeScenario, { languages: ['en-US'], colorScheme: 'dark' });
    await waitForLog(page, 'shell ready');
    const { calls, logs, state } = await fakeState(page);

    const steps = calls
      .map((c) => {
        if (c.name === 'shell:store.get') return `get ${c.args.key}`;
        // The crash record is told which module hook runs, and '' once it settled.
        if (c.name === 'page_hook') return `hook ${c.args.eid} ${c.args.step || 'settled'}`;
        return c.name;
      })
      // The tray-host query runs beside the start sequence, not as one of its steps.
      .filter(
        (n) => !n.startsWith('shell:window.') && n !== 'log_write' && n !== 'shell:app.tray_host_present',
      );
    expect(steps).toEqual([
      'host_info',
      'shell:store.load',
      'get theme',
      'get showLogButton',
      'get fontBase',
      'get closeAction',
      'read_shell_config',
      'get languages',
      'get language',
      'start_report',
      'list_extensions',
      // Answered by the test build only (module re-import); the fake program refuses it.
      'dev_features',
      'read_extension_bundle',
      'hook sample.home page_configure',
      'hook sample.home settled',
      'hook sample.home page_boot',
      'cmd_register_js',
      'hook sample.home settled',
      'hook sample.home page_run',
      'hook sample.home settled',
    ]);
    expect(state.storePath).toBe('/opt/veldra/storages/settings.json');

    const app = logs.filter((l) => l.scope === 'app').map((l) => `${l.level} ${l.message}`);
    expect(app).toEqual([
      'info shell UI bootstrapping',
      'info host Veldra Desktop Shell v0.1.0 (webkitgtk/2.50.6)',
      'info log level = debug',
      'info language: selection=system active=en-US',
      'info [loader] loading 1 extension(s)',
      'info [loader] loaded sample.home v1.0.0',
      'info loaded 1/1 extension(s); home=sample.home',
      'info shell ready',
    ]);
    const ext = logs.filter((l) => l.scope === 'sample.home').map((l) => l.message);
    expect(ext).toEqual(['configure ran', 'boot ran, theme=dark', 'run ran']);

    // The window is shown once, after the first paint.
    expect(calls.filter((c) => c.name === 'shell:window.show')).toHaveLength(1);
    expect(await page.title()).toBe('Veldra');
    await page.close();
  });

  test('the home extension renders as the home page and keeps its own state', async () => {
    const page = await openPage(browser, homeScenario);
    await page.getByTestId('sample-inc').click();
    await page.getByTestId('sample-inc').click();
    await expect.poll(() => page.getByTestId('sample-count').textContent()).toBe('count 2');
    expect(await page.getByText('{"menu":"sample"}').count()).toBe(1);
    await page.close();
  });

  // Of the chunks loaded on demand only the active language's texts (when not
  // English) are fetched before the window is shown, and the first screen is
  // already in that language; the shared libraries and the panels follow once it
  // shows.
  test.each([
    ['en-US', [], 'Settings'],
    ['zh-CN', ['zh-CN'], '设置'],
  ])('before the window shows, %s fetches the entry and %j', async (language, chunks, settingsLabel) => {
    const page = await openPage(browser, {}, { languages: [language] });
    await waitForLog(page, 'shell ready');
    const panels = ['ExtensionsPanel', 'LogsPanel', 'SettingsPanel', 'sharedLibraries'];
    const onDemand = [...panels, 'zh-CN'];
    const scripts = () =>
      page.evaluate(() =>
        performance
          .getEntriesByType('resource')
          .filter((r) => r.name.endsWith('.js'))
          .map((r) => ({ chunk: r.name.split('/').pop().replace(/-[\w-]{8}\.js$/, ''), at: r.startTime })),
      );
    await expect.poll(async () => (await scripts()).map((s) => s.chunk).filter((c) => panels.includes(c)).sort()).toEqual(panels);
    const { calls, state } = await fakeState(page);
    const shown = calls.find((c) => c.name === 'shell:window.show').at;
    const before = (await scripts()).filter((s) => s.at < shown).map((s) => s.chunk);
    expect(before).toContain('index');
    expect(before.filter((c) => onDemand.includes(c))).toEqual(chunks);
    expect(state.shownLabels).toContain(settingsLabel);
    await page.close();
  });

  test('a home page that throws while rendering leaves the header working', async () => {
    const bundle = `export default { run(ctx) { ctx.setHomePage(function Broken() { throw new Error('view broke'); }); } };`;
    const page = await openPage(browser, {
      config: { version: 1, extensions: ['bad.home'], home: 'bad.home', log_level: 'info', languages: [], sources: [] },
      extensions: [summary('bad.home')],
      bundles: { 'bad.home': bundle },
    });
    await waitForLog(page, 'shell ready');
    await expect.poll(() => page.getByTestId('home-page').textContent()).toBe('⚠ view broke');
    await page.getByTestId('header-settings').click();
    expect(await page.getByTestId('settings-panel').count()).toBe(1);
    const { logs } = await fakeState(page);
    expect(logs.some((l) => l.level === 'error' && l.message.startsWith('extension view failed: Error: view broke'))).toBe(true);
    await page.close();
  });
});
