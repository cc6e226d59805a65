// Window-test harness: a fresh installation of the test build of the program in a
// temporary directory, started and driven through WebKitWebDriver.
//
// Run under a display and a session bus, e.g.
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" node --test tests/e2e
// with VELDRA_TEST_BIN pointing at veldra-test. A window manager (openbox) is started
// for the window-state checks. Screenshots go to VELDRA_E2E_ARTIFACTS.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { Capabilities, WebDriver } from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http/index.js";

export const PROGRAM = process.env.VELDRA_TEST_BIN;
export const ARTIFACTS = process.env.VELDRA_E2E_ARTIFACTS || path.join(os.tmpdir(), "veldra-e2e");

if (!PROGRAM || !fs.existsSync(PROGRAM)) {
  throw new Error("VELDRA_TEST_BIN must name the veldra-test program");
}

let windowManager = null;
// openbox on the test display, once per test process: minimize and maximize need one.
// VELDRA_E2E_NO_WM=1 leaves the display without one (benchmarks).
export async function ensureWindowManager() {
  if (windowManager || !process.env.DISPLAY || process.env.VELDRA_E2E_NO_WM) return;
  windowManager = spawn("openbox", ["--sm-disable"], { stdio: "ignore" });
  windowManager.unref();
  process.on("exit", () => windowManager.kill());
  // Ready once it has announced itself on the root window; a fixed pause is too short on
  // a loaded machine, and windows mapped before it runs change the window tests' picture.
  await waitFor(
    "the window manager",
    () => {
      if (windowManager.exitCode !== null) throw new Error(`openbox exited with ${windowManager.exitCode}`);
      const r = spawnSync("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], { encoding: "utf8" });
      return r.status === 0 && /window id # 0x[0-9a-f]+/.test(r.stdout);
    },
    20000,
  );
}

// Polls `check` until it returns a truthy value; fails with `what` after `timeoutMs`.
export async function waitFor(what, check, timeoutMs = 15000, everyMs = 50) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(everyMs);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

// Wraps the program so the harness learns its process id and exit code even though
// WebKitWebDriver starts it.
const WRAPPER = `#!/bin/sh
here=$(dirname "$0")
"$here/veldra-test" "$@" &
child=$!
echo $child > "$here/program.pid"
trap 'kill -TERM $child 2>/dev/null' TERM INT HUP
wait $child; code=$?
while kill -0 $child 2>/dev/null; do wait $child; code=$?; done
echo $code > "$here/exit-code"
exit $code
`;

// One installation: the program copied into a fresh directory, which is its data root.
export class Install {
  constructor(files = {}) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "veldra-e2e-"));
    this.program = path.join(this.dir, "veldra-test");
    fs.copyFileSync(PROGRAM, this.program);
    fs.chmodSync(this.program, 0o755);
    this.wrapper = path.join(this.dir, "run-veldra-test");
    fs.writeFileSync(this.wrapper, WRAPPER, { mode: 0o755 });
    for (const [rel, content] of Object.entries(files)) this.write(rel, content);
  }
  write(rel, content) {
    const p = path.join(this.dir, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, content);
  }
  // Every log line the program wrote so far (all runs).
  log() {
    const dir = path.join(this.dir, "logs");
    if (!fs.existsSync(dir)) return "";
    return fs.readdirSync(dir).sort().map((f) => fs.readFileSync(path.join(dir, f), "utf8")).join("");
  }
  pid() {
    const p = path.join(this.dir, "program.pid");
    return fs.existsSync(p) ? Number(fs.readFileSync(p, "utf8")) : null;
  }
  exitCode() {
    const p = path.join(this.dir, "exit-code");
    return fs.existsSync(p) ? Number(fs.readFileSync(p, "utf8")) : null;
  }
  // Starts the program directly, not through WebDriver: {child, exited (its code), output()}.
  spawnDirect(args = [], env = {}) {
    const child = spawn(this.program, args, {
      cwd: this.dir,
      env: { ...process.env, ...env },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let output = "";
    child.stdout.on("data", (d) => (output += d));
    child.stderr.on("data", (d) => (output += d));
    const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
    return { child, exited, output: () => output };
  }
  // A second start: resolves with its exit code, output and duration.
  async runDirect(args = [], timeoutMs = 20000, env = {}) {
    const started = Date.now();
    const run = this.spawnDirect(args, env);
    const timer = setTimeout(() => run.child.kill("SIGKILL"), timeoutMs);
    const code = await run.exited;
    clearTimeout(timer);
    return { code, output: run.output(), ms: Date.now() - started };
  }
  remove() {
    // The web process may still be writing its caches while the program exits: retry.
    fs.rmSync(this.dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on("error", reject);
  });
}

function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, "127.0.0.1");
    s.on("connect", () => (s.destroy(), resolve(true)));
    s.on("error", () => resolve(false));
  });
}

