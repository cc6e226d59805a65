// The registry of what extensions declare in the page, and the runtime that
// drives their modules through configure, boot and run.
import { errorText } from '../text.js';

export const ROOT_EID = '__root__';

export const DECLARATION_KINDS = ['menubar', 'toolbar', 'homePage', 'settingsPage'];

function emptyDeclarations() {
  return { menubar: null, toolbar: null, homePage: null, settingsPage: null };
}

// Answers of the host before the runtime exists.
const STANDBY_RUNTIME = Object.freeze({
  listExtensions: () => [],
  getExtension: () => null,
});

export class ExtensionHost {
  constructor({ bus, commands, logger, resolveCapability, onRoute, onDeclaration }) {
    this.bus = bus;
    this.commands = commands;
    this.logger = logger;
    this.resolveCapability = resolveCapability;
    this.onRoute = onRoute;
    this.onDeclaration = onDeclaration;
    this.runtime = STANDBY_RUNTIME;
    this.properties = new Map();
    this.pages = new Map();
    this.declarations = new Map();
  }

  // Properties are written once: the first value of a key stays.
  setProperty(key, value) {
    if (this.properties.has(key)) return false;
    this.properties.set(key, value);
    return true;
  }

  getProperty(key) {
    return this.properties.get(key);
  }

  route(owner, name, page) {
    this.pages.set(name, page);
    if (this.onRoute) this.onRoute(owner, name, page);
  }

  declare(owner, kind, declaration) {
    let decls = this.declarations.get(owner);
    if (!decls) {
      decls = emptyDeclarations();
      this.declarations.set(owner, decls);
    }
    decls[kind] = declaration;
    if (this.onDeclaration) this.onDeclaration(owner, kind, declaration);
  }

  // Drops an owner's declarations (its module is being replaced by a new one).
  forgetDeclarations(owner) {
    if (!this.declarations.delete(owner)) return;
    if (this.onDeclaration) for (const kind of DECLARATION_KINDS) this.onDeclaration(owner, kind, null);
  }

  declarationsOf(owner) {
    return this.declarations.get(owner) ?? emptyDeclarations();
  }

  childForExtension(eid) {
    const host = this;
    return {
      bus: host.bus,
      commands: host.commands,
      logger: host.logger.scope(eid),
      get runtime() {
        return host.runtime;
      },
      setProperty: (key, value) => host.setProperty(key, value),
      getProperty: (key) => host.getProperty(key),
      getCapability: (capId) => host.resolveCapability(capId),
      route: (name, page) => host.route(eid, name, page),
      setMenubar: (decl) => host.declare(eid, 'menubar', decl),
      setToolbar: (decl) => host.declare(eid, 'toolbar', decl),
      setHomePage: (decl) => host.declare(eid, 'homePage', decl),
      setSettingsPage: (decl) => host.declare(eid, 'settingsPage', decl),
    };
  }
}

const STALLED = Symbol('stalled');

const PHASES = {
  configure: { flag: 'configured', ready: () => true },
  boot: { flag: 'booted', ready: (r) => r.configured },
  run: { flag: 'ran', ready: (r) => r.booted },
};

// How long the start sequence waits for one module hook before it moves on.
export const HOOK_TIMEOUT_MS = 10000;

export class ExtensionRuntime {
  constructor(host) {
    this.host = host;
    this.records = [];
    this.hookTimeoutMs = HOOK_TIMEOUT_MS;
    // Told (eid, hook) before a hook runs and (eid, '') once it settled.
    this.onHook = null;
    // Makes each extension's context; replaced where modules can be re-imported.
    this.contextFor = (id) => host.childForExtension(id);
    host.runtime = this;
  }

  load({ id, meta, module }) {
    const record = {
      id,
      meta,
      module,
      context: this.contextFor(id),
      configured: false,
      booted: false,
      ran: false,
    };
    this.records.push(record);
    return record;
  }

  // Puts a new module (a re-import of the same extension) in a record's place: a
  // fresh context, and the phases to go through again.
  replace(record, { meta, module }) {
    record.meta = meta;
    record.module = module;
    record.context = this.contextFor(record.id);
    record.configured = false;
    record.booted = false;
    record.ran = false;
    return record;
  }

  // `records` narrows a phase to some records (a hot-loaded one); by default
  // every loaded record takes part, in load order.
  configureAll(records) {
    return this.phase('configure', records);
  }

  bootAll(records) {
    return this.phase('boot', records);
  }

  runAll(records) {
    return this.phase('run', records);
  }

  // A hook that has not settled after hookTimeoutMs is left running: the
  // sequence moves on, the record's later hooks are skipped (its flag stays
  // unset) and the failure says so.
  async phase(hook, records = this.records) {
    const { flag, ready } = PHASES[hook];
    for (const record of [...records]) {
      if (!ready(record)) continue;
      const fn = record.module[hook];
      if (typeof fn !== 'function') {
        record[flag] = true;
        continue;
      }
      this.onHook?.(record.id, hook);
      let timer;
      const stalled = new Promise((resolve) => {
        timer = setTimeout(() => resolve(STALLED), this.hookTimeoutMs);
      });
      try {
        const outcome = await Promise.race([
          Promise.resolve().then(() => fn.call(record.module, record.context)),
          stalled,
        ]);
        if (outcome === STALLED) {
          const seconds = Math.round(this.hookTimeoutMs / 100) / 10;
          record.context.logger.warn(`still waiting for ${record.id} ${hook} after ${seconds} s`);
          if (this.onFailure) {
            this.onFailure(
              record.id,
              `${hook} did not settle after ${seconds} s; its later hooks were skipped`,
            );
          }
        } else {
          record[flag] = true;
        }
      } catch (error) {
        record.context.logger.error(`${hook} threw:`, error);
        if (this.onFailure) this.onFailure(record.id, `${hook} threw: ${errorText(error)}`);
      } finally {
        clearTimeout(timer);
        this.onHook?.(record.id, '');
      }
    }
  }

  async haltAll() {
    for (const record of [...this.records].reverse()) {
      try {
        const fn = record.module.halt;
        if (typeof fn === 'function') await fn.call(record.module, record.context);
      } catch (error) {
        record.context.logger.error('halt threw:', error);
      }
    }
  }

  list() {
    return this.records;
  }

  describe(record) {
    return { meta: record.meta, ...this.host.declarationsOf(record.id) };
  }

  listExtensions() {
    return this.records.map((r) => this.describe(r));
  }

  getExtension(id) {
    const record = this.records.find((r) => r.id === id);
    return record ? this.describe(record) : null;
  }
}
