import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { Text, View } from 'react-native-web';
import { useBridge } from '../bridge/BridgeContext.jsx';
import { localizedName } from '../i18n/languages.js';
import { errorText } from '../text.js';
import { color, spacing, type } from '../theme/tokens.js';
import {
  Badge,
  Button,
  ErrorText,
  Field,
  Notice,
  PanelFrame,
  Row,
  SectionLabel,
  Switch,
  useShellTexts,
} from './common.jsx';
import {
  EMPTY_CONFIG,
  FALLBACK_CONFIG,
  formatBytes,
  progressShare,
  installNotice,
  installedKey,
  installedSet,
  isEnabled,
  pageCount,
  pageOf,
  sameHit,
  setHome,
  toggleEnabled,
  withoutExtension,
} from './logic.js';

// Keeps late answers from touching a tab that was closed.
function useAlive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

// The running download of the hit being installed: a bar (a moving stripe while the
// length is unknown) and the bytes received.
function DownloadProgress({ progress }) {
  const t = useShellTexts();
  const share = progressShare(progress);
  const received = formatBytes(progress ? progress.received : 0);
  const label =
    share === null
      ? t('extensions.market.progressUnknown', { received })
      : t('extensions.market.progress', { received, total: formatBytes(progress.total) });
  return (
    <View testID="hit-progress" style={{ minWidth: 160, gap: spacing[1] }}>
      <View
        accessibilityRole="progressbar"
        aria-valuenow={share === null ? undefined : Math.round(share * 100)}
        style={{ height: 6, borderRadius: 3, backgroundColor: color('border-strong'), overflow: 'hidden' }}
      >
        <View
          testID="hit-progress-fill"
          style={{
            height: 6,
            width: `${share === null ? 30 : Math.round(share * 100)}%`,
            backgroundColor: color('accent-primary'),
          }}
        />
      </View>
      <Text testID="hit-progress-text" style={[type.small, { color: color('fg-muted') }]}>
        {label}
      </Text>
    </View>
  );
}

function Unavailable() {
  const t = useShellTexts();
  return <Notice testID="extensions-unavailable">{t('extensions.unavailable')}</Notice>;
}

// A text field (`field`: the properties of a Field) with the button that submits it in
// one line, then any further controls. While `busy` the button is disabled and says
// `busyLabel`.
function SubmitField({ buttonTestID, label, busyLabel, busy, children, ...field }) {
  return (
    <View style={{ flexDirection: 'row', gap: spacing[2] }}>
      <Field {...field} />
      <Button
        kind="primary"
        testID={buttonTestID}
        disabled={busy}
        label={busy ? busyLabel : label}
        onPress={field.onSubmit}
      />
      {children}
    </View>
  );
}

