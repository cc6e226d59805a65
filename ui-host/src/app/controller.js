import { pageBusClient } from '../runtime/bus.js';
import { CommandHubClient } from '../runtime/commands.js';
import { ExtensionHost, ExtensionRuntime } from '../runtime/host.js';
import { importBundleText, loadExtensions, ownerOfError } from '../runtime/loader.js';
import { RELOADED_SUBJECT, RELOAD_COMMAND, isReloadKey, reloadModules, trackedContextFor } from '../runtime/reload.js';
import { LEVELS, ScopedLogger, createHostSink, normalizeLevel } from '../runtime/logger.js';
import {
  DEFAULT,
  SYSTEM,
  applyDirection,
  offeredLanguages,
  resolveSelection,
  systemLanguage,
} from '../i18n/languages.js';
import { loadLanguage } from '../i18n/setup.js';
import {
  THEME_SELECTIONS,
  WINDOW_BACKGROUND,
  applyTheme,
  clampFontBase,
  isValidFontBase,
  nextThemeSelection,
  resolveTheme,
  startFontBase,
  systemScheme,
} from '../theme/tokens.js';
import { errorText, quote } from '../text.js';
import { isEnabled, toggleEnabled } from '../panels/logic.js';

export const FONT_BASE_STORAGE_KEY = 'quarn.fontBase';
export const SKIN_CHANGED = 'App.Skin.Changed';
export const LANGUAGE_CHANGED = 'App.Language.Changed';
export const CLOSE_ACTIONS = ['exit', 'tray'];
export const PANELS = ['extensions', 'settings', 'logs'];

// A start step's apply answers END to end the sequence there.
const END = Symbol('end of the start sequence');
// How a start step's failure is logged, and whether the sequence ends with it.
const goesOn = (text) => ({ level: 'warn', text, ends: false });
const ends = (text) => ({ level: 'error', text, ends: true });

const FAILED = Object.freeze({ loaded: false, restartRequired: true, reason: 'failed' });

// Stored "languages" setting entries that can be offered.
export function userLanguageEntries(value) {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (e) => e && typeof e === 'object' && typeof e.name === 'string' && typeof e.code === 'string',
  );
}

// Owns the host UI's state and its start sequence; the App view renders it.
// State changes are published to subscribers as a new state object.
export class ShellController {
  // `sharedLibraries`: settles once the shared library namespace is published (the
  // page publishes it after its first paint); "shell ready" waits for it.
  constructor({ bridge, i18n, win = globalThis, doc = globalThis.document, bus, commands, importBundle, sharedLibraries }) {
    this.importBundle = importBundle ?? importBundleText;
    this.sharedLibraries = sharedLibraries ?? Promise.resolve();
    this.bridge = bridge;
    this.i18n = i18n;
    this.win = win;
    this.doc = doc;
    this.cancelled = false;
    this.listeners = new Set();
    this.minLevel = 'info';
    this.homeEid = null;
    this.holdViews = false;
    this.runtime = null;
    this.loadResults = [];
    this.state = {
      themeSelection: SYSTEM,
      theme: resolveTheme(SYSTEM, systemScheme(win)),
      minLevel: 'info',
      panel: null,
      languageSelection: SYSTEM,
      language: i18n.language,
      offered: offeredLanguages([], []),
      showLogButton: false,
      fontBase: startFontBase(win),
      closeAction: 'exit',
      home: { menubar: null, toolbar: null, homePage: null },
      settingsPages: [],
      maximized: false,
      // eid → why it did not load or a hook failed, for the Installed tab.
      loadErrors: {},
      // Whether a tray host shows the tray icon (null: not known yet).
      trayHost: null,
      started: false,
      // Started with --safe-mode: no extension module is imported.
      safeMode: false,
      // The last run's crash as the program attributed it (start_report), until
      // the user answers it.
      crashNotice: null,
      // Test build: the outcome of the last re-import of page modules, until dismissed.
      devReload: null,
    };

    this.bus = bus ?? pageBusClient();
    this.commands = commands ?? new CommandHubClient();
    this.logger = new ScopedLogger(
      'app',
      createHostSink({
        minLevel: () => this.minLevel,
        writeLog: (level, scope, message) => bridge.writeLog(level, scope, message),
      }),
    );
    this.host = new ExtensionHost({
      bus: this.bus,
      commands: this.commands,
      logger: this.logger,
      resolveCapability: (capId) => bridge.getCapability(capId),
      onDeclaration: (owner, kind) => {
        // While the hooks run, the views are refreshed once at the end
        // instead of once per declaration.
        if (this.holdViews) return;
        if (owner === this.homeEid && kind !== 'settingsPage') this.refreshHome();
        if (kind === 'settingsPage') this.rebuildSettingsPages();
      },
    });
    this.hotLoad = (eid) => this.hotLoadExtension(eid);

    this.subscribe = this.subscribe.bind(this);
    this.getState = this.getState.bind(this);
  }

