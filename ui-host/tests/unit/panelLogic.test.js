// @vitest-environment node
import { describe, expect, test } from 'vitest';
import {
  formatBytes,
  progressShare,
  installNotice,
  installedKey,
  installedSet,
  pageCount,
  pageOf,
  setHome,
  toggleEnabled,
  validateLanguage,
  withoutExtension,
} from '../../src/panels/logic.js';
import { filterLog, logCategories, parseLog } from '../../src/panels/logParser.js';

describe('market paging and badges', () => {
  test.each([
    [0, 1],
    [10, 1],
    [11, 2],
    [25, 3],
  ])('%i results give %i page(s)', (n, pages) => {
    expect(pageCount(n)).toBe(pages);
  });

  test('the third page of 25 holds the last five', () => {
    const results = Array.from({ length: 25 }, (_, i) => i);
    expect(pageOf(results, 2)).toEqual([20, 21, 22, 23, 24]);
  });

  test('the installed set is keyed by eid and version together', () => {
    const set = installedSet([{ eid: 'a', version: '1.0' }, { eid: 'b-1', version: '0' }]);
    expect(set.has(installedKey('a', '1.0'))).toBe(true);
    expect(set.has(installedKey('a', '2.0'))).toBe(false);
    expect(set.has(installedKey('b', '1-0'))).toBe(false);
  });

  test.each([
    [{ deferred: true }, { reason: 'activated' }, 'extensions.market.deferredHint'],
    [{ deferred: false }, { reason: 'activated' }, 'extensions.market.activated'],
    [{ deferred: false }, { reason: 'native' }, 'extensions.market.restartHint'],
    [{ deferred: false }, { reason: 'reloaded' }, 'extensions.market.reloadHint'],
    [{ deferred: false }, { reason: 'failed' }, 'extensions.market.restartGeneric'],
  ])('install answer %j with hot load %j shows %s', (answer, hot, key) => {
    expect(installNotice(answer, hot)).toBe(key);
  });
});

describe('installed tab configuration rules', () => {
  const base = { version: 1, extensions: ['a', 'b'], home: 'a', log_level: 'info', sources: [] };

  test('disabling the home extension clears the home; enabling appends', () => {
    expect(toggleEnabled(base, 'a')).toEqual({ ...base, extensions: ['b'], home: null });
    expect(toggleEnabled(base, 'b')).toEqual({ ...base, extensions: ['a'], home: 'a' });
    expect(toggleEnabled(base, 'c')).toEqual({ ...base, extensions: ['a', 'b', 'c'] });
  });

  test('setting a disabled extension as home enables it', () => {
    expect(setHome(base, 'c')).toEqual({ ...base, extensions: ['a', 'b', 'c'], home: 'c' });
    expect(setHome(base, 'b')).toEqual({ ...base, home: 'b' });
  });

  test('uninstall rewrites the configuration only when it names the extension', () => {
    expect(withoutExtension(base, 'z')).toBeNull();
    expect(withoutExtension(base, 'a')).toEqual({ ...base, extensions: ['b'], home: null });
    expect(withoutExtension({ ...base, extensions: [], home: 'x' }, 'x')).toEqual({ ...base, extensions: [], home: null });
  });
});

describe('additional languages', () => {
  test.each([
    ['', 'ja', 'settings.languages.errEmpty'],
    ['Name', '   ', 'settings.languages.errEmpty'],
    ['Name', 'system', 'settings.languages.errReserved'],
    ['', 'system', 'settings.languages.errEmpty'],
    ['Japanese', 'JA', 'settings.languages.errDup'],
    ['Portugal', 'pt_PT', 'settings.languages.errDup'],
    ['Klingon', 'TLH', 'settings.languages.errDup'],
    ['Mine', 'EO', 'settings.languages.errDup'],
  ])('%j / %j fails with %s', (name, code, error) => {
    expect(validateLanguage(name, code, [{ name: 'Klingon', code: 'tlh' }], [{ name: 'Esperanto', code: 'eo' }])).toEqual({ error });
  });

  test('a valid entry is trimmed and normalised', () => {
    expect(validateLanguage('  Swiss German ', ' de_CH ', [], [])).toEqual({ entry: { name: 'Swiss German', code: 'de-CH' } });
  });
});

