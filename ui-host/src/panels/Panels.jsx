import { ExtensionsPanel } from './ExtensionsPanel.jsx';
import { LogsPanel } from './LogsPanel.jsx';
import { SettingsPanel } from './SettingsPanel.jsx';

// The open management panel, above the content area.
export function Panels({ state, controller }) {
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
