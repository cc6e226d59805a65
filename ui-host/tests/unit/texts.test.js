// @vitest-environment node
import i18next from 'i18next';
import { describe, expect, test } from 'vitest';
import { initTexts, loadLanguage } from '../../src/i18n/setup.js';
import { en } from '../../src/i18n/texts.js';
import { zhCN } from '../../src/i18n/zh-CN.js';

function keys(table, prefix = '') {
  return Object.entries(table).flatMap(([k, v]) =>
    typeof v === 'object' ? keys(v, `${prefix}${k}.`) : [`${prefix}${k}`],
  );
}

describe('text tables', () => {
  test('Chinese has exactly the English keys', () => {
    expect(keys(zhCN).sort()).toEqual(keys(en).sort());
  });

  test.each([
    ['default', 'Close', 'Exit Veldra'],
    ['zh-CN', '关闭', '退出程序'],
    ['zh-TW', 'Close', 'Exit Veldra'],
    ['zh', 'Close', 'Exit Veldra'],
    ['fr', 'Close', 'Exit Veldra'],
  ])('%s reads %s', async (language, close, exit) => {
    const i18n = initTexts(i18next.createInstance(), null, language);
    await loadLanguage(i18n, language);
    expect(i18n.t('window.close')).toBe(close);
    expect(i18n.t('settings.closeAction.exit')).toBe(exit);
  });

  // English is there at once; another language's table is loaded when it is asked
  // for, once: with nothing to load the caller gets no promise to wait on.
  test.each([
    ['default', false],
    ['en-US', false],
    ['fr', false],
    ['zh-TW', false],
    ['zh-CN', true],
  ])('%s has a table to load: %s', async (language, loads) => {
    const i18n = initTexts(i18next.createInstance(), null, 'default');
    const pending = loadLanguage(i18n, language);
    expect(pending !== null).toBe(loads);
    if (!loads) return;
    expect(i18n.hasResourceBundle(language, 'quarn.shell')).toBe(false);
    await pending;
    expect(i18n.hasResourceBundle(language, 'quarn.shell')).toBe(true);
    expect(loadLanguage(i18n, language)).toBeNull();
    await i18n.changeLanguage(language);
    expect(i18n.t('window.close')).toBe('关闭');
  });

  test('interpolation does not escape, brand is preset and a missing text is never null', () => {
    const i18n = initTexts(i18next.createInstance(), null, 'default');
    expect(i18n.t('app.subtitle', { runtime: '<webkit & co>' })).toBe('shell · core · <webkit & co>');
    expect(i18n.t('app.name')).toBe('Veldra');
    expect(i18n.t('no.such.key')).toBe('no.such.key');
  });
});
