// Runs the built page (dist/) in headless Chromium with a fake shell.
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installFakeShell } from './fakeShell.js';

export const ORIGIN = 'http://veldra-app.test';
export const DIST = fileURLToPath(new URL('../../dist/', import.meta.url));
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.svg': 'image/svg+xml' };

// One persistent browser profile in a fresh directory; the page's origin is
// answered from dist/ the way the program answers it from its asset table.
export async function launchBrowser() {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error('dist/ is missing: run the build first');
  const profile = mkdtempSync(join(tmpdir(), 'veldra-ui-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1440, height: 900 },
  });
  await context.route(`${ORIGIN}/**`, (route) => {
    const path = normalize(new URL(route.request().url()).pathname).replace(/^\/+/, '');
    const file = join(DIST, path);
    if (!file.startsWith(DIST) || !existsSync(file)) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({
      status: 200,
      contentType: TYPES[extname(file)] ?? 'application/octet-stream',
      body: readFileSync(file),
    });
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the page with a fake shell playing `scenario`. Options: colorScheme,
// languages (navigator.languages), localStorage (entries set before the page runs).
export async function openPage(browser, scenario = {}, options = {}) {
  const page = await browser.context.newPage();
  page.on('pageerror', (error) => console.error('[page error]', error));
  if (options.colorScheme) await page.emulateMedia({ colorScheme: options.colorScheme });
  const setup = [];
  if (options.languages) {
    const langs = JSON.stringify(options.languages);
    setup.push(`Object.defineProperty(navigator, 'languages', { get: () => ${langs} });`);
    setup.push(`Object.defineProperty(navigator, 'language', { get: () => ${langs}[0] });`);
  }
  if (options.localStorage) {
    setup.push(`localStorage.clear();`);
    for (const [k, v] of Object.entries(options.localStorage)) {
      setup.push(`localStorage.setItem(${JSON.stringify(k)}, ${JSON.stringify(v)});`);
    }
  }
  setup.push(`(${installFakeShell.toString()})(${JSON.stringify(scenario)});`);
  await page.addInitScript({ content: setup.join('\n') });
  await page.goto(`${ORIGIN}/index.html`);
  return page;
}

export function fakeState(page) {
  return page.evaluate(() => ({
    calls: window.__fake.calls,
    logs: window.__fake.logs,
    state: {
      settings: window.__fake.state.settings,
      savedSettings: window.__fake.state.savedSettings,
      storePath: window.__fake.state.storePath,
      config: window.__fake.state.config,
      replies: window.__fake.state.replies,
      maximized: window.__fake.state.maximized,
      shownLabels: window.__fake.state.shownLabels,
    },
  }));
}

export function waitForLog(page, message) {
  return page.waitForFunction(
    (m) => window.__fake.logs.some((l) => l.message === m),
    message,
    { timeout: 15000 },
  );
}
