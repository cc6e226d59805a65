// Helpers for the window tests that use the host page the way a user does: elements found
// by their test ids, clicked and typed into through WebDriver; the sample extensions and
// the reference market server that the build makes beside the program; what the X server
// shows of the window.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { By, Key, until } from "selenium-webdriver";
import { PROGRAM, ensureWindowManager, launch, waitFor } from "./harness.mjs";

// The build directory holding the program.
const BUILD = path.dirname(PROGRAM);

// The sample extensions and packages the build lays out (examples/demo-packages).
export const DEMO_EXTENSIONS = process.env.VELDRA_DEMO_EXT_DIR || path.join(BUILD, "examples/demo/extensions");
export const DEMO_PACKAGES = process.env.VELDRA_DEMO_PKG_DIR || path.join(BUILD, "examples/demo/packages");
export const MARKET_PROGRAM = process.env.VELDRA_MARKET_BIN || path.join(BUILD, "veldra-market");

// Fails with the build step to run when a file the build makes is missing.
export function requireBuilt(file, target) {
  if (!fs.existsSync(file)) throw new Error(`${file} is missing: build the ${target} target first`);
  return file;
}

// Ends the program and removes its installation once the program has exited (its web
// process may otherwise still be writing caches into the folder being removed).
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

// Starts the program of `install` and waits, longer than the harness does by default, for
// its window: on a loaded machine the page's start can take tens of seconds.
export async function launchSlow(install) {
  const session = await launch(install, { waitVisible: false });
  await waitFor("the window to be shown", async () => (await session.windowState()).visible, 90000, 100);
  return session;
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

export function readJson(file) {
  return JSON.parse(fs.readFileSync(file, "utf8"));
}

const byTestId = (id) => By.css(`[data-testid="${id}"]`);

// The element with test id `id`, once it is in the page (loaded machines start slowly).
export async function find(session, id, timeoutMs = 30000) {
  return session.driver.wait(until.elementLocated(byTestId(id)), timeoutMs, `element ${id}`);
}

// Every element with test id `id` now (possibly none).
export function findAll(session, id) {
  return session.driver.findElements(byTestId(id));
}

// `id` inside the element with test id `within`.
export async function findIn(session, within, id, timeoutMs = 30000) {
  const parent = await find(session, within, timeoutMs);
  return waitFor(`${id} in ${within}`, async () => (await parent.findElements(byTestId(id)))[0], timeoutMs);
}

export async function click(session, id) {
  const element = await find(session, id);
  await session.driver.wait(until.elementIsEnabled(element), 30000, `${id} enabled`);
  await element.click();
  return element;
}

// Types `text` into the field with test id `id`, then Enter when `submit` is set.
export async function type(session, id, text, { submit = false } = {}) {
  const field = await find(session, id);
  await field.click();
  await field.sendKeys(text);
  if (submit) await field.sendKeys(Key.ENTER);
  return field;
}

// The text an element shows, as the page lays it out, one line per block without blank
// lines (WebDriver's own text of an element comes back empty for some of the primitives
// library's nested views).
export async function shownText(session, element) {
  const text = await session.driver.executeScript("return arguments[0].innerText;", element);
  return text
    .split("\n")
    .map((line) => line.trim())
    .filter(Boolean)
    .join("\n");
}

export async function text(session, id) {
  return shownText(session, await find(session, id));
}

// Waits until the element with test id `id` shows text for which `match` holds; its text.
export function waitForText(session, id, match, timeoutMs = 30000) {
  return waitFor(
    `the text of ${id}`,
    async () => {
      const els = await findAll(session, id);
      if (els.length === 0) return null;
      const t = await shownText(session, els[0]);
      return match(t) ? t : null;
    },
    timeoutMs,
    100,
  );
}

// A choice (a <select>) set to `value` as a user picks it.
export async function choose(session, id, value) {
  const select = await find(session, id);
  await select.click();
  await select.findElement(By.css(`option[value="${value}"]`)).click();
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

// The reference market server over a fresh folder holding `packages` (files copied from
// the build's sample packages) and its market.json. {url, stop(), dir}.
export async function startMarket(packages, info = { rid: "e2e-market", name: { default: "E2E market" } }) {
  requireBuilt(MARKET_PROGRAM, "veldra-market");
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "veldra-e2e-market-"));
  for (const file of packages) {
    fs.copyFileSync(requireBuilt(path.join(DEMO_PACKAGES, file), "demo_packages"), path.join(dir, file));
  }
  fs.writeFileSync(path.join(dir, "market.json"), JSON.stringify(info));
  const child = spawn(MARKET_PROGRAM, ["--root", dir, "--port", "0", "--bind", "127.0.0.1"], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const url = await waitFor(
    "the market server's address",
    () => {
      if (child.exitCode !== null) throw new Error(`veldra-market exited: ${output}`);
      return output.match(/serving (http:\/\/127\.0\.0\.1:\d+)\//)?.[1];
    },
    20000,
  );
  return {
    url,
    dir,
    output: () => output,
    stop() {
      child.kill("SIGTERM");
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