// A running program with its WebDriver session.
export class Session {
  constructor(install, driver, driverProcess) {
    this.install = install;
    this.driver = driver;
    this.driverProcess = driverProcess;
  }

  // Calls the page transport; resolves with {ok} or {err} (the rejected value).
  invoke(name, args = {}) {
    return this.driver.executeAsyncScript(
      `const [name, args, done] = arguments;
       window.__VELDRA__.invoke(name, args).then((ok) => done({ ok }), (err) => done({ err }));`,
      name,
      args,
    );
  }

  async value(name, args = {}) {
    const r = await this.invoke(name, args);
    if ("err" in r) throw new Error(`${name} failed: ${r.err}`);
    return r.ok;
  }

  // Records every payload of `event` in the page, for received().
  async record(event) {
    await this.driver.executeAsyncScript(
      `const [event, done] = arguments;
       window.__recorded = window.__recorded || {};
       window.__recorded[event] = [];
       window.__VELDRA__.listen(event, (e) => window.__recorded[event].push(e.payload)).then(() => done());`,
      event,
    );
  }

  received(event) {
    return this.driver.executeScript(
      "return (window.__recorded && window.__recorded[arguments[0]]) || [];",
      event,
    );
  }

  windowState() {
    return this.driver.executeAsyncScript(
      `const done = arguments[0];
       const q = (op) => window.__VELDRA__.invoke("shell:window." + op);
       Promise.all(["is_visible", "is_minimized", "is_maximized", "is_focused"].map(q))
         .then(([visible, minimized, maximized, focused]) => done({ visible, minimized, maximized, focused }));`,
    );
  }

  // A screenshot in the artifacts folder, two animation frames after the last change.
  async screenshot(name) {
    await this.driver.executeAsyncScript(
      "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));",
    );
    const png = await this.driver.takeScreenshot();
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const file = path.join(ARTIFACTS, `${name}.png`);
    fs.writeFileSync(file, Buffer.from(png, "base64"));
    return file;
  }

  // Waits for the program to end by itself; resolves with its exit code.
  waitForExit(timeoutMs = 15000) {
    return waitFor("the program to exit", () => this.install.exitCode() !== null, timeoutMs).then(() =>
      this.install.exitCode(),
    );
  }

  async close() {
    try {
      await this.driver.quit();
    } catch {
      // The program may already have ended.
    }
    const pid = this.install.pid();
    if (pid && this.install.exitCode() === null) {
      try {
        process.kill(pid, "SIGTERM");
      } catch {}
    }
    this.driverProcess.kill();
  }
}

// Ends the program of `session` (when there is one) and removes `install` (when there is
// one) once the program has exited: its web process may otherwise still be writing caches
// into the folder being removed.
export async function closeAndRemove(session, install) {
  await session?.close();
  if (!install) return;
  const pid = install.pid();
  if (pid) {
    const gone = () => {
      try {
        process.kill(pid, 0);
        return false;
      } catch {
        return true;
      }
    };
    await waitFor("the program to exit", gone, 30000).catch(() => {});
  }
  install.remove();
}