  subscribe(listener) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  getState() {
    return this.state;
  }

  update(patch) {
    if (this.cancelled) return;
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  systemLanguage() {
    return systemLanguage(this.win.navigator);
  }

  offeredCodes() {
    return this.state.offered.map((l) => l.code);
  }

  storeLocalFontBase(value) {
    try {
      this.win.localStorage.setItem(FONT_BASE_STORAGE_KEY, String(value));
    } catch {
      // local storage may be unavailable; settings.json stays authoritative
    }
  }

  // Starts following the window state and the system colour scheme, then runs
  // the start sequence.
  start() {
    this.watchUnhandled();
    this.watchTrayHost();
    this.watchWindow();
    this.watchSystemScheme();
    // Links of a second start arrive while the page runs; the host UI has no
    // view for them and only records them.
    this.unwatchLinks = this.bridge.onUriEvent((link) => this.logger.debug('deep link:', link));
    // However the sequence ends, the views may now tell "nothing there" from "not yet".
    return this.runStartSequence().finally(() => this.update({ started: true }));
  }

  dispose() {
    this.cancelled = true;
    this.hotLoad = null;
    if (this.unwatchWindow) this.unwatchWindow();
    if (this.unwatchScheme) this.unwatchScheme();
    if (this.unwatchLinks) this.unwatchLinks();
    if (this.unwatchUnhandled) this.unwatchUnhandled();
    if (this.unwatchTrayHost) this.unwatchTrayHost();
    if (this.unwatchReload) this.unwatchReload();
    this.commands.dispose();
    this.listeners.clear();
  }

  // Errors nobody caught and promises nobody awaited, logged under the eid of the
  // extension module that raised them (else under "app").
  watchUnhandled() {
    const win = this.win;
    if (!win || typeof win.addEventListener !== 'function') return;
    const onError = (event) =>
      this.reportUnhandled('unhandled error', event.error ?? event.message, event.filename);
    const onRejection = (event) => this.reportUnhandled('unhandled rejection', event.reason);
    win.addEventListener('error', onError);
    win.addEventListener('unhandledrejection', onRejection);
    this.unwatchUnhandled = () => {
      win.removeEventListener('error', onError);
      win.removeEventListener('unhandledrejection', onRejection);
    };
  }

  reportUnhandled(kind, reason, filename) {
    const eid = ownerOfError(reason, filename);
    (eid ? this.logger.scope(eid) : this.logger).error(`${kind}:`, reason);
  }

  // A load or hook failure of `eid`: kept for its Installed row (the first one
  // of each extension, which is the cause of those after it).
  noteFailure(eid, text) {
    if (this.state.loadErrors[eid]) return;
    this.update({ loadErrors: { ...this.state.loadErrors, [eid]: text } });
  }

  watchTrayHost() {
    if (typeof this.bridge.trayHostPresent !== 'function') return;
    this.bridge.trayHostPresent().then(
      (present) => this.update({ trayHost: present }),
      () => {},
    );
    this.unwatchTrayHost = this.bridge.onTrayHostChanged((present) => this.update({ trayHost: present }));
  }

  watchWindow() {
    const read = () =>
      this.bridge.isWindowMaximized().then(
        (maximized) => this.update({ maximized }),
        () => {},
      );
    read();
    this.unwatchWindow = this.bridge.onWindowResized(read);
  }

  watchSystemScheme() {
    let query;
    try {
      query = this.win.matchMedia('(prefers-color-scheme: light)');
    } catch {
      return;
    }
    if (!query || typeof query.addEventListener !== 'function') return;
    const onChange = () => {
      if (this.state.themeSelection !== SYSTEM) return;
      const theme = systemScheme(this.win);
      this.applyThemeState(SYSTEM, theme);
      this.bus.publish(SKIN_CHANGED, { theme });
    };
    query.addEventListener('change', onChange);
    this.unwatchScheme = () => query.removeEventListener('change', onChange);
  }

  // Every change of the resolved theme also gives the window the matching
  // background, so a resize or a slow repaint never shows the other palette.
  applyThemeState(selection, theme) {
    applyTheme(this.doc, theme);
    this.bridge.window
      .setBackgroundColor(WINDOW_BACKGROUND[theme])
      .catch((error) => this.bridge.writeLog('error', 'app', `setBackgroundColor: ${errorText(error)}`));
    this.update({ themeSelection: selection, theme });
  }

  // Runs the start steps in order. A step reads (awaits the program), then applies what
  // it read; a step's apply answers END to end the sequence there (safe mode), and a
  // failure is logged and ends it or not as the step says. Whether the controller was
  // disposed meanwhile is checked in this one place, after every read: nothing is applied
  // or logged once it was.
  async runStartSequence() {
    this.logger.info('shell UI bootstrapping');
    try {
      for (const step of this.startSteps({ userLanguages: [], selection: SYSTEM })) {
        let outcome;
        try {
          outcome = { value: step.read ? await step.read() : undefined };
        } catch (error) {
          outcome = { error };
        }
        if (this.cancelled) return;
        if (!('error' in outcome)) {
          try {
            if (step.apply && step.apply(outcome.value) === END) return;
            continue;
          } catch (error) {
            outcome = { error };
          }
        }
        const { level, text, ends } = step.failure;
        this.logger[level](text, outcome.error);
        if (ends) return;
      }
    } finally {
      this.holdViews = false;
    }
  }

  // The start sequence, in order; `run` carries what a step hands to later ones (the
  // host info, the shell configuration, the language selection, the extensions).
  startSteps(run) {
    const { bridge, logger, host } = this;
    const setting = (key, label, use) => ({
      name: `setting ${key}`,
      read: () => bridge.getSetting(key),
      apply: use,
      failure: goesOn(`read ${label} failed:`),
    });
    const phase = (name) => ({
      name,
      read: () => run.runtime[`${name}All`](),
      failure: ends('extension load failed:'),
    });
    return [
      {
        name: 'host info',
        read: () => bridge.getHostInfo(),
        apply: (info) => {
          run.info = info;
          logger.info(`host ${info.name} v${info.version} (${info.runtime}/${info.runtimeVersion})`);
        },
        failure: ends('getHostInfo failed:'),
      },
      setting('theme', 'theme', (stored) => {
        const selection = THEME_SELECTIONS.includes(stored) ? stored : SYSTEM;
        this.applyThemeState(selection, resolveTheme(selection, systemScheme(this.win)));
      }),
      setting('showLogButton', 'showLogButton', (v) => this.update({ showLogButton: v === true })),
      setting('fontBase', 'fontBase', (v) => {
        if (!isValidFontBase(v)) return;
        this.update({ fontBase: v });
        this.storeLocalFontBase(v);
      }),
      setting('closeAction', 'closeAction', (v) => {
        if (CLOSE_ACTIONS.includes(v)) this.update({ closeAction: v });
      }),
      {
        name: 'host properties',
        apply: () => {
          host.setProperty('App.Skin.Theme', this.state.theme);
          host.setProperty('App.User.Id', bridge.getUserId());
          if (run.info.quarnRoot) host.setProperty('QUARN_ROOT', run.info.quarnRoot);
        },
        failure: ends('host properties failed:'),
      },
      {
        name: 'shell configuration',
        read: () => bridge.readShellConfig(),
        apply: (config) => {
          run.config = config;
          this.minLevel = normalizeLevel(config.log_level);
          this.update({ minLevel: this.minLevel });
          logger.info(`log level = ${this.minLevel}`);
        },
        failure: ends('read_shell_config failed:'),
      },
      setting('languages', 'user languages', (v) => {
        run.userLanguages = userLanguageEntries(v);
      }),
      {
        // An unreadable list offers the configured languages alone.
        name: 'offered languages',
        apply: () => this.update({ offered: offeredLanguages(run.config.languages, run.userLanguages) }),
        failure: ends('offered languages failed:'),
      },
      {
        name: 'language selection',
        read: () => bridge.getSetting('language'),
        apply: (stored) => {
          if (stored === SYSTEM || stored === DEFAULT || this.offeredCodes().includes(stored)) {
            run.selection = stored;
          } else if (typeof stored === 'string' && stored !== '') {
            logger.info(`stored language ${quote(stored)} no longer offered; following system`);
          }
        },
        failure: goesOn('read language failed:'),
      },
      {
        name: 'language',
        read: () => this.switchLanguage(run.selection),
        apply: (active) => {
          host.setProperty('App.Language', active);
          logger.info(`language: selection=${run.selection} active=${active}`);
        },
        failure: ends('switchLanguage failed:'),
      },
      {
        // Safe mode and the last run's crash are known before any module is imported.
        name: 'start report',
        read: () => bridge.startReport(),
        apply: (report) => {
          if (report) this.update({ safeMode: report.safeMode === true, crashNotice: report.notice ?? null });
          if (report?.safeMode !== true) return undefined;
          logger.info('safe mode: no extension module is imported');
          return END;
        },
        failure: goesOn('start_report failed:'),
      },
      {
        name: 'extension list',
        read: () => bridge.listExtensions(),
        apply: (summaries) => {
          run.summaries = summaries;
        },
        failure: ends('list_extensions failed:'),
      },
      {
        name: 'module reload',
        read: () => this.moduleReloadOffered(),
        apply: (offered) => {
          run.reloadable = offered;
        },
        failure: ends('extension load failed:'),
      },
      {
        name: 'extension modules',
        read: () => this.loadEnabledExtensions(run),
        apply: () => {
          this.reportLoadErrors(this.loadResults);
          const loaded = this.loadResults.filter((r) => r.loaded);
          const { home } = run.config;
          this.homeEid = home && loaded.some((r) => r.loaded.id === home) ? home : null;
          logger.info(`loaded ${loaded.length}/${run.enabled.length} extension(s); home=${this.homeEid ?? '<none>'}`);
          // Views wait until every extension has run.
          this.holdViews = true;
        },
        failure: ends('extension load failed:'),
      },
      phase('configure'),
      phase('boot'),
      phase('run'),
      {
        // Ready includes the shared libraries (published after the first paint), for
        // the modules loaded from now on; without them it is still ready, with an error.
        name: 'shared libraries',
        read: () => this.sharedLibraries,
        failure: { level: 'error', text: 'shared libraries failed:', ends: false },
      },
      {
        name: 'ready',
        apply: () => {
          this.holdViews = false;
          this.refreshHome();
          this.rebuildSettingsPages();
          if (run.reloadable) this.offerModuleReload();
          logger.info('shell ready');
        },
        failure: ends('extension load failed:'),
      },
    ];
  }

  // Resolves a selection, switches the shared text instance when the language
  // changes and applies direction and `lang`. Answers the active code.
  async switchLanguage(selection) {
    const active = resolveSelection(selection, this.offeredCodes(), this.systemLanguage());
    if (active !== this.i18n.language) {
      // The language's own table first, so that no view shows it half translated;
      // without it the fallback chain still gives every text.
      try {
        await loadLanguage(this.i18n, active);
      } catch (error) {
        this.logger.warn(`texts of ${quote(active)} failed to load:`, error);
      }
      try {
        await this.i18n.changeLanguage(active);
      } catch (error) {
        this.logger.warn('changeLanguage failed:', error);
      }
    }
    applyDirection(this.doc, active);
    this.update({ languageSelection: selection, language: active });
    return active;
  }

  // Imports the enabled extensions' modules into a new runtime (no phase run yet).
  async loadEnabledExtensions(run) {
    const { logger } = this;
    const byEid = new Map(run.summaries.map((s) => [s.eid, s]));
    run.enabled = (run.config.extensions ?? []).filter((eid) => byEid.has(eid)).map((eid) => byEid.get(eid));
    const runtime = new ExtensionRuntime(this.host);
    // Only the test build offers re-import; its contexts remember what they register.
    if (run.reloadable) runtime.contextFor = trackedContextFor(this.host);
    runtime.onFailure = (eid, text) => this.noteFailure(eid, text);
    runtime.onHook = (eid, hook) => this.bridge.markPageHook?.(eid, hook ? `page_${hook}` : '');
    this.runtime = runtime;
    run.runtime = runtime;
    this.loadResults = await loadExtensions(
      runtime,
      this.bridge,
      run.enabled,
      (p) => logger.info(`[loader] ${p}`),
      this.importBundle,
    );
  }

  // Whether the program is the test build, which answers `dev_features`; the shipped
  // program refuses the command.
  async moduleReloadOffered() {
    if (typeof this.bridge.devFeatures !== 'function') return false;
    try {
      const features = await this.bridge.devFeatures();
      return features?.moduleReload === true;
    } catch {
      return false;
    }
  }

  // Re-import on request: Ctrl+Shift+R in the window, or a dispatch of the command
  // `veldra.dev.reload_modules` (args {eids: [..]} to narrow it), which answers at once;
  // every outcome is published as `veldra.dev.reloaded`.
  offerModuleReload() {
    const { win, logger } = this;
    let registration = null;
    try {
      registration = this.commands.register(RELOAD_COMMAND, (args) => {
        const eids = Array.isArray(args?.eids) ? args.eids.filter((e) => typeof e === 'string') : null;
        this.reloadModules(eids).catch((error) => logger.error('dev reload failed:', error));
        return { started: true, eids };
      });
    } catch (error) {
      logger.warn(`dev reload: ${RELOAD_COMMAND} not registered:`, error);
    }
    const onKey = (event) => {
      if (!isReloadKey(event)) return;
      event.preventDefault();
      this.reloadModules().catch((error) => logger.error('dev reload failed:', error));
    };
    if (win && typeof win.addEventListener === 'function') win.addEventListener('keydown', onKey);
    this.unwatchReload = () => {
      registration?.unsubscribe();
      if (win && typeof win.removeEventListener === 'function') win.removeEventListener('keydown', onKey);
    };
    logger.info(`dev reload: Ctrl+Shift+R or ${RELOAD_COMMAND} re-imports page modules`);
  }

  // One re-import at a time: a request while one runs waits for it.
  reloadModules(eids = null) {
    const run = async () => {
      if (this.cancelled || !this.runtime) throw new Error('no extension runtime in this page');
      this.holdViews = true;
      let result;
      try {
        result = await reloadModules({
          runtime: this.runtime,
          host: this.host,
          bridge: this.bridge,
          logger: this.logger,
          eids,
          importBundle: this.importBundle,
        });
      } finally {
        this.holdViews = false;
      }
      for (const { eid, error } of result.failed) this.noteFailure(eid, error);
      this.refreshHome();
      this.rebuildSettingsPages();
      this.update({ devReload: result });
      this.bus.publish(RELOADED_SUBJECT, result);
      return result;
    };
    const next = (this.reloading ?? Promise.resolve()).then(run, run);
    this.reloading = next.catch(() => {});
    return next;
  }

  dismissDevReload() {
    this.update({ devReload: null });
  }

  reportLoadErrors(results) {
    for (const { descriptor, error } of results) {
      if (!error) continue;
      this.logger.scope(descriptor.eid).error(`load failed: ${error}`);
      this.noteFailure(descriptor.eid, error);
    }
  }

  refreshHome() {
    if (!this.homeEid) return;
    const { menubar, toolbar, homePage } = this.host.declarationsOf(this.homeEid);
    this.update({ home: { menubar, toolbar, homePage } });
  }

  rebuildSettingsPages() {
    if (!this.runtime) return;
    const pages = [];
    for (const record of this.runtime.list()) {
      const page = this.host.declarationsOf(record.id).settingsPage;
      if (page != null) pages.push({ eid: record.id, name: record.meta.name, page });
    }
    this.update({ settingsPages: pages });
  }

  async hotLoadExtension(eid) {
    const { logger, runtime } = this;
    if (this.cancelled || !runtime) return FAILED;
    if (runtime.list().some((r) => r.id === eid)) {
      return { loaded: false, restartRequired: true, reason: 'reloaded' };
    }
    let summaries;
    try {
      summaries = await this.bridge.listExtensions();
    } catch (error) {
      logger.error('hotLoad list_extensions failed:', error);
      return FAILED;
    }
    const summary = summaries.find((s) => s.eid === eid);
    if (!summary) return FAILED;
    try {
      const [result] = await loadExtensions(
        runtime,
        this.bridge,
        [summary],
        (p) => logger.info(`[hotload] ${p}`),
        this.importBundle,
      );
      if (!result.loaded) {
        logger.warn(`hotLoad: ${eid} failed to load: ${result.error ?? 'unknown'}`);
        this.reportLoadErrors([result]);
        return FAILED;
      }
      this.loadResults.push(result);
      // Only the new extension goes through the phases: the running ones
      // already did, and a second boot would register their handlers twice.
      const fresh = [result.loaded];
      this.holdViews = true;
      try {
        await runtime.configureAll(fresh);
        await runtime.bootAll(fresh);
        await runtime.runAll(fresh);
      } finally {
        this.holdViews = false;
      }
      this.rebuildSettingsPages();
      const native = summary.has_native === true;
      logger.info(`hot-loaded \`${eid}\` (has_native=${native})`);
      return { loaded: true, restartRequired: native, reason: native ? 'native' : 'activated' };
    } catch (error) {
      logger.error(`hotLoad ${eid} failed:`, error);
      return FAILED;
    }
  }

  // The crash notice's choices: Disable takes the extension out of the enabled
  // list (from the next start on); Keep leaves it as it is.
  async disableCrashed() {
    const eid = this.state.crashNotice?.eid;
    if (eid) {
      try {
        const config = await this.bridge.readShellConfig();
        if (isEnabled(config, eid)) await this.bridge.writeShellConfig(toggleEnabled(config, eid));
        this.logger.info(`disabled ${eid} after its crash`);
      } catch (error) {
        this.logger.error(`disabling ${eid} failed:`, error);
        return;
      }
    }
    this.update({ crashNotice: null });
  }

  keepCrashed() {
    this.update({ crashNotice: null });
  }

  // Header and settings handlers.

  openPanel(panel) {
    this.update({ panel: PANELS.includes(panel) ? panel : null });
  }

  closePanel() {
    this.update({ panel: null });
  }

  async cycleTheme() {
    const selection = nextThemeSelection(this.state.themeSelection);
    const theme = resolveTheme(selection, systemScheme(this.win));
    this.applyThemeState(selection, theme);
    await this.bridge.setSetting('theme', selection);
    this.bus.publish(SKIN_CHANGED, { theme });
  }

  async setLanguage(selection) {
    const active = await this.switchLanguage(selection);
    await this.bridge.setSetting('language', selection);
    this.bus.publish(LANGUAGE_CHANGED, active);
  }

  // The settings panel adds or removes the user's languages; the offered list
  // follows at once.
  setUserLanguages(configLanguages, userLanguages) {
    this.update({ offered: offeredLanguages(configLanguages, userLanguages) });
  }

  async setShowLogButton(value) {
    const show = value === true;
    this.update({ showLogButton: show });
    await this.bridge.setSetting('showLogButton', show);
  }

  async setFontBase(value) {
    const size = clampFontBase(value);
    if (size === null) return;
    this.update({ fontBase: size });
    this.storeLocalFontBase(size);
    await this.bridge.setSetting('fontBase', size);
  }

  async setCloseAction(action) {
    if (!CLOSE_ACTIONS.includes(action)) return;
    this.update({ closeAction: action });
    await this.bridge.setSetting('closeAction', action);
  }

  async setLogLevel(level) {
    const normalized = normalizeLevel(level);
    this.minLevel = normalized;
    this.update({ minLevel: normalized });
    await this.bridge.setLogLevel(normalized);
  }
}

export { LEVELS };
