// Helpers for the window tests that use the host page the way a user does: elements found
// by their test ids, clicked and typed into through WebDriver; the sample extensions and
// the reference market server that the build makes beside the program; what the X server
// shows of the window.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { By, Key } from "selenium-webdriver";
import { PROGRAM, ensureWindowManager, launch, waitFor } from "./harness.mjs";

// The build directory holding the program.
const BUILD = path.dirname(PROGRAM);

// The sample extensions and packages the build lays out (examples/demo-packages).
export const DEMO_EXTENSIONS = process.env.VELDRA_DEMO_EXT_DIR || path.join(BUILD, "examples/demo/extensions");
export const DEMO_PACKAGES = process.env.VELDRA_DEMO_PKG_DIR || path.join(BUILD, "examples/demo/packages");
export const MARKET_PROGRAM = process.env.VELDRA_MARKET_BIN || path.join(BUILD, "veldra-market");

// Starting the program, its web process and the page takes tens of seconds on a loaded
// machine; every wait for the program or its page is this long unless a test says otherwise.
export const SLOW = 90000;

// Fails with the build step to run when a file the build makes is missing.
export function requireBuilt(file, target) {
  if (!fs.existsSync(file)) throw new Error(`${file} is missing: build the ${target} target first`);
  return file;
}

// Starts the program of `install` (the harness's launch, options alike) with every wait
// for the page and the window SLOW long.
export function launchSlow(install, options = {}) {
  return launch(install, { timeoutMs: SLOW, ...options });
}

// A shell configuration as config.json holds it.
export function configJson(fields = {}) {
  return JSON.stringify(
    { version: 1, extensions: [], home: null, log_level: "info", languages: [], sources: [], ...fields },
    null,
    2,
  );
}

// Copies a built sample extension into the installation's extensions folder.
export function installDemoExtension(install, eid) {
  const from = requireBuilt(path.join(DEMO_EXTENSIONS, eid), "demo_packages");
  fs.cpSync(from, path.join(install.dir, "extensions", eid), { recursive: true });
}

// The JSON document in `file`; null while there is no such file.
export function readJson(file) {
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")) : null;
}

const byTestId = (id) => By.css(`[data-testid="${id}"]`);

// Every element with test id `id` now, in the page or inside the element `within`
// (possibly none).
export function findAll(session, id, { within = null } = {}) {
  return (within ?? session.driver).findElements(byTestId(id));
}

// The element with test id `id` (inside the element `within` when given), once it is in
// the page and shown.
export async function find(session, id, { within = null, timeoutMs = SLOW } = {}) {
  return waitFor(
    `element ${id}`,
    async () => {
      const found = await findAll(session, id, { within });
      return found.length > 0 && (await found[0].isDisplayed()) ? found[0] : null;
    },
    timeoutMs,
    100,
  );
}

// The test ids on the page that start with `prefix`, in document order.
export function testIds(session, prefix) {
  return session.driver.executeScript(
    `return [...document.querySelectorAll('[data-testid^="' + arguments[0] + '"]')].map((e) => e.dataset.testid);`,
    prefix,
  );
}

// Presses a control once it is enabled, both as a form control and as the primitives
// library's pressables say it (aria-disabled); the element.
export async function click(session, id, { within = null } = {}) {
  const element = await find(session, id, { within });
  await waitFor(
    `${id} to be enabled`,
    async () => (await element.isEnabled()) && (await element.getAttribute("aria-disabled")) !== "true",
    SLOW,
    100,
  );
  await element.click();
  return element;
}

// Presses a control from inside the page, as its own click handler sees a click. For a
// press that hides the window: WebDriver's click was seen never to answer when the
// window went hidden during it, which blocks every later WebDriver call.
export async function pressInPage(session, id) {
  const element = await find(session, id);
  await session.driver.executeScript("arguments[0].click();", element);
}

// Types `text` into the field with test id `id` after what it holds, then Enter when
// `submit` is set; the field.
export async function type(session, id, text, { within = null, submit = false } = {}) {
  const field = await find(session, id, { within });
  await field.click();
  await field.sendKeys(text);
  if (submit) await field.sendKeys(Key.ENTER);
  return field;
}

// Picks the option with `value` of the select element `id`.
export async function choose(session, id, value, { within = null } = {}) {
  const select = await find(session, id, { within });
  await select.findElement(By.css(`option[value="${value}"]`)).click();
}