function SourcesTab({ language }) {
  const t = useShellTexts();
  const bridge = useBridge();
  const alive = useAlive();
  const [sources, setSources] = useState([]);
  const [url, setUrl] = useState('');
  const [adding, setAdding] = useState(false);
  const [refreshing, setRefreshing] = useState(null);
  const [error, setError] = useState('');

  const list = useCallback(async () => {
    try {
      const answer = await bridge.listSources();
      if (alive.current) setSources(Array.isArray(answer) ? answer : []);
    } catch (e) {
      if (alive.current) setError(t('extensions.sources.error', { error: errorText(e) }));
    }
  }, [bridge, alive, t]);

  useEffect(() => {
    list();
  }, [list]);

  const act = async (work, setBusy, busyValue) => {
    setBusy(busyValue);
    setError('');
    try {
      await work();
    } catch (e) {
      if (alive.current) setError(t('extensions.sources.error', { error: errorText(e) }));
    } finally {
      if (alive.current) setBusy(busyValue === true ? false : null);
    }
    if (alive.current) await list();
  };

  const add = () => {
    const trimmed = url.trim();
    if (trimmed === '' || adding) return;
    act(async () => {
      await bridge.addSource(trimmed);
      if (alive.current) setUrl('');
    }, setAdding, true);
  };

  return (
    <>
      <SectionLabel>{t('extensions.sources.listTitle')}</SectionLabel>
      {sources.length === 0 ? <Notice testID="sources-empty">{t('extensions.sources.empty')}</Notice> : null}
      {sources.map((s) => (
        <Row key={s.rid} testID={`source-${s.rid}`} title={localizedName(s.name, language) || s.rid} meta={s.rid}>
          <Button
            kind="primary"
            testID={`source-refresh-${s.rid}`}
            disabled={refreshing !== null}
            label={refreshing === s.rid ? t('extensions.sources.refreshing') : t('extensions.sources.refresh')}
            onPress={() => act(() => bridge.refreshSource(s.rid), setRefreshing, s.rid)}
          />
          <Button
            kind="danger"
            testID={`source-remove-${s.rid}`}
            label={t('extensions.sources.remove')}
            onPress={() => act(() => bridge.removeSource(s.rid), () => {}, null)}
          />
        </Row>
      ))}
      <SectionLabel style={{ marginTop: spacing[4] }}>{t('extensions.sources.addTitle')}</SectionLabel>
      <SubmitField
        testID="source-url"
        value={url}
        onChangeText={setUrl}
        onSubmit={add}
        placeholder={t('extensions.sources.urlPlaceholder')}
        buttonTestID="source-add"
        busy={adding}
        label={t('extensions.sources.add')}
        busyLabel={t('extensions.sources.adding')}
      />
      <ErrorText>{error}</ErrorText>
    </>
  );
}

// A market search outlives its tab: closing the panel while a search runs lets it finish,
// and the tab opened again shows its busy label, then its rows. One search state per bridge.
const searchStates = new WeakMap();
function searchState(bridge) {
  let store = searchStates.get(bridge);
  if (!store) {
    const listeners = new Set();
    store = {
      value: { query: '', results: [], page: 0, searching: false, searched: false },
      set(patch) {
        const next = typeof patch === 'function' ? patch(store.value) : patch;
        store.value = { ...store.value, ...next };
        for (const l of listeners) l();
      },
      subscribe(l) {
        listeners.add(l);
        return () => listeners.delete(l);
      },
    };
    searchStates.set(bridge, store);
  }
  return store;
}

