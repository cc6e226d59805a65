import { useCallback, useEffect, useState, useSyncExternalStore } from 'react';
import { View } from 'react-native-web';
import { useBridge } from '../bridge/BridgeContext.jsx';
import { getHostGlobals } from '../runtime/globals.js';
import { color } from '../theme/tokens.js';
import { ShellController } from './controller.js';
import { Declaration } from './Declaration.jsx';
import { Header } from './Header.jsx';
import { Panels } from '../panels/Panels.jsx';

// The root view: header bar, then the home extension's page with at most one
// management panel above it.
export function App() {
  const bridge = useBridge();
  const [controller] = useState(
    () => new ShellController({ bridge, i18n: getHostGlobals().i18n, win: window, doc: document }),
  );
  useEffect(() => {
    controller.start();
    return () => controller.dispose();
  }, [controller]);
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  const onDeclarationError = useCallback(
    (error) => controller.logger.error('extension view failed:', error),
    [controller],
  );

  return (
    <View style={{ flex: 1, minHeight: 0, backgroundColor: color('surface-header') }}>
      <Header
        themeSelection={state.themeSelection}
        showLogButton={state.showLogButton}
        maximized={state.maximized}
        home={state.home}
        controller={controller}
        bridge={bridge}
        onDeclarationError={onDeclarationError}
      />
      <View style={{ flex: 1, minHeight: 0, overflow: 'auto' }} testID="home-page">
        <Declaration value={state.home.homePage} variant="page" onError={onDeclarationError} />
      </View>
      {state.panel ? <Panels state={state} controller={controller} /> : null}
    </View>
  );
}