// The text an element shows, as the page lays it out, one line per block without blank
// lines (WebDriver's own text of an element comes back empty for some of the primitives
// library's nested views; innerText is what a user sees).
export async function shownText(session, element) {
  const text = await session.driver.executeScript("return arguments[0].innerText;", element);
  return text
    .split("\n")
    .map((line) => line.trim())
    .filter(Boolean)
    .join("\n");
}

// The shown text of the element with test id `id` (inside `within` when given).
export async function text(session, id, { within = null } = {}) {
  return shownText(session, await find(session, id, { within }));
}

// Waits until the element with test id `id` (inside `within` when given) shows a text
// that `match` accepts (a RegExp it matches or a string it equals); that text.
export function waitForText(session, id, match, { within = null, timeoutMs = SLOW } = {}) {
  const ok = (t) => (match instanceof RegExp ? match.test(t) : t === match);
  return waitFor(
    `the text of ${id} to be ${match}`,
    async () => {
      const found = await findAll(session, id, { within });
      if (found.length === 0) return null;
      const t = await shownText(session, found[0]);
      return ok(t) ? t : null;
    },
    timeoutMs,
    100,
  );
}

// Opens a management panel from the header, and one of its tabs or sections when `nav`
// is given; the panel.
export async function openPanel(session, panel, nav = null) {
  await click(session, `header-${panel}`);
  const frame = await find(session, `${panel}-panel`);
  if (nav) await click(session, `nav-${nav}`, { within: frame });
  return frame;
}

// The theme the page applied.
export function pageTheme(session) {
  return session.driver.executeScript("return document.documentElement.dataset.theme;");
}

// The colour the X server shows at (x, y) of the screen, as "#rrggbb".
export function screenPixel(x, y) {
  const out = execFileSync("import", ["-window", "root", "-crop", `1x1+${x}+${y}`, "-depth", "8", "txt:-"], {
    encoding: "utf8",
  });
  const hex = out.match(/#([0-9A-Fa-f]{6})\b/);
  if (!hex) throw new Error(`no pixel in: ${out}`);
  return `#${hex[1].toLowerCase()}`;
}

// What the X server shows at (dx, dy) of the window, once two captures a moment apart agree
// (a frame may take a while to reach the screen on a loaded machine).
export async function windowPixel(session, dx, dy) {
  const { x, y } = await session.value("shell:window.outer_position");
  let last = null;
  return waitFor(
    "a steady screen",
    () => {
      const now = screenPixel(x + dx, y + dy);
      const steady = now === last;
      last = now;
      return steady ? now : null;
    },
    15000,
    200,
  );
}

// Times (Date.now()) at which the window manager's client list changed, with the list;
// start it before the program. stop() ends the watcher.
export async function watchClientList() {
  await ensureWindowManager();
  const changes = [];
  const spy = spawn("xprop", ["-spy", "-root", "_NET_CLIENT_LIST"], { stdio: ["ignore", "pipe", "ignore"] });
  let pending = "";
  spy.stdout.on("data", (data) => {
    const at = Date.now();
    pending += data;
    const lines = pending.split("\n");
    pending = lines.pop();
    for (const line of lines) changes.push({ at, windows: line.match(/0x[0-9a-f]+/g) ?? [] });
  });
  await waitFor("the client list watcher", () => changes.length > 0, 10000);
  return { changes, stop: () => spy.kill() };
}

// The reference market server on a free port of 127.0.0.1, over a fresh folder holding
// `packages` (file names of the build's sample packages, copied) and its market.json:
// {url, rid, dir, output(), stop()}; stop() resolves once the server has ended and its
// folder is gone.
export async function startMarket(packages, info = { rid: "e2e-market", name: { default: "E2E market" } }) {
  requireBuilt(MARKET_PROGRAM, "veldra-market");
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "veldra-e2e-market-"));
  try {
    for (const file of packages) {
      fs.copyFileSync(requireBuilt(path.join(DEMO_PACKAGES, file), "demo_packages"), path.join(dir, file));
    }
    fs.writeFileSync(path.join(dir, "market.json"), JSON.stringify(info));
  } catch (e) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw e;
  }
  const child = spawn(MARKET_PROGRAM, ["--root", dir, "--port", "0", "--bind", "127.0.0.1"], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const stop = async () => {
    if (child.exitCode === null) child.kill("SIGTERM");
    await exited;
    fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    const url = await waitFor(
      "the market server's address",
      () => {
        if (child.exitCode !== null) throw new Error(`veldra-market exited: ${output}`);
        return output.match(/^veldra-market: serving (http:\/\/127\.0\.0\.1:\d+)\/$/m)?.[1];
      },
      20000,
    );
    return { url, rid: info.rid, dir, output: () => output, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}
