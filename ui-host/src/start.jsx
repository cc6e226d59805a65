import * as React from 'react';
import * as ReactDOM from 'react-dom';
import { createRoot } from 'react-dom/client';
import * as jsxRuntime from 'react/jsx-runtime';
import * as ReactNativeWeb from 'react-native-web';
import i18next from 'i18next';
import * as i18nextModule from 'i18next';
import * as ReactI18next from 'react-i18next';
import { App } from './app/App.jsx';
import { BridgeProvider } from './bridge/BridgeContext.jsx';
import { HostBridge } from './bridge/hostBridge.js';
import { applyDirection, initialLanguage, systemLanguage } from './i18n/languages.js';
import { initTexts, loadLanguage } from './i18n/setup.js';
import { preloadPanels } from './panels/Panels.jsx';
import { registerHostGlobals } from './runtime/globals.js';
import { errorText } from './text.js';
import {
  FONT_BASE,
  WINDOW_BACKGROUND,
  applyTheme,
  installTokens,
  systemScheme,
} from './theme/tokens.js';
import { hostTransport, missingTransport, setClientTransport } from './transport.js';

// Production React has no development element factory; modules built in
// development form get one that creates the same elements.
export const jsxDevRuntime = Object.freeze({
  Fragment: jsxRuntime.Fragment,
  jsxDEV: (type, props, key, isStaticChildren) =>
    (isStaticChildren ? jsxRuntime.jsxs : jsxRuntime.jsx)(type, props, key),
});

export function hostGlobals(fontBase) {
  return {
    React,
    ReactDOM,
    jsxRuntime,
    jsxDevRuntime,
    ReactNativeWeb,
    i18n: i18next,
    i18next: i18nextModule,
    ReactI18next,
    fontBase: { size: fontBase, lineHeight: fontBase + 6 },
    versions: typeof __SHARED_LIBRARY_VERSIONS__ === 'object' ? __SHARED_LIBRARY_VERSIONS__ : {},
  };
}

function afterTwoFrames(win, fn) {
  win.requestAnimationFrame(() => win.requestAnimationFrame(fn));
}

// Shown instead of the App when the page cannot start.
export function showStartFailure(doc, error) {
  const root = doc.getElementById('root') ?? doc.body;
  const pre = doc.createElement('pre');
  pre.style.cssText =
    'color:#ff7a7a;padding:20px;margin:0;font-family:monospace;white-space:pre-wrap;';
  pre.textContent = `Veldra host init failed:\n${errorText(error)}\n${error?.stack ?? ''}`;
  root.replaceChildren(pre);
}

// Module start: runs once, before any view.
export function startHostPage(win = window, doc = document) {
  doc.title = 'Veldra';
  installTokens(doc);

  const transport = hostTransport(win);
  const bridge = new HostBridge(transport ?? missingTransport());
  const reportWindowFailure = (operation, error) =>
    bridge.writeLog('error', 'app', `${operation}: ${errorText(error)}`);

  const scheme = systemScheme(win);
  applyTheme(doc, scheme);
  bridge.window
    .setBackgroundColor(WINDOW_BACKGROUND[scheme])
    .catch((e) => reportWindowFailure('setBackgroundColor', e));

  // The window is shown two frames after the App's first render; what the first
  // screen does not need waits until then.
  const showAfterFirstPaint = () =>
    afterTwoFrames(win, () =>
      bridge.window
        .show()
        .catch((e) => reportWindowFailure('window.show', e))
        .then(() => preloadPanels()),
    );

  let pending = null;
  let render = null;
  try {
    const language = initialLanguage(systemLanguage(win.navigator));
    applyDirection(doc, language);
    initTexts(i18next, ReactI18next, language);
    setClientTransport(transport);
    registerHostGlobals(hostGlobals(FONT_BASE), win);
    const root = doc.getElementById('root');
    if (!root) throw new Error('#root not found');
    // A view that throws while rendering the App ends the same way as a
    // failed start: the error text instead of a blank window.
    render = () =>
      createRoot(root, { onUncaughtError: (error) => showStartFailure(doc, error) }).render(
        <BridgeProvider bridge={bridge}>
          <App />
        </BridgeProvider>,
      );
    // English is built in; another active language's texts are a chunk that the
    // first render waits for, so the first screen never shows a mix of both.
    pending = loadLanguage(i18next, language);
    if (!pending) render();
  } catch (error) {
    showStartFailure(doc, error);
  }
  if (!pending) {
    showAfterFirstPaint();
    return;
  }
  pending
    .catch((error) => reportWindowFailure('language texts', error))
    .then(() => {
      try {
        render();
      } catch (error) {
        showStartFailure(doc, error);
      }
      showAfterFirstPaint();
    });
}
