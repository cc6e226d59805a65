import { Suspense, lazy } from 'react';

// Each panel is a chunk of its own: none is on the first screen, so none is parsed
// before the first paint. A panel's chunk is fetched when it is first opened, or
// ahead of that by preloadPanels() once the window shows.
const CHUNKS = {
  extensions: () => import('./ExtensionsPanel.jsx'),
  settings: () => import('./SettingsPanel.jsx'),
  logs: () => import('./LogsPanel.jsx'),
};

const ExtensionsPanel = lazy(() => CHUNKS.extensions().then((m) => ({ default: m.ExtensionsPanel })));
const SettingsPanel = lazy(() => CHUNKS.settings().then((m) => ({ default: m.SettingsPanel })));
const LogsPanel = lazy(() => CHUNKS.logs().then((m) => ({ default: m.LogsPanel })));

// Fetches and evaluates every panel's chunk, so that opening one later does not wait.
export function preloadPanels() {
  return Promise.allSettled(Object.values(CHUNKS).map((load) => load()));
}

function OpenPanel({ state, controller }) {
  const close = () => controller.closePanel();
  switch (state.panel) {
    case 'extensions':
      return (
        <ExtensionsPanel
          language={state.language}
          hotLoad={controller.hotLoad}
          loadErrors={state.loadErrors}
          onClose={close}
        />
      );
    case 'settings':
      return <SettingsPanel state={state} controller={controller} onClose={close} />;
    case 'logs':
      return <LogsPanel onClose={close} />;
    default:
      return null;
  }
}

// The open management panel, above the content area.
export function Panels({ state, controller }) {
  return (
    <Suspense fallback={null}>
      <OpenPanel state={state} controller={controller} />
    </Suspense>
  );
}