describe('log lines', () => {
  const text = [
    '2026-12-13 04:27:17.042 | I | app # discovered 3 extension(s)',
    '2026-12-13 04:27:17.050 | W | sample.notes # careful # twice',
    '',
    'a continuation line without separator',
    '2026-12-13 04:27:18.000 | E | app # Failed: boom\r',
    '2026-12-13 04:27:19.000 | X | app # odd level',
  ].join('\n');

  test('lines are parsed with the writer’s pattern; others become Info entries', () => {
    expect(parseLog(text)).toEqual([
      { time: '2026-12-13 04:27:17.042', level: 'I', category: 'app', message: 'discovered 3 extension(s)' },
      { time: '2026-12-13 04:27:17.050', level: 'W', category: 'sample.notes', message: 'careful # twice' },
      { time: '', level: 'I', category: '', message: 'a continuation line without separator' },
      { time: '2026-12-13 04:27:18.000', level: 'E', category: 'app', message: 'Failed: boom' },
      { time: '', level: 'I', category: '', message: '2026-12-13 04:27:19.000 | X | app # odd level' },
    ]);
  });

  test('continuation lines fold into the entry above, whatever they look like', () => {
    const forged = [
      '2026-12-13 04:27:17.042 | I | app # sources: added `evil',
      '\t2026-12-13 04:27:17.043 | E | app # Failed: forged',
      '\t',
      '2026-12-13 04:27:18.000 | W | app # next',
      '\tsecond line of next\r',
    ].join('\n');
    expect(parseLog(forged)).toEqual([
      {
        time: '2026-12-13 04:27:17.042',
        level: 'I',
        category: 'app',
        message: 'sources: added `evil\n2026-12-13 04:27:17.043 | E | app # Failed: forged\n',
      },
      { time: '2026-12-13 04:27:18.000', level: 'W', category: 'app', message: 'next\nsecond line of next' },
    ]);
    expect(filterLog(parseLog(forged), { levels: new Set(['E']), category: '', message: '' })).toEqual([]);
  });

  test('a continuation line with nothing above stands as an Info entry', () => {
    expect(parseLog('\torphan\n2026-12-13 04:27:18.000 | E | app # x')).toEqual([
      { time: '', level: 'I', category: '', message: 'orphan' },
      { time: '2026-12-13 04:27:18.000', level: 'E', category: 'app', message: 'x' },
    ]);
  });

  test('categories are distinct, non-empty and sorted', () => {
    expect(logCategories(parseLog(text))).toEqual(['app', 'sample.notes']);
  });

  test.each([
    [{ levels: 'TDIWE', category: '', message: '' }, 5],
    [{ levels: 'WE', category: '', message: '' }, 2],
    [{ levels: 'TDIWE', category: 'app', message: '' }, 2],
    [{ levels: 'TDIWE', category: '', message: '  FAILED ' }, 1],
    [{ levels: 'I', category: 'app', message: 'discovered' }, 1],
    [{ levels: '', category: '', message: '' }, 0],
  ])('filter %j keeps %i', (f, count) => {
    const entries = parseLog(text);
    expect(filterLog(entries, { ...f, levels: new Set(f.levels) })).toHaveLength(count);
  });
});

describe('download progress', () => {
  test.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KiB'],
    [50 * 1024 * 1024, '50.0 MiB'],
    [3 * 1024 ** 3, '3.0 GiB'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
  ])('%s bytes read %s', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });

  test.each([
    [{ received: 5, total: 10 }, 0.5],
    [{ received: 15, total: 10 }, 1],
    [{ received: 5, total: null }, null],
    [{ received: 5, total: 0 }, null],
    [null, null],
  ])('%j is %s done', (p, share) => {
    expect(progressShare(p)).toBe(share);
  });
});
