import { makeCapability } from '../runtime/capabilities.js';
import { errorText } from '../text.js';

// The short name of the window-and-webview shell the program is built on.
export const RUNTIME_NAME = 'webkitgtk';

export const DEEP_LINK_EVENT = 'quarn://deep-link';
export const WINDOW_RESIZED_EVENT = 'shell://window-resized';
// {url, received, total|null} while a package downloads, at most ten a second.
export const DOWNLOAD_PROGRESS_EVENT = 'quarn-download-progress';

// The settings file beside the program's own configuration, written with the
// separator of the root the program reported.
export function settingsPath(quarnRoot) {
  const sep = quarnRoot.includes('\\') && !quarnRoot.startsWith('/') ? '\\' : '/';
  const root = quarnRoot.endsWith(sep) ? quarnRoot.slice(0, -1) : quarnRoot;
  return [root, 'storages', 'settings.json'].join(sep);
}

function nothing() {
  return undefined;
}

const TRAY_HOST_EVENT = 'shell://tray-host';

// The current window, through the shell's granted window operations.
function windowHandle(invoke, listen) {
  return {
    minimize: () => invoke('shell:window.minimize').then(nothing),
    toggleMaximize: () => invoke('shell:window.toggle_maximize').then(nothing),
    close: () => invoke('shell:window.close').then(nothing),
    show: () => invoke('shell:window.show').then(nothing),
    startDragging: () => invoke('shell:window.start_dragging').then(nothing),
    setBackgroundColor: (color) => invoke('shell:window.set_background_color', { color }).then(nothing),
    isMaximized: () => invoke('shell:window.is_maximized').then((v) => v === true),
    onResized: (callback) => listen(WINDOW_RESIZED_EVENT, callback),
  };
}

// The one object through which the page's views reach the program.
export class HostBridge {
  constructor(transport) {
    this.supportsWindowControls = true;
    this.transport = transport;
    this.invoke = (name, args = {}) => transport.invoke(name, args);
    this.window = windowHandle(this.invoke, (event, cb) => this.listen(event, cb));
    this.store = null;
    this.quarnRoot = undefined;
  }

  listen(event, callback) {
    return this.transport.listen(event, callback);
  }

  // What the program found at its start: safe mode, and the crash of the last run.
  startReport() {
    return this.invoke('start_report');
  }

  // What the test build offers developers ({moduleReload}); the shipped program
  // refuses the command.
  devFeatures() {
    return this.invoke('dev_features');
  }

  // Tells the crash record which module hook runs ('' when none).
  markPageHook(eid, step) {
    return this.invoke('page_hook', { eid, step }).then(nothing, nothing);
  }

  async getHostInfo() {
    const info = await this.invoke('host_info');
    this.quarnRoot = info.quarn_root;
    return {
      name: info.name,
      version: info.version,
      runtime: RUNTIME_NAME,
      runtimeVersion: info.runtime_version,
      extensionsRoot: info.extensions_root,
      quarnRoot: info.quarn_root,
    };
  }

  getUserId() {
    return 'local';
  }

  listExtensions() {
    return this.invoke('list_extensions');
  }

  fetchExtensionBundle(summary) {
    return this.invoke('read_extension_bundle', { id: summary.eid });
  }

  readShellConfig() {
    return this.invoke('read_shell_config');
  }

  writeShellConfig(config) {
    return this.invoke('write_shell_config', { config }).then(nothing);
  }

  writeLog(level, scope, message) {
    return this.invoke('log_write', { level, scope, message }).then(nothing, nothing);
  }

  readSessionLog() {
    return this.invoke('read_session_log');
  }

  setLogLevel(level) {
    return this.invoke('set_log_level', { level }).then(nothing);
  }

  listSources() {
    return this.invoke('list_sources');
  }

  addSource(url) {
    return this.invoke('add_source', { url }).then(nothing);
  }

  refreshSource(rid) {
    return this.invoke('refresh_source', { rid }).then(nothing);
  }

  removeSource(rid) {
    return this.invoke('remove_source', { rid }).then(nothing);
  }

  searchMarket(query, lang) {
    return this.invoke('search_market', { query, lang });
  }

