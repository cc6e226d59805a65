// Scoped loggers and the sink that sends the page's log lines to the program.

export const LEVELS = ['trace', 'debug', 'info', 'warn', 'error'];

export class ScopedLogger {
  constructor(scopeName, sink) {
    this.scopeName = scopeName;
    this.sink = sink;
  }
  trace(...values) {
    this.sink('trace', this.scopeName, values);
  }
  debug(...values) {
    this.sink('debug', this.scopeName, values);
  }
  info(...values) {
    this.sink('info', this.scopeName, values);
  }
  warn(...values) {
    this.sink('warn', this.scopeName, values);
  }
  error(...values) {
    this.sink('error', this.scopeName, values);
  }
  scope(name) {
    return new ScopedLogger(`${this.scopeName}.${name}`, this.sink);
  }
}

// Level text as the log reads it: "warning" is warn; anything unknown is info.
export function normalizeLevel(text) {
  const t = String(text ?? '').trim().toLowerCase();
  if (t === 'warning') return 'warn';
  return LEVELS.includes(t) ? t : 'info';
}

// The log's category for a page scope: "app" stays, "app.<eid>" becomes the
// eid, and any scope outside "app." is written as "app".
export function logScope(scope) {
  if (typeof scope === 'string' && scope.startsWith('app.')) {
    return scope.slice(4) || 'app';
  }
  return 'app';
}

// "name: message" and then the frames. Some engines' stacks start with that line,
// others (WebKit) hold only the frames; the line is written once either way.
export function errorWithStack(error) {
  let title;
  try {
    title = String(error);
  } catch {
    title = `${error.name}: ${error.message}`;
  }
  const stack = typeof error.stack === 'string' ? error.stack.trimEnd() : '';
  if (!stack) return title;
  if (stack.startsWith(title)) return stack;
  return `${title}\n${stack}`;
}

export function formatValue(value) {
  if (typeof value === 'string') return value;
  if (value instanceof Error) {
    const head = errorWithStack(value);
    return value.cause !== undefined ? `${head}\n  caused by: ${formatValue(value.cause)}` : head;
  }
  try {
    const json = JSON.stringify(value);
    if (json !== undefined) return json;
  } catch {
    // cycles and BigInt fall through to the plain text form
  }
  return String(value);
}

export function formatMessage(values) {
  return values.map(formatValue).join(' ');
}

const CONSOLE_METHOD = { trace: 'debug', debug: 'debug', info: 'info', warn: 'warn', error: 'error' };

// A sink that drops lines below the live minimum level, echoes them to the
// console and writes them to the program's log.
export function createHostSink({ minLevel, writeLog, console: out = console }) {
  return (level, scope, values) => {
    if (LEVELS.indexOf(level) < LEVELS.indexOf(minLevel())) return;
    out[CONSOLE_METHOD[level]](`[${scope}]`, ...values);
    writeLog(level, logScope(scope), formatMessage(values));
  };
}
