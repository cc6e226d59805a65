// A stand-in for the host page in unit tests of a page module (Vitest or any runner):
// an ExtensionContext whose bus, command hub, storage and native capabilities live in
// memory, and the shared globals on `__QUARN__` filled from the project's own copies of
// the libraries. Nothing here talks to a program; what the module does is recorded so the
// test can look at it.
//
//   import { createTestContext } from './quarn-stub.js';
//   const t = createTestContext({ eid: 'acme.tool', capabilities: { 'acme.tool': { greet: () => ({ text: 'hi' }) } } });
//   await extension.run(t.ctx);
//   expect(t.declarations.homePage).toBe(Home);

/** @typedef {import('../types/quarn').ExtensionContext} ExtensionContext */
/** @typedef {import('../types/quarn').HostGlobals} HostGlobals */

export class CommandConflictError extends Error {
  /** @param {string} name */
  constructor(name) {
    super(`Command "${name}" is already registered`);
    this.name = 'CommandConflictError';
  }
}

// Values cross the host as JSON: the stub copies them the same way, so a test sees what
// a value that does not survive JSON turns into.
/** @param {unknown} value */
const throughJson = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));

/**
 * @param {{
 *   eid?: string,
 *   properties?: Record<string, unknown>,
 *   capabilities?: Record<string, Record<string, (args: any) => any>>,
 *   storage?: Record<string, string>,
 * }} [options]
 *   capabilities: capability id -> command name -> handler (its answer, or a throw for an
 *   error); storage: "<eid>/<relPath>" -> text, the storage files at the start.
 */
export function createTestContext(options = {}) {
  const eid = options.eid ?? 'test.extension';
  /** @type {Map<string, Set<(payload: any) => void>>} */
  const subscribers = new Map();
  /** @type {Map<string, (args: any) => any>} */
  const handlers = new Map();
  /** @type {Map<string, unknown>} */
  const properties = new Map(
    Object.entries({
      'App.Skin.Theme': 'light',
      'App.User.Id': 'local',
      QUARN_ROOT: '/tmp/quarn-test-root',
      'App.Language': 'default',
      ...options.properties,
    }),
  );
  const storage = new Map(Object.entries(options.storage ?? {}));
  /** Everything the module did, for the test to check. */
  const record = {
    /** @type {{level: string, values: unknown[]}[]} */
    logs: [],
    /** @type {{subject: string, payload: any}[]} */
    published: [],
    /** @type {{capability: string, command: string, args: any}[]} */
    calls: [],
    /** @type {Record<string, unknown>} */
    declarations: { menubar: null, toolbar: null, homePage: null, settingsPage: null },
    /** @type {Map<string, unknown>} */
    routes: new Map(),
    storage,
  };

  /** @param {string} scope */
  const logger = (scope) => {
    /** @param {string} level */
    const line = (level) => (/** @type {unknown[]} */ ...values) => {
      record.logs.push({ level, values: scope ? [`[${scope}]`, ...values] : values });
    };
    return {
      trace: line('trace'),
      debug: line('debug'),
      info: line('info'),
      warn: line('warn'),
      error: line('error'),
      /** @param {string} name */
      scope: (name) => logger(scope ? `${scope}.${name}` : name),
    };
  };

  const bus = {
    /** @param {string} subject @param {any} [payload] */
    publish(subject, payload) {
      const copy = throughJson(payload);
      record.published.push({ subject, payload: copy });
      // Like the host: every publish comes back to every subscriber, the publisher's too.
      for (const handler of [...(subscribers.get(subject) ?? [])]) {
        try {
          handler(copy);
        } catch (e) {
          record.logs.push({ level: 'error', values: ['bus handler threw', e] });
        }
      }
    },
    /** @param {string} subject @param {(payload: any) => void} handler */
    subscribe(subject, handler) {
      if (!subscribers.has(subject)) subscribers.set(subject, new Set());
      subscribers.get(subject)?.add(handler);
      return { unsubscribe: () => void subscribers.get(subject)?.delete(handler) };
    },
  };

  const commands = {
    /** @param {string} name @param {(args: any) => any} handler */
    register(name, handler) {
      if (handlers.has(name)) throw new CommandConflictError(name);
      handlers.set(name, handler);
      return {
        unsubscribe: () => {
          if (handlers.get(name) === handler) handlers.delete(name);
        },
      };
    },
    /** @param {string} name @param {any} [args] */
    async dispatch(name, args) {
      const handler = handlers.get(name);
      if (!handler) throw new Error(`no JS handler for "${name}" in this shell`);
      return throughJson(await handler(throughJson(args ?? {})));
    },
  };

  const storageCapability = {
    /** @param {string} owner @param {string} relPath */
    async read(owner, relPath) {
      return storage.get(`${owner}/${relPath}`) ?? null;
    },
    /** @param {string} owner @param {string} relPath @param {string} content */
    async write(owner, relPath, content) {
      storage.set(`${owner}/${relPath}`, String(content));
    },
  };

  /** @param {string} id */
  const nativeCapability = (id) =>
    new Proxy(
      {},
      {
        get(_target, command) {
          if (typeof command !== 'string') return undefined;
          // Every member is a function, `then` included, as in the host.
          return async (/** @type {any} */ args) => {
            const copy = throughJson(args ?? {});
            record.calls.push({ capability: id, command, args: copy });
            const table = options.capabilities?.[id];
            if (!table) throw new Error(`capability \`${id}\` is not registered`);
            const handler = table[command];
            if (!handler) throw new Error(`unknown command \`${command}\``);
            return throughJson(await handler(copy));
          };
        },
      },
    );

  /** @type {ExtensionContext} */
  const ctx = /** @type {any} */ ({
    bus,
    commands,
    logger: logger(''),
    runtime: { listExtensions: () => [], getExtension: () => null },
    /** @param {string} key @param {unknown} value */
    setProperty(key, value) {
      if (properties.has(key)) return false;
      properties.set(key, value);
      return true;
    },
    /** @param {string} key */
    getProperty: (key) => properties.get(key),
    /** @param {string} id */
    getCapability: (id) => (id === 'quarn.shell.storage' ? storageCapability : nativeCapability(id)),
    /** @param {string} name @param {unknown} page */
    route(name, page) {
      record.routes.set(name, page);
    },
    /** @param {unknown} d */
    setMenubar(d) {
      record.declarations.menubar = d;
    },
    /** @param {unknown} d */
    setToolbar(d) {
      record.declarations.toolbar = d;
    },
    /** @param {unknown} d */
    setHomePage(d) {
      record.declarations.homePage = d;
    },
    /** @param {unknown} d */
    setSettingsPage(d) {
      record.declarations.settingsPage = d;
    },
  });
  return { ctx, eid, ...record };
}

/**
 * Fills `globalThis.__QUARN__` as the host page does, from modules the test imports
 * (the project's own copies, the versions the host ships):
 *
 *   import * as React from 'react'; import i18next from 'i18next'; ...
 *   installSharedGlobals({ React, i18next, ... });
 *
 * @param {Partial<HostGlobals>} libraries
 * @returns {HostGlobals}
 */
export function installSharedGlobals(libraries) {
  /** @type {HostGlobals} */
  const globals = /** @type {any} */ ({
    fontBase: { size: 12, lineHeight: 18 },
    versions: {},
    ...libraries,
  });
  if (libraries.i18next && !libraries.i18n) globals.i18n = libraries.i18next.default ?? libraries.i18next;
  globalThis.__QUARN__ = globals;
  return globals;
}
