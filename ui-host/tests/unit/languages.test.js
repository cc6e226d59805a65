// @vitest-environment node
import { describe, expect, test } from 'vitest';
import {
  BUILTIN_LANGUAGES,
  bestMatch,
  initialLanguage,
  localizedName,
  offeredLanguages,
  resolveSelection,
  textDirection,
  applyDirection,
} from '../../src/i18n/languages.js';
import { fallbackChain } from '../../src/i18n/setup.js';

const builtinCodes = BUILTIN_LANGUAGES.map((l) => l.code);

describe('best language match', () => {
  test.each([
    ['exact match keeps the candidate spelling', 'EN_gb', ['en-US', 'en-GB'], 'en-GB'],
    ['base code takes the first candidate with it', 'pt', ['pt-BR', 'pt-PT'], 'pt-BR'],
    ['region falls back to the base', 'de-AT', ['en-US', 'de'], 'de'],
    ['unknown gives the fallback', 'zz', ['en-US'], 'F'],
    ['empty gives the fallback', '  ', ['en-US'], 'F'],
    ['exact beats an earlier same-base candidate', 'zh-TW', ['zh-CN', 'zh-TW'], 'zh-TW'],
  ])('%s', (_name, wanted, candidates, expected) => {
    expect(bestMatch(wanted, candidates, 'F')).toBe(expected);
  });

  test.each([
    ['pt', 'pt-BR'],
    ['zz', 'default'],
    ['zh-TW', 'zh-TW'],
    ['zh-SG', 'zh-CN'],
    ['ja-JP', 'ja'],
    ['', 'default'],
  ])('initial language for system language %j is %j', (system, expected) => {
    expect(initialLanguage(system)).toBe(expected);
  });

  test.each([
    ['system', 'fr-CA', ['en-US', 'fr'], 'fr'],
    ['system', 'zh', ['en-US'], 'zh-CN'],
    ['system', 'xx', ['en-US'], 'default'],
    ['default', 'fr', ['fr'], 'default'],
    ['ja', 'fr', ['fr', 'ja'], 'ja'],
  ])('selection %j with system %j resolves among %j to %j', (selection, system, offered, expected) => {
    expect(resolveSelection(selection, offered, system)).toBe(expected);
  });

  test('the built-in list has 31 languages starting with US English', () => {
    expect(builtinCodes).toHaveLength(31);
    expect(builtinCodes.slice(0, 3)).toEqual(['en-US', 'en-GB', 'zh-CN']);
    expect(builtinCodes.at(-1)).toBe('hu');
  });
});

describe('fallback chain and direction', () => {
  test.each([
    ['zh-TW', ['zh', 'default', 'en-US']],
    ['fr', ['default', 'en-US']],
    ['default', ['default', 'en-US']],
  ])('chain of %s', (code, chain) => {
    expect(fallbackChain(code)).toEqual(chain);
  });

  test.each([
    ['ar', 'rtl'],
    ['he-IL', 'rtl'],
    ['ckb-IQ', 'rtl'],
    ['FA_ir', 'rtl'],
    ['en-US', 'ltr'],
    ['default', 'ltr'],
    ['zh-CN', 'ltr'],
  ])('%s is written %s', (code, dir) => {
    expect(textDirection(code)).toBe(dir);
  });
});

describe('offered languages', () => {
  test('built-in first, then configuration, then user; codes normalised; first of a code wins', () => {
    const offered = offeredLanguages(
      [
        { name: 'Klingon', code: 'tlh' },
        { name: 'Japanese again', code: 'JA' },
        { name: 'Swiss German', code: 'de_CH' },
      ],
      [
        { name: 'Mine', code: 'TLH' },
        { name: 'Esperanto', code: 'eo' },
        { name: 'broken' },
        'junk',
      ],
    );
    const extra = offered.slice(31);
    expect(extra).toEqual([
      { name: 'Klingon', code: 'tlh' },
      { name: 'Swiss German', code: 'de-CH' },
      { name: 'Esperanto', code: 'eo' },
    ]);
    expect(offered.find((l) => l.code.toLowerCase() === 'ja').name).toBe('日本語');
  });

  test('missing lists give the built-in languages', () => {
    expect(offeredLanguages(undefined, null)).toHaveLength(31);
  });
});

describe('localised names', () => {
  const names = { default: 'Tools', zh: '工具', 'zh-TW': '工具（繁）' };
  test.each([
    ['zh-TW', '工具（繁）'],
    ['zh-CN', '工具'],
    ['fr', 'Tools'],
  ])('%s picks %s', (active, expected) => {
    expect(localizedName(names, active)).toBe(expected);
  });

  test('no usable entry gives the empty text', () => {
    expect(localizedName({ fr: 'Outils' }, 'de')).toBe('');
    expect(localizedName(null, 'de')).toBe('');
  });
});

describe('document language', () => {
  test.each([
    ['default', 'en', 'ltr'],
    ['zh-CN', 'zh-CN', 'ltr'],
    ['ar', 'ar', 'rtl'],
  ])('%s is lang %s, dir %s', (code, lang, dir) => {
    const attrs = new Map();
    const doc = { documentElement: { setAttribute: (k, v) => attrs.set(k, v) } };
    applyDirection(doc, code);
    expect(attrs.get('lang')).toBe(lang);
    expect(attrs.get('dir')).toBe(dir);
  });
});