// Starts `binary` through a WebKitWebDriver of its own; {driver, driverProcess}.
export async function startDriver(binary, args = []) {
  await ensureWindowManager();
  const port = await freePort();
  const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: "ignore" });
  await waitFor("WebKitWebDriver", () => portOpen(port), 10000);
  const caps = new Capabilities({ "webkitgtk:browserOptions": { binary, args } });
  const executor = new Executor(new HttpClient(`http://127.0.0.1:${port}`));
  const driver = await WebDriver.createSession(executor, caps);
  await driver.manage().setTimeouts({ script: 60000 });
  return { driver, driverProcess };
}

// Starts the program of `install` through WebKitWebDriver and waits until its page runs
// (the window is shown by the page after its first paint); each wait lasts up to
// `timeoutMs`. The files of a previous run's wrapper are removed first, so pid() and
// exitCode() speak of this run.
export async function launch(install, { args = [], waitVisible = true, timeoutMs = 15000 } = {}) {
  for (const f of ["program.pid", "exit-code"]) fs.rmSync(path.join(install.dir, f), { force: true });
  const { driver, driverProcess } = await startDriver(install.wrapper, args);
  const session = new Session(install, driver, driverProcess);
  // Scripts that call the program may take as long as the program's start.
  if (timeoutMs > 60000) await driver.manage().setTimeouts({ script: timeoutMs });
  await waitFor(
    "the page transport",
    () => driver.executeScript("return typeof window.__VELDRA__ === 'object';"),
    timeoutMs,
    100,
  );
  if (waitVisible) {
    await waitFor("the window to be shown", async () => (await session.windowState()).visible, timeoutMs, 100);
  }
  return session;
}

// D-Bus calls as a tray host makes them (gdbus from GLib).
export function gdbus(args) {
  const r = spawnSync("gdbus", ["call", "--session", ...args], { encoding: "utf8", timeout: 10000 });
  if (r.status !== 0) throw new Error(`gdbus ${args.join(" ")}: ${r.stderr}`);
  return r.stdout.trim();
}

// The tray item as a tray host sees it on the session bus: its bus name, and the entries
// of its menu by label (their dbusmenu ids).
export const TRAY_ITEM = "org.kde.StatusNotifierItem";

export function trayName(install) {
  return `${TRAY_ITEM}-${install.pid()}-1`;
}

export function trayMenuEntries(install) {
  const layout = gdbus(["--dest", trayName(install), "--object-path", "/MenuBar",
    "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"]);
  const entries = {};
  for (const m of layout.matchAll(/\((\d+), \{[^}]*'label': <'([^']*)'>/g)) entries[m[2]] = m[1];
  return entries;
}

// Chooses the tray menu's entry labelled `label` as a tray host does.
export function chooseTrayEntry(install, label) {
  const entries = trayMenuEntries(install);
  const id = entries[label];
  if (!id) throw new Error(`no tray menu entry ${label} in ${JSON.stringify(entries)}`);
  gdbus(["--dest", trayName(install), "--object-path", "/MenuBar", "--method",
    "com.canonical.dbusmenu.Event", "--", id, "clicked", "<''>", "0"]);
}

// The tests' own tray host (a StatusNotifierWatcher that reports a registered host) on the
// suite's session bus, for suites that hide the window to the tray. Start it before the
// program; stop() ends it.
export async function startFakeTrayHost() {
  const program = process.env.VELDRA_FAKE_TRAY_HOST;
  if (!program || !fs.existsSync(program)) {
    throw new Error("VELDRA_FAKE_TRAY_HOST must name the fake tray host");
  }
  const host = spawn(program, [], { stdio: ["ignore", "pipe", "inherit"] });
  let out = "";
  host.stdout.on("data", (d) => (out += d));
  await waitFor("the fake tray host", () => out.includes("ready"));
  return {
    stop: async () => {
      if (host.exitCode !== null) return;
      host.kill();
      await new Promise((resolve) => host.once("exit", resolve));
    },
  };
}
