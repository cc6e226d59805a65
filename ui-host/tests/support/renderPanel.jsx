import i18next from 'i18next';
import * as ReactI18next from 'react-i18next';
import { render } from '@testing-library/react';
import { BridgeProvider } from '../../src/bridge/BridgeContext.jsx';
import { HostBridge } from '../../src/bridge/hostBridge.js';
import { initTexts } from '../../src/i18n/setup.js';
import { registerHostGlobals } from '../../src/runtime/globals.js';
import { fakeTransport } from './fakeTransport.js';

let texts = null;

// Panels read their texts through the page globals, as in the page.
function ensureGlobals() {
  if (!texts) {
    texts = initTexts(i18next, ReactI18next, 'default');
    registerHostGlobals({ i18n: i18next, ReactI18next }, globalThis);
  }
  return texts;
}

export function renderWithBridge(ui, program = {}) {
  ensureGlobals();
  const transport = fakeTransport(program);
  const bridge = new HostBridge(transport);
  const view = render(<BridgeProvider bridge={bridge}>{ui}</BridgeProvider>);
  return { ...view, transport, bridge };
}
