// A stand-in for the program behind window.__VELDRA__, for browser tests and
// the start-up benchmark. It answers the page's commands from a scenario,
// keeps a little state (settings, configuration, sources, registrations) and
// records every call. The function is serialised into the page, so it may use
// nothing from outside its own body.
export function installFakeShell(scenario) {
  const s = scenario || {};
  const calls = [];
  const logs = [];
  const listeners = new Map();
  const state = {
    settings: Object.assign({}, s.settings || {}),
    savedSettings: null,
    storePath: null,
    config: s.config === undefined ? { version: 1, extensions: [], home: null, log_level: 'info', languages: [], sources: [] } : s.config,
    sources: (s.sources || []).slice(),
    extensions: (s.extensions || []).slice(),
    maximized: false,
    nextRegId: 1,
    pageCommands: new Map(),
    nativeCommands: new Set(s.nativeCommands || []),
    replies: [],
    sessionLog: s.sessionLog || '',
  };
  const fail = s.fail || {};
  const answers = s.answers || {};
  const delays = s.delays || {};

  function emit(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const handler of Array.from(set)) handler({ event, payload });
  }

  function later(fn) {
    setTimeout(fn, 0);
  }

  const commands = {
    host_info: () =>
      s.hostInfo || {
        name: 'Veldra Desktop Shell',
        version: '0.1.0',
        runtime_version: '2.50.6',
        extensions_root: '/opt/veldra/extensions',
        quarn_root: '/opt/veldra',
      },
    log_write: (a) => {
      logs.push({ level: a.level, scope: a.scope, message: a.message });
      return null;
    },
    set_log_level: () => null,
    read_session_log: () => state.sessionLog,
    read_shell_config: () => JSON.parse(JSON.stringify(state.config)),
    write_shell_config: (a) => {
      state.config = a.config;
      return null;
    },
    list_extensions: () => state.extensions,
    read_extension_bundle: (a) => {
      const text = (s.bundles || {})[a.id];
      if (text === undefined) throw `extension \`${a.id}\` has no ui`;
      return text;
    },
    read_extension_storage: () => null,
    write_extension_storage: () => null,
    uninstall_extension: () => null,
    install_extension: (a) => ({ eid: a.eid, version: a.version, restart_required: true, deferred: true }),
    install_local_opk: () => ({ eid: 'local.pkg', version: '1.0.0', restart_required: true, deferred: true }),
    list_sources: () => state.sources,
    add_source: (a) => {
      const entry = { rid: 'src' + (state.sources.length + 1), name: {}, url: a.url };
      state.sources.push(entry);
      return entry;
    },
    refresh_source: (a) => state.sources.find((x) => x.rid === a.rid) || null,
    remove_source: (a) => {
      state.sources = state.sources.filter((x) => x.rid !== a.rid);
      return null;
    },
    search_market: () => s.market || [],
    capability_invoke: (a) => ({ capId: a.capId, cmd: a.cmd, args: a.args }),
    bus_publish: (a) => {
      later(() => emit('quarn-bus-event', { subject: a.subject, payload_json: a.payloadJson }));
      return null;
    },
    cmd_register_js: (a) => {
      if (state.nativeCommands.has(a.name) || state.pageCommands.has(a.name)) return 0;
      const id = state.nextRegId++;
      state.pageCommands.set(a.name, id);
      return id;
    },
    cmd_unregister: (a) => {
      for (const [name, id] of state.pageCommands) if (id === a.regId) state.pageCommands.delete(name);
      return null;
    },
    cmd_dispatch: (a) => {
      if (state.nativeCommands.has(a.name)) return { native: a.name, args: a.argsJson };
      throw `host_cmd.dispatch: no handler for \`${a.name}\``;
    },
    // What the program found at its start: a normal start with no crash to report.
    start_report: () => s.startReport || { safeMode: false, notice: null },
    page_hook: () => null,
    cmd_reply: (a) => {
      state.replies.push({ requestId: a.requestId, envelope: JSON.parse(a.envelopeJson) });
      return null;
    },
    // What the window shows first: the labels present when the page asks to show it.
    'shell:window.show': () => {
      if (!state.shownLabels) {
        state.shownLabels = Array.from(document.querySelectorAll('[aria-label]'), (e) => e.getAttribute('aria-label'));
      }
      return null;
    },
    'shell:window.minimize': () => null,
    'shell:window.close': () => null,
    'shell:window.start_dragging': () => null,
    'shell:window.set_background_color': () => null,
    'shell:window.toggle_maximize': () => {
      state.maximized = !state.maximized;
      later(() => emit('shell://window-resized', { width: 1440, height: 900 }));
      return null;
    },
    'shell:window.is_maximized': () => state.maximized,
    'shell:store.load': (a) => {
      state.storePath = a.path;
      return { rid: 7 };
    },
    'shell:store.get': (a) => (a.key in state.settings ? state.settings[a.key] : null),
    'shell:store.set': (a) => {
      state.settings[a.key] = a.value;
      return null;
    },
    'shell:store.save': () => {
      state.savedSettings = JSON.parse(JSON.stringify(state.settings));
      return null;
    },
  };

  function run(name, args) {
    if (name in fail) throw fail[name];
    if (name in answers) return JSON.parse(JSON.stringify(answers[name]));
    const handler = commands[name];
    if (!handler) {
      if (name.startsWith('shell:')) throw `shell: operation \`${name}\` is not allowed`;
      throw `Command ${name} not found`;
    }
    return handler(args);
  }

  window.__VELDRA__ = {
    invoke(name, args) {
      const copy = args === undefined ? {} : JSON.parse(JSON.stringify(args));
      calls.push({ name, args: copy, at: performance.now() });
      return new Promise((resolve, reject) => {
        const settle = () => {
          try {
            resolve(run(name, copy));
          } catch (error) {
            reject(error);
          }
        };
        if (delays[name]) setTimeout(settle, delays[name]);
        else Promise.resolve().then(settle);
      });
    },
    listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = (e) => handler(e);
      set.add(entry);
      return Promise.resolve(() => set.delete(entry));
    },
  };

  window.__fake = { calls, logs, state, emit };
}
