// @vitest-environment node
import i18next from 'i18next';
import { describe, expect, test } from 'vitest';
import { initTexts } from '../../src/i18n/setup.js';
import { en, zhCN } from '../../src/i18n/texts.js';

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
  ])('%s reads %s', (language, close, exit) => {
    const i18n = initTexts(i18next.createInstance(), null, language);
    expect(i18n.t('window.close')).toBe(close);
    expect(i18n.t('settings.closeAction.exit')).toBe(exit);
  });

  test('interpolation does not escape, brand is preset and a missing text is never null', () => {
    const i18n = initTexts(i18next.createInstance(), null, 'default');
    expect(i18n.t('app.subtitle', { runtime: '<webkit & co>' })).toBe('shell · core · <webkit & co>');
    expect(i18n.t('app.name')).toBe('Veldra');
    expect(i18n.t('no.such.key')).toBe('no.such.key');
  });
});
