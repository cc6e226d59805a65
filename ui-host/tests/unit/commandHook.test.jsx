import { act, renderHook } from '@testing-library/react';
import { describe, expect, test } from 'vitest';
import { useCommand } from '../../src/panels/extensions/hooks.js';

// A command the test ends by hand.
function pending() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function mount() {
  const marks = [];
  const hook = renderHook(() => useCommand((text) => `failed: ${text}`));
  const options = (extra = {}) => ({ busy: () => marks.push('busy'), idle: () => marks.push('idle'), ...extra });
  return { hook, marks, options };
}

describe('useCommand: a command with busy and error state', () => {
  test.each([
    ['success clears the old error', null, {}, '', true],
    ['failure shows the described error', new Error('disk full'), {}, 'failed: disk full', false],
    ['failure text of its own', new Error('x'), { failure: () => 'pkg.opk: bad' }, 'failed: pkg.opk: bad', false],
    ['keepError leaves the old error on success', null, { keepError: true }, 'failed: old', true],
  ])('%s', async (_name, thrown, extra, shown, ok) => {
    const { hook, marks, options } = mount();
    act(() => hook.result.current.setError('failed: old'));
    const command = pending();
    let answer;
    await act(async () => {
      const running = hook.result.current.run(() => command.promise, options(extra));
      // Busy while it runs, and the error is cleared at once unless kept.
      expect(marks).toEqual(['busy']);
      if (thrown) command.reject(thrown);
      else command.resolve();
      answer = await running;
    });
    expect(marks).toEqual(['busy', 'idle']);
    expect(hook.result.current.error).toBe(shown);
    expect(answer).toBe(ok);
  });

  test('the error is cleared when the command starts, not when it ends', async () => {
    const { hook, options } = mount();
    act(() => hook.result.current.setError('failed: old'));
    const command = pending();
    let running;
    act(() => {
      running = hook.result.current.run(() => command.promise, options());
    });
    expect(hook.result.current.error).toBe('');
    await act(async () => {
      command.resolve();
      await running;
    });
  });

  test('a tab closed while its command runs is left untouched', async () => {
    const { hook, marks, options } = mount();
    const command = pending();
    let running;
    act(() => {
      running = hook.result.current.run(() => command.promise, options());
    });
    hook.unmount();
    command.reject(new Error('late'));
    await expect(running).resolves.toBe(false);
    // No idle mark and no error set after the unmount.
    expect(marks).toEqual(['busy']);
    expect(hook.result.current.error).toBe('');
  });
});
