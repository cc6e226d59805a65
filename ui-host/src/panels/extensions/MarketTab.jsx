import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { Text, View } from 'react-native-web';
import { useBridge } from '../../bridge/BridgeContext.jsx';
import { errorText } from '../../text.js';
import { color, spacing, type } from '../../theme/tokens.js';
import { Badge, Button, ConfirmDialog, ErrorText, Notice, Row, useShellTexts } from '../common.jsx';
import {
  confirmationRequest,
  formatBytes,
  installNotice,
  installedKey,
  installedSet,
  pageCount,
  pageOf,
  progressShare,
  publisherText,
  sameHit,
} from '../logic.js';
import { useCommand, useQuestion, useTrust } from './hooks.js';
import { SubmitField } from './parts.jsx';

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

function QuestionDialog({ question, onAnswer }) {
  const t = useShellTexts();
  if (!question) return null;
  const { request } = question;
  return (
    <ConfirmDialog
      testID={`confirm-${request.kind}`}
      title={t(request.title)}
      message={t(request.message, request.params)}
      detail={request.detail}
      acceptLabel={t(request.accept)}
      cancelLabel={t('extensions.trust.cancel')}
      onAccept={() => onAnswer(true)}
      onCancel={() => onAnswer(false)}
    />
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

// The market: search the sources, install a hit or a local package, with the
// questions an install may ask.
export function MarketTab({ language, hotLoad }) {
  const t = useShellTexts();
  const bridge = useBridge();
  const { alive, error, setError, run } = useCommand((text) => t('extensions.market.error', { error: text }));
  const fileInput = useRef(null);
  const [installed, setInstalled] = useState(() => new Set());
  // Eids whose downloaded package waits for the next start: nothing more to install.
  const [queued, setQueued] = useState(() => new Set());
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
  const [trust, readTrust] = useTrust(bridge, alive);
  const [question, ask, answerQuestion] = useQuestion();

  // Package downloads report their progress; only one install runs at a time.
  useEffect(() => {
    if (typeof bridge.onDownloadProgress !== 'function') return undefined;
    return bridge.onDownloadProgress((p) => {
      if (alive.current && p && typeof p.received === 'number') setProgress(p);
    });
  }, [bridge, alive]);

  const readInstalled = useCallback(async () => {
    let set = new Set();
    let waiting = new Set();
    try {
      set = installedSet(await bridge.listExtensions());
    } catch {
      // an unreadable list shows every hit as installable
    }
    if (typeof bridge.listPending === 'function') {
      try {
        waiting = new Set((await bridge.listPending()).installs);
      } catch {
        // shown as nothing queued
      }
    }
    if (!alive.current) return;
    setInstalled(set);
    setQueued(waiting);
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

  // Both installs answer {eid, version, deferred, publisher, warning, confirm}; only a
  // finished install can be hot-loaded into the running page. The notice says whether
  // the package is signed, and by which key.
  const finishInstall = async (answer) => {
    const hot = answer.deferred === true || !hotLoad ? null : await hotLoad(answer.eid);
    if (!alive.current) return;
    const lines = [t(installNotice(answer, hot), { eid: answer.eid, version: answer.version })];
    // An answer without the field (a bridge that knows nothing of signing) claims nothing.
    if (typeof answer.publisher === 'string') {
      const [signedKey, signedValues] = publisherText(answer.publisher);
      // An unsigned package with a warning says both in one sentence.
      lines.push(answer.publisher === '' && answer.warning ? t('extensions.trust.unsignedWarning') : t(signedKey, signedValues));
    }
    setNotice(lines.join(' '));
    await readInstalled();
    await readTrust();
  };

  // Runs an install; an answer that waits for the user (a new publisher key, an older
  // package) opens a dialog, and the install is asked again with what the user accepted.
  // Declining queues nothing.
  const runInstall = async (call) => {
    let answer = await call({});
    for (let round = 0; answer && answer.confirm && round < 3; round += 1) {
      const request = confirmationRequest(answer);
      if (!request) throw new Error(String(answer.confirm.message || 'the install asks for an unknown confirmation'));
      const accepted = await ask(request);
      if (!alive.current) return;
      if (!accepted) {
        setNotice(t('extensions.trust.declined'));
        return;
      }
      answer = await call(request.confirmation);
    }
    if (answer && answer.confirm) throw new Error(String(answer.confirm.message || 'not confirmed'));
    await finishInstall(answer);
  };

  const install = (hit) =>
    run(() => runInstall((confirmation) => bridge.installExtension(hit, confirmation)), {
      busy: () => {
        setInstalling(hit);
        setProgress(null);
        setCancelling(false);
        setNotice('');
      },
      idle: () => {
        setInstalling(null);
        setProgress(null);
        setCancelling(false);
      },
    });

  // Asking to cancel leaves an error already shown in place.
  const cancelInstall = () =>
    run(() => bridge.cancelDownload(progress ? progress.url : undefined), {
      busy: () => setCancelling(true),
      keepError: true,
    });

  const installLocal = async (event) => {
    const input = event.target;
    const file = input.files && input.files[0];
    if (!file) return;
    await run(
      async () => {
        const bytes = new Uint8Array(await file.arrayBuffer());
        await runInstall((confirmation) => bridge.installLocalOpk(bytes, confirmation));
      },
      {
        busy: () => {
          setInstallingLocal(true);
          setNotice('');
        },
        idle: () => setInstallingLocal(false),
        // The program only saw the bytes: the user knows the file by its name.
        failure: (e) => `${file.name}: ${errorText(e)}`,
      },
    );
    // Reset, so that choosing the same file again is a change.
    input.value = '';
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
      <QuestionDialog question={question} onAnswer={answerQuestion} />
      {!searched ? <Notice testID="market-hint">{t('extensions.market.hint')}</Notice> : null}
      {searched && results.length === 0 ? (
        <Notice testID="market-empty">{t('extensions.market.noResults')}</Notice>
      ) : null}
      {pageOf(results, page).map((hit) => {
        const key = `${hit.url}|${hit.eid}|${hit.version}|${hit.target}`;
        const isInstalled = installed.has(installedKey(hit.eid, hit.version));
        // Only a key already pinned for the eid is named: nothing is known of a package
        // before it is downloaded.
        const pinned = trust && trust.pins && typeof trust.pins[hit.eid] === 'string' ? trust.pins[hit.eid] : '';
        return (
          <Row
            key={key}
            testID={`hit-${hit.eid}-${hit.version}`}
            title={hit.name}
            meta={[hit.eid, hit.version, hit.target].join(' · ')}
          >
            {pinned ? <Badge label={t('extensions.trust.publisher', { fp: pinned })} testID="hit-publisher" /> : null}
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
            ) : queued.has(hit.eid) && !sameHit(installing, hit) ? (
              <Badge label={t('extensions.installed.queuedInstallBadge')} testID="hit-queued" />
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
