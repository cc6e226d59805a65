import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { fakeState, launchBrowser, openPage, waitForLog } from '../support/browser.js';
import { SAMPLE_HOME, summary } from '../support/bundles.js';

// Screenshots of every panel in both themes are kept with the build output.
const SHOTS = process.env.VELDRA_SCREENSHOT_DIR || fileURLToPath(new URL('../../../build/ui-screenshots/', import.meta.url));

let browser;
beforeAll(async () => {
  browser = await launchBrowser();
  mkdirSync(SHOTS, { recursive: true });
});
afterAll(async () => {
  await browser?.close();
});

const LOG = [
  '2026-12-13 04:27:17.042 | I | app # discovered 2 extension(s)',
  '2026-12-13 04:27:17.050 | W | sample.home # careful',
  '2026-12-13 04:27:18.000 | E | app # install: failed',
  '2026-12-13 04:27:18.100 | D | app # debug line',
].join('\n');

function scenario(extra = {}) {
  return {
    settings: { showLogButton: true },
    sessionLog: LOG,
    config: { version: 1, extensions: ['sample.home'], home: 'sample.home', log_level: 'info', languages: [], sources: [] },
    extensions: [summary('sample.home'), summary('other.ext')],
    bundles: { 'sample.home': SAMPLE_HOME },
    market: Array.from({ length: 12 }, (_, i) => ({
      eid: i === 0 ? 'sample.home' : `m.ext${i}`,
      name: `Market extension ${i}`,
      description: '',
      version: '1.0.0',
      target: 'linux-x86_64',
      url: 'http://127.0.0.1:8765',
    })),
    ...extra,
  };
}

describe('panels in the page', () => {
  test('add a source, search, install and see the deferred hint', async () => {
    const page = await openPage(browser, scenario());
    await waitForLog(page, 'shell ready');
    await page.getByTestId('header-extensions').click();
    await page.getByTestId('source-url').fill('http://127.0.0.1:8765/');
    await page.getByTestId('source-url').press('Enter');
    await expect.poll(() => page.getByTestId('source-src1').count()).toBe(1);
    await page.getByTestId('nav-market').click();
    await page.getByTestId('market-query').fill('market');
    await page.getByTestId('market-query').press('Enter');
    await expect.poll(() => page.getByTestId('market-page').textContent()).toBe('Page 1 / 2');
    expect(await page.getByTestId('hit-sample.home-1.0.0').getByTestId('hit-installed').count()).toBe(1);
    await page.getByTestId('hit-m.ext1-1.0.0').getByTestId('hit-install').click();
    await expect.poll(() => page.getByTestId('panel-notice').textContent()).toBe(
      'Downloaded m.ext1 1.0.0 — restart to finish installing.',
    );
    const { calls } = await fakeState(page);
    expect(calls.find((c) => c.name === 'add_source').args).toEqual({ url: 'http://127.0.0.1:8765/' });
    expect(calls.find((c) => c.name === 'search_market').args).toEqual({ query: 'market', lang: 'en-US' });
    await page.close();
  });

  test('toggle an extension off and on: the configuration follows', async () => {
    const page = await openPage(browser, scenario());
    await waitForLog(page, 'shell ready');
    await page.getByTestId('header-extensions').click();
    await page.getByTestId('nav-installed').click();
    const toggle = page.getByTestId('installed-sample.home').getByTestId('installed-enabled');
    await expect.poll(() => toggle.getAttribute('aria-checked')).toBe('true');
    await toggle.click();
    await expect.poll(() => toggle.getAttribute('aria-checked')).toBe('false');
    let { state } = await fakeState(page);
    expect(state.config).toMatchObject({ extensions: [], home: null });
    await toggle.click();
    await expect.poll(() => toggle.getAttribute('aria-checked')).toBe('true');
    ({ state } = await fakeState(page));
    expect(state.config).toMatchObject({ extensions: ['sample.home'], home: null });
    // Already running extensions stay loaded until the next start.
    expect(await page.getByTestId('sample-home').count()).toBe(1);
    await page.close();
  });

  test('logs panel filters by level; settings slider saves the font base', async () => {
    const page = await openPage(browser, scenario());
    await waitForLog(page, 'shell ready');
    await page.getByTestId('header-logs').click();
    const entries = page.getByTestId('log-entries');
    await expect.poll(() => entries.locator(':scope > div').count()).toBe(4);
    await page.getByTestId('log-level-I').click();
    await page.getByTestId('log-level-D').click();
    await expect.poll(() => entries.locator(':scope > div').count()).toBe(2);
    expect(await entries.textContent()).not.toContain('discovered');

    await page.getByTestId('header-settings').click();
    const slider = page.getByTestId('font-base-slider');
    await slider.focus();
    await slider.press('End');
    await expect.poll(() => page.evaluate(() => window.__fake.state.savedSettings?.fontBase)).toBe(32);
    expect(await page.evaluate(() => localStorage.getItem('quarn.fontBase'))).toBe('32');
    await page.getByTestId('close-action').selectOption('tray');
    await expect.poll(() => page.evaluate(() => window.__fake.state.settings.closeAction)).toBe('tray');
    await page.getByTestId('language').selectOption('zh-CN');
    await expect.poll(() => page.getByTestId('panel-close').textContent()).toBe('关闭');
    await page.close();
  });

  test.each(['dark', 'light'])('screenshots of each panel, %s theme', async (scheme) => {
    const page = await openPage(browser, scenario(), { colorScheme: scheme });
    await waitForLog(page, 'shell ready');
    const shot = async (name) => {
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await page.screenshot({ path: join(SHOTS, `${name}-${scheme}.png`) });
    };
    await shot('home');
    await page.getByTestId('header-extensions').click();
    await shot('extensions-sources');
    await page.getByTestId('nav-market').click();
    await page.getByTestId('market-search').click();
    await expect.poll(() => page.getByTestId('market-page').count()).toBe(1);
    await shot('extensions-market');
    await page.getByTestId('nav-installed').click();
    await expect.poll(() => page.getByTestId('installed-summary').count()).toBe(1);
    await shot('extensions-installed');
    await page.getByTestId('header-settings').click();
    await shot('settings-display');
    await page.getByTestId('nav-accessibility').click();
    await shot('settings-accessibility');
    await page.getByTestId('header-logs').click();
    await expect.poll(() => page.getByTestId('log-entries').locator(':scope > div').count()).toBe(4);
    await shot('logs');
    expect(await page.getByTestId('logs-panel').isVisible()).toBe(true);
    await page.close();
  });
});