function MarketTab({ language, hotLoad }) {
  const t = useShellTexts();
  const bridge = useBridge();
  const alive = useAlive();
  const fileInput = useRef(null);
  const [installed, setInstalled] = useState(() => new Set());
  const searchStore = searchState(bridge);
  const { query, results, page, searching, searched } = useSyncExternalStore(
    searchStore.subscribe,
    () => searchStore.value,
  );
  const setQuery = (value) => searchStore.set({ query: value });
  const setPage = (update) => searchStore.set((s) => ({ page: update(s.page) }));
  const [installing, setInstalling] = useState(null);
  const [installingLocal, setInstallingLocal] = useState(false);
  const [progress, setProgress] = useState(null);
  const [cancelling, setCancelling] = useState(false);
  const [notice, setNotice] = useState('');
  const [error, setError] = useState('');

  // Package downloads report their progress; only one install runs at a time.
  useEffect(() => {
    if (typeof bridge.onDownloadProgress !== 'function') return undefined;
    return bridge.onDownloadProgress((p) => {
      if (alive.current && p && typeof p.received === 'number') setProgress(p);
    });
  }, [bridge, alive]);

  const readInstalled = useCallback(async () => {
    let set = new Set();
    try {
      set = installedSet(await bridge.listExtensions());
    } catch {
      // an unreadable list shows every hit as installable
    }
    if (alive.current) setInstalled(set);
  }, [bridge, alive]);

  useEffect(() => {
    readInstalled();
  }, [readInstalled]);

  // Nothing is asked of the sources until the user searches.
  const search = async () => {
    if (searchStore.value.searching) return;
    searchStore.set({ searched: true, searching: true });
    setError('');
    try {
      const answer = await bridge.searchMarket(query.trim(), language);
      searchStore.set({ results: Array.isArray(answer) ? answer : [] });
    } catch (e) {
      searchStore.set({ results: [] });
      if (alive.current) setError(t('extensions.market.error', { error: errorText(e) }));
    } finally {
      searchStore.set({ page: 0, searching: false });
    }
  };

  // Both installs answer {eid, version, deferred}; only a finished install
  // can be hot-loaded into the running page.
  const finishInstall = async (answer) => {
    const hot = answer.deferred === true || !hotLoad ? null : await hotLoad(answer.eid);
    if (!alive.current) return;
    setNotice(t(installNotice(answer, hot), { eid: answer.eid, version: answer.version }));
    await readInstalled();
  };

  const install = async (hit) => {
    setInstalling(hit);
    setProgress(null);
    setCancelling(false);
    setError('');
    setNotice('');
    try {
      await finishInstall(await bridge.installExtension(hit));
    } catch (e) {
      if (alive.current) setError(t('extensions.market.error', { error: errorText(e) }));
    } finally {
      if (alive.current) {
        setInstalling(null);
        setProgress(null);
        setCancelling(false);
      }
    }
  };

  const cancelInstall = async () => {
    setCancelling(true);
    try {
      await bridge.cancelDownload(progress ? progress.url : undefined);
    } catch (e) {
      if (alive.current) setError(t('extensions.market.error', { error: errorText(e) }));
    }
  };

  const installLocal = async (event) => {
    const input = event.target;
    const file = input.files && input.files[0];
    if (!file) return;
    setInstallingLocal(true);
    setError('');
    setNotice('');
    try {
      const bytes = new Uint8Array(await file.arrayBuffer());
      await finishInstall(await bridge.installLocalOpk(bytes));
    } catch (e) {
      if (alive.current) setError(t('extensions.market.error', { error: errorText(e) }));
    } finally {
      // Reset, so that choosing the same file again is a change.
      input.value = '';
      if (alive.current) setInstallingLocal(false);
    }
  };

  const total = pageCount(results.length);
  return (
    <>
      <SubmitField
        testID="market-query"
        value={query}
        onChangeText={setQuery}
        onSubmit={search}
        placeholder={t('extensions.market.searchPlaceholder')}
        buttonTestID="market-search"
        busy={searching}
        label={t('extensions.market.search')}
        busyLabel={t('extensions.market.searching')}
      >
        <Button
          kind="plain"
          testID="market-install-local"
          disabled={installingLocal}
          label={installingLocal ? t('extensions.market.installingLocal') : t('extensions.market.installLocal')}
          onPress={() => fileInput.current && fileInput.current.click()}
        />
        <input
          ref={fileInput}
          data-testid="market-file"
          type="file"
          accept=".opk,application/octet-stream"
          style={{ display: 'none' }}
          onChange={installLocal}
        />
      </SubmitField>
      <Notice>{notice}</Notice>
      <ErrorText>{error}</ErrorText>
      {!searched ? <Notice testID="market-hint">{t('extensions.market.hint')}</Notice> : null}
      {searched && results.length === 0 ? (
        <Notice testID="market-empty">{t('extensions.market.noResults')}</Notice>
      ) : null}
      {pageOf(results, page).map((hit) => {
        const key = `${hit.url}|${hit.eid}|${hit.version}|${hit.target}`;
        const isInstalled = installed.has(installedKey(hit.eid, hit.version));
        return (
          <Row
            key={key}
            testID={`hit-${hit.eid}-${hit.version}`}
            title={hit.name}
            meta={[hit.eid, hit.version, hit.target].join(' · ')}
          >
            {sameHit(installing, hit) ? <DownloadProgress progress={progress} /> : null}
            {sameHit(installing, hit) && typeof bridge.cancelDownload === 'function' ? (
              <Button
                kind="plain"
                testID="hit-cancel"
                disabled={cancelling}
                label={cancelling ? t('extensions.market.cancelling') : t('extensions.market.cancel')}
                onPress={cancelInstall}
              />
            ) : null}
            {isInstalled ? (
              <Badge label={t('extensions.market.installed')} testID="hit-installed" />
            ) : (
              <Button
                kind="primary"
                testID="hit-install"
                disabled={installing !== null}
                label={sameHit(installing, hit) ? t('extensions.market.installing') : t('extensions.market.install')}
                onPress={() => install(hit)}
              />
            )}
          </Row>
        );
      })}
      {results.length > 10 ? (
        <View style={{ flexDirection: 'row', alignItems: 'center', gap: spacing[3] }}>
          <Button
            testID="market-prev"
            label={t('extensions.market.prev')}
            disabled={page === 0}
            onPress={() => setPage((p) => Math.max(0, p - 1))}
          />
          <Text testID="market-page" style={[type.body, { color: color('fg-muted') }]}>
            {t('extensions.market.page', { page: page + 1, total })}
          </Text>
          <Button
            testID="market-next"
            label={t('extensions.market.next')}
            disabled={page >= total - 1}
            onPress={() => setPage((p) => Math.min(total - 1, p + 1))}
          />
        </View>
      ) : null}
    </>
  );
}

