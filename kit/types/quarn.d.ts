// Type declarations of what the host page hands to an extension's page module: the
// Extension object it default-exports, the context its hooks receive, the bus, the
// command hub, capability objects and the shared globals on `__QUARN__`.
//
// In a JavaScript module, annotate the default export to have editors and `tsc --noEmit`
// check every use of the context:
//
//   /** @type {import('./types/quarn').Extension} */
//   export default { run(ctx) { ctx.setHomePage(Home); } };

/** A JSON value as it crosses the bus, the command hub and capabilities. */
export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

/** What `subscribe` and `register` answer. */
export interface Subscription {
  unsubscribe(): void;
}

/** The page's one bus client, shared by the host UI and every page module. */
export interface BusClient {
  /** Sends the payload to the host bus; it comes back to every page subscriber once. */
  publish(subject: string, payload?: Json): void;
  /** Subjects match exactly. A handler that throws does not stop the others. */
  subscribe(subject: string, handler: (payload: any) => void): Subscription;
}

/** The page's one command-hub client. */
export interface CommandHubClient {
  /**
   * Makes `handler(args)` callable by native extensions and other pages. Throws a
   * CommandConflictError when the page already holds the name.
   */
  register(name: string, handler: (args: any) => Json | void | Promise<Json | void>): Subscription;
  /** Calls a page handler of that name, or else the host's; rejects with its error. */
  dispatch(name: string, args?: Json): Promise<any>;
}

export interface Logger {
  trace(...values: unknown[]): void;
  debug(...values: unknown[]): void;
  info(...values: unknown[]): void;
  warn(...values: unknown[]): void;
  error(...values: unknown[]): void;
  /** A logger whose lines carry `name` after the extension's own scope. */
  scope(name: string): Logger;
}

/** `getCapability('quarn.shell.storage')`: files in an extension's storage directory. */
export interface StorageCapability {
  /** The file's text, or null when it does not exist. */
  read(eid: string, relPath: string): Promise<string | null>;
  write(eid: string, relPath: string, content: string): Promise<void>;
}

/**
 * A native capability: every member is a function of one argument that invokes the
 * command of that name. `then` is a member too, so never `await` the object itself and
 * never return it from an async function: keep it in a variable and await its calls.
 */
export type NativeCapability = {
  readonly [command: string]: (args?: Json) => Promise<any>;
};

/** A component the host renders without properties, or any value shown as JSON text. */
export type Declaration = unknown;

export interface ExtensionMeta {
  eid: string;
  version: string;
  name: Record<string, string>;
  description: Record<string, string>;
  icon: string | null;
  platforms: string[];
}

export interface LoadedExtensionView {
  meta: ExtensionMeta;
  menubar: Declaration | null;
  toolbar: Declaration | null;
  homePage: Declaration | null;
  settingsPage: Declaration | null;
}

export interface ExtensionRuntimeView {
  listExtensions(): LoadedExtensionView[];
  getExtension(eid: string): LoadedExtensionView | null;
}

/** Properties the host sets before any module runs. */
export interface HostProperties {
  'App.Skin.Theme': 'dark' | 'light';
  'App.User.Id': string;
  QUARN_ROOT: string;
  'App.Language': string;
}

/** The context each hook of an extension receives. */
export interface ExtensionContext {
  readonly bus: BusClient;
  readonly commands: CommandHubClient;
  readonly logger: Logger;
  readonly runtime: ExtensionRuntimeView;
  /** Stores a value when the key is new (true); the first write of a key wins. */
  setProperty(key: string, value: unknown): boolean;
  getProperty<K extends keyof HostProperties>(key: K): HostProperties[K] | undefined;
  getProperty(key: string): unknown;
  getCapability(id: 'quarn.shell.storage'): StorageCapability;
  getCapability(id: string): NativeCapability;
  /** Records a page under a name (not shown by the host UI today). */
  route(name: string, page: Declaration): void;
  setMenubar(decl: Declaration): void;
  setToolbar(decl: Declaration): void;
  setHomePage(decl: Declaration): void;
  setSettingsPage(decl: Declaration): void;
}

type Hook = (ctx: ExtensionContext) => void | Promise<void>;

/** The default export of a page module. Every hook is optional. */
export interface Extension {
  /** Add texts, set properties. */
  configure?: Hook;
  /** Register commands, subscribe. */
  boot?: Hook;
  /** Declare pages and slots. */
  run?: Hook;
  /** Not called by the host UI today: the page ends with the program. */
  halt?: Hook;
}

/** The libraries and values the host page shares on `globalThis.__QUARN__`. */
export interface HostGlobals {
  React: any;
  jsxRuntime: any;
  jsxDevRuntime: any;
  ReactDOM: any;
  ReactNativeWeb: any;
  /** The host's own i18next instance. */
  i18n: any;
  i18next: any;
  ReactI18next: any;
  /** The user's font base B and B+6. */
  fontBase: { size: number; lineHeight: number };
  versions: Record<string, string>;
}

declare global {
  // eslint-disable-next-line no-var
  var __QUARN__: HostGlobals | undefined;
}
