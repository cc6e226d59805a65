import { useCallback, useEffect, useState, useSyncExternalStore } from 'react';
import { Pressable, Text, View } from 'react-native-web';
import { useBridge } from '../bridge/BridgeContext.jsx';
import { getHostGlobals } from '../runtime/globals.js';
import { color, spacing, type } from '../theme/tokens.js';
import { ShellController } from './controller.js';
import { Declaration } from './Declaration.jsx';
import { Header } from './Header.jsx';
import { Panels } from '../panels/Panels.jsx';
import { useShellTexts } from '../panels/common.jsx';

// What a window without a home extension shows: where to get one.
function NoHomeHint({ onOpen }) {
  const t = useShellTexts();
  return (
    <View testID="no-home-hint" style={{ margin: spacing[5], gap: spacing[2], alignItems: 'flex-start' }}>
      <Text style={[type.body, { color: color('fg-muted') }]}>{t('app.noHome')}</Text>
      <Pressable role="link" testID="no-home-open" onPress={onOpen}>
        <Text style={[type.body, { color: color('accent-primary'), textDecorationLine: 'underline' }]}>
          {t('app.openExtensions')}
        </Text>
      </Pressable>
    </View>
  );
}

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
  // Escape closes the open panel (the topmost thing the host shows).
  useEffect(() => {
    const onKey = (e) => {
      if (e.key === 'Escape' && controller.getState().panel) {
        e.preventDefault();
        controller.closePanel();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [controller]);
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
        {state.home.homePage == null && state.started ? (
          <NoHomeHint onOpen={() => controller.openPanel('extensions')} />
        ) : (
          <Declaration value={state.home.homePage} variant="page" onError={onDeclarationError} />
        )}
      </View>
      {state.panel ? <Panels state={state} controller={controller} /> : null}
    </View>
  );
}