  // `confirmation`: what the user confirmed after an answer asking for it, as
  // {trust_new_key: <fingerprint shown>} or {allow_downgrade: true}.
  installExtension(hit, confirmation = {}) {
    const { eid, version, target, url } = hit;
    return this.invoke('install_extension', { eid, version, target, url, ...confirmation });
  }

  // Stops the running download of `url` (none: any running download); true when one ran.
  cancelDownload(url) {
    return this.invoke('cancel_download', url ? { url } : {}).then((v) => v === true);
  }

  onDownloadProgress(callback) {
    return this.listen(DOWNLOAD_PROGRESS_EVENT, callback);
  }

  installLocalOpk(bytes, confirmation = {}) {
    const view = bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : bytes;
    return this.invoke('install_local_opk', { bytes: Array.from(view), ...confirmation });
  }

  // Publisher keys: {only_signed_packages, pins: {eid: fingerprint}, installed: {eid:
  // fingerprint or ""}}.
  readTrust() {
    return this.invoke('read_trust');
  }

  forgetPublisherKey(eid) {
    return this.invoke('forget_publisher_key', { eid }).then(nothing);
  }

  setOnlySignedPackages(on) {
    return this.invoke('set_only_signed_packages', { on: on === true }).then(nothing);
  }

  uninstallExtension(eid) {
    return this.invoke('uninstall_extension', { eid }).then(nothing);
  }

  // Installs and removals queued for the next start: {installs, uninstalls} of eids.
  listPending() {
    return this.invoke('list_pending').then((p) => ({
      installs: Array.isArray(p?.installs) ? p.installs : [],
      uninstalls: Array.isArray(p?.uninstalls) ? p.uninstalls : [],
    }));
  }

  restartApp() {
    return this.invoke('restart_app').then(nothing);
  }

  // The settings store is opened on first use and the handle kept; a failed
  // open is tried again by the next call.
  settingsStore() {
    if (!this.store) {
      this.store = (async () => {
        // The data root never changes while the program runs.
        const root = this.quarnRoot ?? (await this.invoke('host_info')).quarn_root;
        const opened = await this.invoke('shell:store.load', { path: settingsPath(root) });
        return opened.rid;
      })();
      this.store.catch(() => {
        this.store = null;
      });
    }
    return this.store;
  }

  // Why the settings file cannot be used (its store does not load), or '' when it can.
  async settingsProblem() {
    try {
      await this.settingsStore();
      return '';
    } catch (e) {
      return errorText(e);
    }
  }

  // Starts the settings afresh: the program first keeps the unusable file beside it as
  // settings.json.broken-<seconds>, then the empty store is saved. Answers that copy's path.
  async resetSettings() {
    const root = this.quarnRoot ?? (await this.invoke('host_info')).quarn_root;
    const opened = await this.invoke('shell:store.load', { path: settingsPath(root), keepBroken: true });
    await this.invoke('shell:store.save', { rid: opened.rid });
    this.store = Promise.resolve(opened.rid);
    return typeof opened.brokenCopy === 'string' ? opened.brokenCopy : null;
  }

  async getSetting(key) {
    const rid = await this.settingsStore();
    const value = await this.invoke('shell:store.get', { rid, key });
    return value === null ? undefined : value;
  }

  async setSetting(key, value) {
    const rid = await this.settingsStore();
    await this.invoke('shell:store.set', { rid, key, value });
    await this.invoke('shell:store.save', { rid });
  }

  minimizeWindow() {
    return this.window.minimize();
  }

  toggleMaximizeWindow() {
    return this.window.toggleMaximize();
  }

  closeWindow() {
    return this.window.close();
  }

  isWindowMaximized() {
    return this.window.isMaximized();
  }

  onWindowResized(callback) {
    return this.window.onResized(callback);
  }

  // Whether a tray host shows the tray icon; a bridge that cannot tell says yes.
  trayHostPresent() {
    return this.invoke('shell:app.tray_host_present').then((v) => v === true);
  }

  onTrayHostChanged(callback) {
    return this.listen(TRAY_HOST_EVENT, (payload) => callback(payload?.present === true));
  }

  onUriEvent(callback) {
    return this.listen(DEEP_LINK_EVENT, callback);
  }

  getCapability(capId) {
    return makeCapability(this.invoke, capId);
  }
}
