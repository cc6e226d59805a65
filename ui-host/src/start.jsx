import { createRoot } from 'react-dom/client';
import i18next from 'i18next';
import * as ReactI18next from 'react-i18next';
import { App } from './app/App.jsx';
import { BridgeProvider } from './bridge/BridgeContext.jsx';
import { HostBridge } from './bridge/hostBridge.js';
import { applyDirection, initialLanguage, systemLanguage } from './i18n/languages.js';
import { initTexts, loadLanguage } from './i18n/setup.js';
import { preloadPanels } from './panels/Panels.jsx';
import { hostGlobalsFailed, registerHostGlobals } from './runtime/globals.js';
import { errorText } from './text.js';
import {
  FONT_BASE,
  WINDOW_BACKGROUND,
  applyTheme,
  installTokens,
  systemScheme,
} from './theme/tokens.js';
import { hostTransport, missingTransport, setClientTransport } from './transport.js';

const now = (win) => Math.round(win.performance?.now?.() ?? 0);
const moduleStart = (win) =>
  Math.round(win.performance?.getEntriesByName?.('quarn:module-start')[0]?.startTime ?? 0);

const firstPaint = (win) => {
  const entry = win.performance?.getEntriesByName?.('first-contentful-paint')[0];
  return entry ? `first paint at ${Math.round(entry.startTime)} ms` : 'first paint not reported';
};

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
  // screen does not need waits until the program has shown it: the shared library
  // namespace (published before any extension module is imported, which waits for
  // it), then the panels.
  const showAfterFirstPaint = () =>
    afterTwoFrames(win, () => {
      marks.show = now(win);
      const shown = bridge.window.show().catch((e) => reportWindowFailure('window.show', e));
      // The page's part of the start, for the debug log (times from the navigation's start).
      // Its own scope keeps the app's start lines in their documented order.
      shown.then(() =>
        bridge.writeLog(
          'debug',
          'startup',
          `page start: module ran at ${marks.module} ms, first render asked at ${marks.render} ms, ` +
            `${firstPaint(win)}, window shown asked at ${marks.show} ms`,
        ),
      );
      const published = shown
        .then(() => import('./sharedLibraries.js'))
        .then((m) => registerHostGlobals(m.hostGlobals(FONT_BASE), win));
      published.catch((e) => {
        hostGlobalsFailed(e, win);
        reportWindowFailure('shared libraries', e);
      });
      published.finally(() => preloadPanels()).catch(() => {});
    });

  const marks = { module: moduleStart(win), render: null, show: null };
  let pending = null;
  let render = null;
  try {
    const language = initialLanguage(systemLanguage(win.navigator));
    applyDirection(doc, language);
    initTexts(i18next, ReactI18next, language);
    setClientTransport(transport);
    const root = doc.getElementById('root');
    if (!root) throw new Error('#root not found');
    // A view that throws while rendering the App ends the same way as a
    // failed start: the error text instead of a blank window.
    render = () => {
      marks.render = now(win);
      return createRoot(root, { onUncaughtError: (error) => showStartFailure(doc, error) }).render(
        <BridgeProvider bridge={bridge}>
          <App />
        </BridgeProvider>,
      );
    };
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
