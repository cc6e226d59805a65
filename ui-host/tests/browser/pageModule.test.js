// The sample page module of examples/, built with the authors' plugin, loaded
// by the real page.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { fakeState, launchBrowser, openPage, waitForLog } from '../support/browser.js';
import { summary } from '../support/bundles.js';

const EXAMPLE = fileURLToPath(new URL('../../../examples/page-module/', import.meta.url));
let browser;
let bundle;
let outDir;

beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), 'veldra-example-'));
  await build({
    root: EXAMPLE,
    configFile: join(EXAMPLE, 'vite.config.js'),
    build: { outDir },
    logLevel: 'silent',
  });
  bundle = readFileSync(join(outDir, 'index.js'), 'utf8');
  browser = await launchBrowser();
}, 120000);

afterAll(async () => {
  await browser?.close();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

function scenario(settings = {}) {
  const meta = JSON.parse(readFileSync(join(EXAMPLE, 'meta.json'), 'utf8'));
  return {
    settings,
    config: { version: 1, extensions: [meta.eid], home: meta.eid, log_level: 'info', languages: [], sources: [] },
    extensions: [summary(meta.eid, { name: meta.name, description: meta.description })],
    bundles: { [meta.eid]: bundle },
    answers: { read_extension_storage: 'remembered text' },
  };
}

test('the bundle imports no library of its own: shared ones come from __QUARN__', () => {
  expect(bundle).not.toMatch(/^import /m);
  expect(bundle).toContain('__QUARN__');
  expect(bundle.length).toBeLessThan(20000);
});

test('the built module runs in the page: home page, storage, command, settings page', async () => {
  const page = await openPage(browser, scenario(), { colorScheme: 'dark' });
  await waitForLog(page, 'shell ready');
  await expect.poll(() => page.getByTestId('notes-input').inputValue()).toBe('remembered text');
  expect(await page.getByTestId('notes-theme').textContent()).toBe('The host shows the dark theme.');
  await page.getByTestId('notes-input').fill('new text');
  await page.getByTestId('notes-save').click();
  await expect.poll(() => page.getByTestId('notes-status').textContent()).toBe('Saved.');
  await page.getByTestId('header-appearance').click();
  await expect.poll(() => page.getByTestId('notes-theme').textContent()).toBe('The host shows the light theme.');

  const { calls, logs } = await fakeState(page);
  expect(calls.find((c) => c.name === 'write_extension_storage').args).toEqual({
    eid: 'sample.notes',
    relPath: 'note.txt',
    content: 'new text',
  });
  expect(calls.find((c) => c.name === 'cmd_register_js').args).toEqual({ name: 'sample.notes.read' });
  expect(logs).toContainEqual({ level: 'info', scope: 'sample.notes', message: 'notes ready' });
  await page.close();
});

test('the module’s own texts follow the shared language', async () => {
  const page = await openPage(browser, scenario({ language: 'zh-CN' }));
  await waitForLog(page, 'shell ready');
  await expect.poll(() => page.getByTestId('notes-save').textContent()).toBe('保存');
  await page.close();
});
