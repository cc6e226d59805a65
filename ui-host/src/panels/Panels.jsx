import { Suspense, lazy, useState } from 'react';

// Each panel is a chunk of its own: none is on the first screen, so none is parsed
// before the first paint. A panel's chunk is fetched when it is first opened, or
// ahead of that by preloadPanels() once the window shows; a panel whose chunk is
// already there renders at once, without a pass through the Suspense fallback.
function chunkPanel(load, pick) {
  let loaded = null;
  const fetch = () =>
    load().then((module) => {
      loaded = pick(module);
      return loaded;
    });
  const Lazy = lazy(() => fetch().then((component) => ({ default: component })));
  function Panel(props) {
    // One component type for the life of this panel, so that it never remounts.
    const [Component] = useState(() => loaded ?? Lazy);
    return <Component {...props} />;
  }
  return { Panel, fetch };
}

const CHUNKS = {
  extensions: chunkPanel(() => import('./ExtensionsPanel.jsx'), (m) => m.ExtensionsPanel),
  settings: chunkPanel(() => import('./SettingsPanel.jsx'), (m) => m.SettingsPanel),
  logs: chunkPanel(() => import('./LogsPanel.jsx'), (m) => m.LogsPanel),
};
const ExtensionsPanel = CHUNKS.extensions.Panel;
const SettingsPanel = CHUNKS.settings.Panel;
const LogsPanel = CHUNKS.logs.Panel;

// Fetches and evaluates every panel's chunk, so that opening one later does not wait.
export function preloadPanels() {
  return Promise.allSettled(Object.values(CHUNKS).map((chunk) => chunk.fetch()));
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