function InstalledTab({ language, loadErrors = {} }) {
  const t = useShellTexts();
  const bridge = useBridge();
  const alive = useAlive();
  const [extensions, setExtensions] = useState([]);
  const [config, setConfig] = useState(FALLBACK_CONFIG);
  const [busy, setBusy] = useState(() => new Set());
  const [removing, setRemoving] = useState(() => new Set());
  const [notice, setNotice] = useState('');
  const [error, setError] = useState('');
  // The configuration's load error: while set, nothing here writes it.
  const [configError, setConfigError] = useState('');
  const [pending, setPending] = useState({ installs: [], uninstalls: [] });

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
    setError('');
    try {
      await bridge.writeShellConfig(EMPTY_CONFIG);
      if (alive.current) setNotice(t('extensions.installed.resetDone'));
    } catch (e) {
      if (alive.current) setError(t('extensions.installed.error', { error: errorText(e) }));
    }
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
  const change = async (eid, work, { uninstall = false } = {}) => {
    mark(setBusy, eid, true);
    if (uninstall) mark(setRemoving, eid, true);
    setError('');
    setNotice('');
    try {
      await work();
    } catch (e) {
      if (alive.current) setError(t('extensions.installed.error', { error: errorText(e) }));
    } finally {
      if (alive.current) {
        mark(setBusy, eid, false);
        if (uninstall) mark(setRemoving, eid, false);
      }
    }
  };

  // Enabling, disabling and the home take effect at the next start.
  const write = async (next) => {
    await bridge.writeShellConfig(next);
    if (!alive.current) return;
    setConfig(next);
    setNotice(t('extensions.installed.restartToApply'));
  };

  const restart = () =>
    bridge.restartApp().catch((e) => {
      if (alive.current) setError(t('extensions.installed.error', { error: errorText(e) }));
    });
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

const TABS = ['sources', 'market', 'installed'];

export function ExtensionsPanel({ language, hotLoad, loadErrors, onClose }) {
  const t = useShellTexts();
  const bridge = useBridge();
  const [tab, setTab] = useState('sources');
  const nav = TABS.map((key) => ({ key, label: t(`extensions.tabs.${key}`) }));
  let body;
  if (tab === 'sources') {
    body = typeof bridge.listSources === 'function' ? <SourcesTab language={language} /> : <Unavailable />;
  } else if (tab === 'market') {
    body =
      typeof bridge.searchMarket === 'function' ? <MarketTab language={language} hotLoad={hotLoad} /> : <Unavailable />;
  } else {
    body = <InstalledTab language={language} loadErrors={loadErrors} />;
  }
  return (
    <PanelFrame
      testID="extensions-panel"
      title={t('extensions.title')}
      nav={nav}
      selected={tab}
      onSelect={setTab}
      closeLabel={t('extensions.close')}
      onClose={onClose}
    >
      {body}
    </PanelFrame>
  );
}
