import { useCallback, useEffect, useState } from 'react';
import { Text, View } from 'react-native-web';
import { useBridge } from '../../bridge/BridgeContext.jsx';
import { localizedName } from '../../i18n/languages.js';
import { errorText } from '../../text.js';
import { color, spacing, type } from '../../theme/tokens.js';
import { Badge, Button, ErrorText, Notice, Row, Switch, useShellTexts } from '../common.jsx';
import {
  EMPTY_CONFIG,
  FALLBACK_CONFIG,
  isEnabled,
  publisherText,
  setHome,
  toggleEnabled,
  withoutExtension,
} from '../logic.js';
import { useCommand, useTrust } from './hooks.js';

// The installed extensions: enable, home, remove, the publisher keys pinned for them,
// and what waits for the next start.
export function InstalledTab({ language, loadErrors = {} }) {
  const t = useShellTexts();
  const bridge = useBridge();
  const { alive, error, run } = useCommand((text) => t('extensions.installed.error', { error: text }));
  const [extensions, setExtensions] = useState([]);
  const [config, setConfig] = useState(FALLBACK_CONFIG);
  const [busy, setBusy] = useState(() => new Set());
  const [removing, setRemoving] = useState(() => new Set());
  const [notice, setNotice] = useState('');
  // The configuration's load error: while set, nothing here writes it.
  const [configError, setConfigError] = useState('');
  const [pending, setPending] = useState({ installs: [], uninstalls: [] });
  const [trust, readTrust] = useTrust(bridge, alive);

  const read = useCallback(async () => {
    let list = [];
    let cfg = FALLBACK_CONFIG;
    let cfgError = '';
    try {
      list = await bridge.listExtensions();
    } catch {
      // shown as no extensions
    }
    try {
      cfg = await bridge.readShellConfig();
    } catch (e) {
      cfgError = errorText(e);
    }
    let queued = { installs: [], uninstalls: [] };
    if (typeof bridge.listPending === 'function') {
      try {
        queued = await bridge.listPending();
      } catch {
        // shown as nothing queued
      }
    }
    if (!alive.current) return;
    setPending(queued);
    setExtensions(Array.isArray(list) ? list : []);
    setConfig(cfg);
    setConfigError(cfgError);
  }, [bridge, alive]);

  // Replaces an unreadable configuration with an empty one; the program keeps a
  // copy of the old file beside it.
  const resetConfig = async () => {
    await run(async () => {
      await bridge.writeShellConfig(EMPTY_CONFIG);
      if (alive.current) setNotice(t('extensions.installed.resetDone'));
    });
    await read();
  };

  useEffect(() => {
    read();
  }, [read]);

  const mark = (setter, eid, on) =>
    setter((prev) => {
      const next = new Set(prev);
      if (on) next.add(eid);
      else next.delete(eid);
      return next;
    });

  // Runs one change of a row; the row's controls are disabled meanwhile.
  const change = (eid, work, { uninstall = false } = {}) =>
    run(work, {
      busy: () => {
        mark(setBusy, eid, true);
        if (uninstall) mark(setRemoving, eid, true);
        setNotice('');
      },
      idle: () => {
        mark(setBusy, eid, false);
        if (uninstall) mark(setRemoving, eid, false);
      },
    });

  // Enabling, disabling and the home take effect at the next start.
  const write = async (next) => {
    await bridge.writeShellConfig(next);
    if (!alive.current) return;
    setConfig(next);
    setNotice(t('extensions.installed.restartToApply'));
  };

  const restart = () => run(() => bridge.restartApp(), { keepError: true });
  const restartButton = () =>
    typeof bridge.restartApp === 'function' ? (
      <Button kind="primary" testID="installed-restart" label={t('extensions.installed.restartNow')} onPress={restart} />
    ) : null;
  const installedEids = new Set(extensions.map((d) => d.eid));
  const newInstalls = pending.installs.filter((eid) => !installedEids.has(eid));

  const uninstall = (eid) =>
    change(
      eid,
      async () => {
        await bridge.uninstallExtension(eid);
        const next = withoutExtension(config, eid);
        if (next) await bridge.writeShellConfig(next);
        if (!alive.current) return;
        setNotice(t('extensions.installed.removeDeferred', { eid }));
        await read();
      },
      { uninstall: true },
    );

  // Forgetting a pin lets the next signed package of the eid pin a new key (key rotation).
  const forget = (eid) =>
    change(eid, async () => {
      await bridge.forgetPublisherKey(eid);
      if (!alive.current) return;
      setNotice(t('extensions.trust.forgetDone', { eid }));
      await readTrust();
    });

  const nameOf = (d) => localizedName(d.name, language) || d.eid;
  const homeSummary = config.home ? extensions.find((d) => d.eid === config.home) : null;
  const homeLabel = !config.home
    ? t('extensions.installed.homeNone')
    : homeSummary
      ? nameOf(homeSummary)
      : config.home;

  const locked = configError !== '';
  return (
    <>
      <Notice>{notice}</Notice>
      <ErrorText>{error}</ErrorText>
      {locked ? (
        <View testID="config-broken" style={{ gap: spacing[2] }}>
          <ErrorText testID="config-error">{t('extensions.installed.configBroken', { error: configError })}</ErrorText>
          <View style={{ flexDirection: 'row' }}>
            <Button kind="danger" testID="config-reset" label={t('extensions.installed.reset')} onPress={resetConfig} />
          </View>
        </View>
      ) : null}
      {extensions.length === 0 ? (
        <Notice testID="installed-empty">{t('extensions.installed.empty')}</Notice>
      ) : (
        <Text testID="installed-summary" style={[type.body, { color: color('fg-item-title') }]}>
          {t('extensions.installed.summary', { count: extensions.length, home: homeLabel })}
        </Text>
      )}
      {newInstalls.map((eid) => (
        <Row key={`pending-${eid}`} testID={`pending-${eid}`} title={eid} meta={t('extensions.installed.queuedInstall')}>
          <Badge label={t('extensions.installed.queuedInstallBadge')} testID="installed-queued-install" />
          {restartButton()}
        </Row>
      ))}
      {extensions.map((d) => {
        const enabled = isEnabled(config, d.eid);
        const isHome = config.home === d.eid;
        const queuedRemoval = pending.uninstalls.includes(d.eid);
        const queuedInstall = pending.installs.includes(d.eid);
        const rowBusy = busy.has(d.eid) || locked;
        const problem = loadErrors[d.eid];
        const known = trust && trust.installed && typeof trust.installed[d.eid] === 'string';
        const [signedKey, signedValues] = publisherText(known ? trust.installed[d.eid] : '');
        const pinned = trust && trust.pins && typeof trust.pins[d.eid] === 'string';
        return (
          <Row
            key={d.eid}
            testID={`installed-${d.eid}`}
            title={nameOf(d)}
            meta={`${d.eid} · ${d.version}`}
            problem={problem ? t('extensions.installed.loadFailed', { error: problem }) : ''}
          >
            {problem ? <Badge label={t('extensions.installed.failedBadge')} testID="installed-failed" /> : null}
            {d.development === true ? (
              <Badge label={t('extensions.installed.development')} testID="installed-development" />
            ) : null}
            {known ? <Badge label={t(signedKey, signedValues)} testID="installed-publisher" /> : null}
            {pinned && typeof bridge.forgetPublisherKey === 'function' ? (
              <Button
                kind="danger"
                testID="installed-forget-key"
                disabled={rowBusy}
                label={t('extensions.trust.forget')}
                onPress={() => forget(d.eid)}
              />
            ) : null}
            {queuedRemoval ? <Badge label={t('extensions.installed.queuedRemoval')} testID="installed-queued-removal" /> : null}
            {queuedInstall ? <Badge label={t('extensions.installed.queuedUpdate')} testID="installed-queued-install" /> : null}
            {queuedRemoval || queuedInstall ? restartButton() : null}
            <Switch
              testID="installed-enabled"
              value={enabled}
              disabled={rowBusy || queuedRemoval}
              tooltip={enabled ? t('extensions.installed.enabledTitle') : t('extensions.installed.disabledTitle')}
              onValueChange={() => change(d.eid, () => write(toggleEnabled(config, d.eid)))}
            />
            {isHome ? (
              <Badge label={t('extensions.installed.isHome')} testID="installed-home" />
            ) : (
              <Button
                testID="installed-set-home"
                disabled={rowBusy || queuedRemoval}
                label={t('extensions.installed.setHome')}
                onPress={() => change(d.eid, () => write(setHome(config, d.eid)))}
              />
            )}
            <Button
              kind="danger"
              testID="installed-remove"
              disabled={rowBusy || queuedRemoval}
              label={removing.has(d.eid) ? t('extensions.installed.removing') : t('extensions.installed.remove')}
              onPress={() => uninstall(d.eid)}
            />
          </Row>
        );
      })}
    </>
  );
}
