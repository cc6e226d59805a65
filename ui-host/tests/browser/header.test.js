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

const withHome = {
  config: { version: 1, extensions: ['sample.home'], home: 'sample.home', log_level: 'info', languages: [], sources: [] },
  extensions: [summary('sample.home')],
  bundles: { 'sample.home': SAMPLE_HOME },
};

describe('header', () => {
  test('theme button cycles system, light, dark, system; saves and publishes; extensions hear it', async () => {
    const page = await openPage(browser, withHome, { colorScheme: 'dark' });
    await waitForLog(page, 'shell ready');
    const button = page.getByTestId('header-appearance');
    const backgrounds = () =>
      page.evaluate(() =>
        window.__fake.calls.filter((c) => c.name === 'shell:window.set_background_color').map((c) => c.args.color),
      );
    const seen = [];
    for (let i = 0; i < 3; i += 1) {
      const before = (await backgrounds()).length;
      await button.click();
      await page.waitForFunction((n) => window.__fake.state.savedSettings && window.__fake.calls.filter((c) => c.name === 'shell:store.save').length === n, i + 1);
      seen.push([
        await page.evaluate(() => window.__fake.state.settings.theme),
        await page.evaluate(() => document.documentElement.dataset.theme),
        await button.getAttribute('title'),
        (await backgrounds()).slice(before),
      ]);
    }
    expect(seen).toEqual([
      ['light', 'light', 'Appearance (Light)', ['#ffffff']],
      ['dark', 'dark', 'Appearance (Dark)', ['#161616']],
      ['system', 'dark', 'Appearance (System)', ['#161616']],
    ]);
    await waitForLog(page, 'skin dark');
    const { calls, logs } = await fakeState(page);
    expect(calls.filter((c) => c.name === 'bus_publish').map((c) => c.args.payloadJson)).toEqual([
      '{"theme":"light"}',
      '{"theme":"dark"}',
      '{"theme":"dark"}',
    ]);
    expect(logs.filter((l) => l.scope === 'sample.home' && l.message.startsWith('skin')).map((l) => l.message)).toEqual([
      'skin light',
      'skin dark',
      'skin dark',
    ]);
    const surface = await page.evaluate(() =>
      getComputedStyle(document.documentElement).getPropertyValue('--quarn-color-surface-header').trim(),
    );
    expect(surface).toBe('#161616');

    // Back on "system", the page follows the system scheme, window background included.
    await page.emulateMedia({ colorScheme: 'light' });
    await expect.poll(() => page.evaluate(() => document.documentElement.dataset.theme)).toBe('light');
    expect((await backgrounds()).at(-1)).toBe('#ffffff');
    await page.close();
  });

  test('window buttons call the granted operations; maximize turns into restore after a resize', async () => {
    const page = await openPage(browser, {});
    await waitForLog(page, 'shell ready');
    expect(await page.getByTestId('window-maximize').getAttribute('title')).toBe('Maximize');
    await page.getByTestId('window-maximize').click();
    await expect.poll(() => page.getByTestId('window-maximize').getAttribute('title')).toBe('Restore');
    await page.getByTestId('window-minimize').click();
    await page.getByTestId('window-close').click();
    const { calls } = await fakeState(page);
    const ops = calls.map((c) => c.name).filter((n) => n.startsWith('shell:window.'));
    expect(ops).toEqual(expect.arrayContaining([
      'shell:window.set_background_color',
      'shell:window.show',
      'shell:window.toggle_maximize',
      'shell:window.minimize',
      'shell:window.close',
    ]));
    expect(calls.find((c) => c.name === 'shell:window.set_background_color').args).toEqual({ color: '#ffffff' });
    expect(ops.filter((n) => n === 'shell:window.is_maximized').length).toBeGreaterThanOrEqual(2);
    await page.close();
  });

  test('the log button shows only for a stored true; texts follow the stored language', async () => {
    const page = await openPage(browser, { settings: { showLogButton: true, language: 'zh-CN' } });
    await waitForLog(page, 'shell ready');
    await expect.poll(() => page.getByTestId('header-settings').getAttribute('title')).toBe('设置');
    expect(await page.getByTestId('header-logs').count()).toBe(1);
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('zh-CN');
    await page.close();

    const plain = await openPage(browser, { settings: { showLogButton: 'true' } });
    await waitForLog(plain, 'shell ready');
    expect(await plain.getByTestId('header-logs').count()).toBe(0);
    await plain.close();
  });

  test('a press on the header background starts moving the window', async () => {
    const page = await openPage(browser, {});
    await waitForLog(page, 'shell ready');
    await page.mouse.click(700, 36);
    await page.mouse.dblclick(700, 36);
    await page.getByTestId('header-extensions').click();
    const { calls } = await fakeState(page);
    const ops = calls.map((c) => c.name).filter((n) => n === 'shell:window.start_dragging' || n === 'shell:window.toggle_maximize');
    expect(ops).toEqual(['shell:window.start_dragging', 'shell:window.start_dragging', 'shell:window.toggle_maximize']);
    await page.close();
  });
});

describe('early font base and page commands', () => {
  test.each([
    ['8', undefined],
    ['33', undefined],
    ['', undefined],
    ['big', undefined],
    ['9', 9],
    ['32', 32],
  ])('local storage %j gives the font base %j', async (stored, expected) => {
    const page = await openPage(browser, {}, { localStorage: { 'quarn.fontBase': stored } });
    await waitForLog(page, 'shell ready');
    const value = await page.evaluate(() => window.__QUARN_FONT_BASE__);
    expect(value).toBe(expected);
    const published = await page.evaluate(() => window.__QUARN__.fontBase);
    expect(published).toEqual(expected ? { size: expected, lineHeight: expected + 6 } : { size: 12, lineHeight: 18 });
    await page.close();
  });

  test('the host asks the page for its commands: registered names answer, others fail at once', async () => {
    const page = await openPage(browser, withHome);
    await waitForLog(page, 'shell ready');
    await page.evaluate(() => {
      window.__fake.emit('quarn-cmd-request', { requestId: 1, name: 'sample.echo', argsJson: '{"x":1}' });
      window.__fake.emit('quarn-cmd-request', { requestId: 2, name: 'nobody', argsJson: '' });
    });
    await page.waitForFunction(() => window.__fake.state.replies.length === 2);
    const { state } = await fakeState(page);
    expect(state.replies).toEqual(
      expect.arrayContaining([
        { requestId: 1, envelope: { ok: { echoed: { x: 1 } } } },
        { requestId: 2, envelope: { err: 'no JS handler for "nobody" in this shell' } },
      ]),
    );
    await page.close();
  });
});
