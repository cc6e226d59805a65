import { useCallback, useEffect, useState, useSyncExternalStore } from 'react';
import { Pressable, Text, View } from 'react-native-web';
import { useBridge } from '../bridge/BridgeContext.jsx';
import i18next from 'i18next';
import { whenHostGlobals } from '../runtime/globals.js';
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

function BannerButton({ testID, label, onPress }) {
  return (
    <Pressable role="button" testID={testID} onPress={onPress}>
      <Text style={[type.body, { color: color('accent-primary'), textDecorationLine: 'underline' }]}>{label}</Text>
    </Pressable>
  );
}

// The last run's crash, as the program attributed it, with the user's choice.
function CrashNotice({ notice, controller }) {
  const t = useShellTexts();
  const text = notice.eid
    ? t('crash.notice', { eid: notice.eid, step: notice.phrase ?? notice.step })
    : t('crash.nobody');
  return (
    <View
      testID="crash-notice"
      role="alert"
      style={{ padding: spacing[3], gap: spacing[2], backgroundColor: color('surface-elevated') }}
    >
      <Text testID="crash-notice-text" style={[type.body, { color: color('fg-primary') }]}>
        {text}
        {notice.disabled ? ` ${t('crash.disabled', { count: notice.streak })}` : ''}
        {notice.offerSafeMode ? ` ${t('crash.safeModeHint')}` : ''}
      </Text>
      <View style={{ flexDirection: 'row', gap: spacing[4] }}>
        {notice.eid && !notice.disabled ? (
          <>
            <BannerButton testID="crash-notice-disable" label={t('crash.disable')} onPress={() => controller.disableCrashed()} />
            <BannerButton testID="crash-notice-keep" label={t('crash.keep')} onPress={() => controller.keepCrashed()} />
          </>
        ) : (
          <BannerButton testID="crash-notice-keep" label={t('crash.dismiss')} onPress={() => controller.keepCrashed()} />
        )}
      </View>
    </View>
  );
}

// Test build: what the last re-import of page modules did; native libraries are
// never loaded again, which the notice says when a re-imported extension has one.
function DevReloadNotice({ result, controller }) {
  const t = useShellTexts();
  const lines = [t('dev.reloaded', { count: result.reloaded.length, eids: result.reloaded.join(', ') })];
  for (const { eid, error } of result.failed) lines.push(t('dev.failed', { eid, error }));
  if (result.nativeKept.length) lines.push(t('dev.nativeRestart', { eids: result.nativeKept.join(', ') }));
  return (
    <View
      testID="dev-reload-notice"
      role="status"
      style={{ padding: spacing[3], gap: spacing[2], backgroundColor: color('surface-elevated') }}
    >
      {lines.map((line, i) => (
        <Text key={i} style={[type.body, { color: color('fg-primary') }]}>
          {line}
        </Text>
      ))}
      <BannerButton testID="dev-reload-dismiss" label={t('dev.dismiss')} onPress={() => controller.dismissDevReload()} />
    </View>
  );
}

function SafeModeBanner() {
  const t = useShellTexts();
  return (
    <View testID="safe-mode-banner" style={{ padding: spacing[3], backgroundColor: color('surface-elevated') }}>
      <Text style={[type.body, { color: color('fg-primary') }]}>{t('crash.safeMode')}</Text>
    </View>
  );
}

// The root view: header bar, then the home extension's page with at most one
// management panel above it.
export function App() {
  const bridge = useBridge();
  const [controller] = useState(
    () => new ShellController({
        bridge,
        i18n: i18next,
        win: window,
        doc: document,
        sharedLibraries: whenHostGlobals(window),
      }),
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
      {state.safeMode ? <SafeModeBanner /> : null}
      {state.crashNotice ? <CrashNotice notice={state.crashNotice} controller={controller} /> : null}
      {state.devReload ? <DevReloadNotice result={state.devReload} controller={controller} /> : null}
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
