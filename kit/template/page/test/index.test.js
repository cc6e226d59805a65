// Unit tests of the page module against the host stub: no program, no window.
import { describe, expect, it } from 'vitest';
import extension, { greet } from '../src/index.jsx';
import { createTestContext } from './quarn-stub.js';

const EID = '__EID__';

describe('__EID__', () => {
  it('declares its home page when run', async () => {
    const t = createTestContext({ eid: EID });
    await extension.configure?.(t.ctx);
    await extension.run?.(t.ctx);
    expect(typeof t.declarations.homePage).toBe('function');
    expect(t.logs).toContainEqual({ level: 'info', values: ['ready'] });
  });

  it('greets, keeps the text in storage and tells the bus', async () => {
    const t = createTestContext({
      eid: EID,
      capabilities: { [EID]: { greet: () => ({ text: 'Hello from the stub' }) } },
    });
    const heard = [];
    t.ctx.bus.subscribe(`${EID}.greeted`, (p) => heard.push(p));
    await extension.configure?.(t.ctx);
    const text = await greet();
    expect(text).toBe(__EXPECTED_TEXT__);
    expect(t.storage.get(`${EID}/last.txt`)).toBe(text);
    expect(heard).toEqual([{ text }]);
  });
});
