// @vitest-environment node
import { describe, expect, test, vi } from 'vitest';
import {
  ScopedLogger,
  createHostSink,
  formatMessage,
  formatValue,
  logScope,
  normalizeLevel,
} from '../../src/runtime/logger.js';

describe('scope mapping', () => {
  test.each([
    ['app', 'app'],
    ['app.', 'app'],
    ['app.sample.ext', 'sample.ext'],
    ['application', 'app'],
    ['other', 'app'],
    ['', 'app'],
  ])('%j is logged as %j', (scope, expected) => {
    expect(logScope(scope)).toBe(expected);
  });
});

describe('level text', () => {
  test.each([
    [' WARNING ', 'warn'],
    ['Trace', 'trace'],
    ['error', 'error'],
    ['verbose', 'info'],
    [undefined, 'info'],
  ])('%j reads as %s', (text, level) => {
    expect(normalizeLevel(text)).toBe(level);
  });
});

describe('formatting', () => {
  test('errors are their stack, with causes indented below', () => {
    const inner = new TypeError('inner');
    inner.stack = undefined;
    const outer = new Error('outer', { cause: inner });
    outer.stack = 'Error: outer\n    at here';
    expect(formatValue(outer)).toBe('Error: outer\n    at here\n  caused by: TypeError: inner');
  });

  test.each([
    ['a stack that starts with the message stays as it is', 'Error: boom\n    at f (x.js:1:2)', 'Error: boom\n    at f (x.js:1:2)'],
    ['a stack of frames only gets the message in front', 'f@blob:veldra-app://app/1:1:2\n', 'Error: boom\nf@blob:veldra-app://app/1:1:2'],
    ['no stack is the message alone', undefined, 'Error: boom'],
  ])('%s', (_, stack, expected) => {
    const e = new Error('boom');
    e.stack = stack;
    expect(formatValue(e)).toBe(expected);
  });

  test('a subclass is named by its own name, and a message with a colon is kept whole', () => {
    const e = new TypeError('a: b');
    e.stack = 'g@file:3:4';
    expect(formatMessage(['configure threw:', e])).toBe('configure threw: TypeError: a: b\ng@file:3:4');
  });

  test('strings stay, values become JSON, and what JSON cannot carry becomes plain text', () => {
    const cyclic = {};
    cyclic.self = cyclic;
    expect(formatMessage(['a', 1, { b: [true] }, null, undefined, 10n, cyclic, Symbol('s')])).toBe(
      'a 1 {"b":[true]} null undefined 10 [object Object] Symbol(s)',
    );
  });
});

describe('host sink', () => {
  function setup(minLevel) {
    const writeLog = vi.fn();
    const out = { debug: vi.fn(), info: vi.fn(), warn: vi.fn(), error: vi.fn() };
    const logger = new ScopedLogger('app', createHostSink({ minLevel: () => minLevel, writeLog, console: out }));
    return { logger, writeLog, out };
  }

  test('drops lines below the minimum and routes the rest to console and log', () => {
    const { logger, writeLog, out } = setup('info');
    logger.debug('hidden');
    logger.info('shown', 2);
    logger.scope('my.ext').warn('careful');
    logger.error('bad');
    expect(writeLog.mock.calls).toEqual([
      ['info', 'app', 'shown 2'],
      ['warn', 'my.ext', 'careful'],
      ['error', 'app', 'bad'],
    ]);
    expect(out.debug).not.toHaveBeenCalled();
    expect(out.info).toHaveBeenCalledWith('[app]', 'shown', 2);
    expect(out.warn).toHaveBeenCalledWith('[app.my.ext]', 'careful');
    expect(out.error).toHaveBeenCalledWith('[app]', 'bad');
  });

  test('trace goes to the console debug channel', () => {
    const { logger, out, writeLog } = setup('trace');
    logger.trace('t');
    expect(out.debug).toHaveBeenCalledWith('[app]', 't');
    expect(writeLog).toHaveBeenCalledWith('trace', 'app', 't');
  });
});
