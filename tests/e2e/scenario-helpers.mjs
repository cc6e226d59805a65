// Helpers for the whole-product scenario: the reference market on a loopback port, program
// runs that end like a user ends them, and the host page's controls found by test id.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { By } from "selenium-webdriver";
import { PROGRAM, Session, gdbus, startDriver, waitFor } from "./harness.mjs";

const BUILD = path.dirname(PROGRAM);
export const MARKET_BIN = process.env.VELDRA_MARKET_BIN || path.join(BUILD, "veldra-market");
export const PACKAGES = process.env.VELDRA_DEMO_PACKAGES || path.join(BUILD, "examples/demo/packages");

// Starting the program, its web process and the page takes tens of seconds on a loaded
// machine; every wait for the program is this long.
export const SLOW = 90000;

// veldra-market serving `packages` (file names in PACKAGES) from a folder of its own, on a
// free port of 127.0.0.1: {url, rid, stop()}.
export async function startMarket(packages, info) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "veldra-market-"));
  for (const p of packages) fs.copyFileSync(path.join(PACKAGES, p), path.join(dir, p));
  fs.writeFileSync(path.join(dir, "market.json"), JSON.stringify(info));
  const child = spawn(MARKET_BIN, ["--root", dir, "--port", "0", "--bind", "127.0.0.1"], {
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
    const url = await waitFor("veldra-market to listen", () => {
      if (child.exitCode !== null) throw new Error(`veldra-market ended: ${output}`);
      return output.match(/^veldra-market: serving (http:\/\/\S+?)\/?$/m)?.[1];
    }, 20000);
    return { url, rid: info.rid, stop, output: () => output };
  } catch (e) {
    await stop();
    throw e;
  }
}

// Starts the program of `install` through WebKitWebDriver, like the harness's launch but
// with waits long enough for a loaded machine. The files of the previous run's wrapper
// are removed first, so pid() and exitCode() speak of this run.
export async function start(install, { args = [] } = {}) {
  for (const f of ["program.pid", "exit-code"]) fs.rmSync(path.join(install.dir, f), { force: true });
  const { driver, driverProcess } = await startDriver(install.wrapper, args);
  const session = new Session(install, driver, driverProcess);
  await driver.manage().setTimeouts({ script: SLOW, implicit: 0 });
  await waitFor("the page transport", () =>
    driver.executeScript("return typeof window.__VELDRA__ === 'object';"), SLOW, 200);
  await waitFor("the window to be shown", async () => (await session.windowState()).visible, SLOW, 200);
  return session;
}

// This run's log, as the program hands it to the page.
export function runLog(session) {
  return session.value("read_session_log");
}

// Waits until the page of this run has started its extensions (configured, booted, run).
export function waitReady(session) {
  return waitFor("the page to start its extensions", async () => / # shell ready$/m.test(await runLog(session)),
    SLOW, 250);
}

// Ends a run as a user does, with the page's own close button; with the close action
// "exit" the program ends by itself. Resolves with its exit code.
export async function closeWithButton(session) {
  // The page goes away with the window, so the click itself may not answer.
  await click(session, "window-close").catch(() => {});
  const code = await session.waitForExit(SLOW);
  await session.close();
  return code;
}

const css = (id) => By.css(`[data-testid="${id}"]`);

// The element with test id `id` (inside `within` when given), once it exists and shows.
export async function element(session, id, within = null) {
  return waitFor(`element ${id}`, async () => {
    const found = await (within ?? session.driver).findElements(css(id));
    return found.length > 0 && (await found[0].isDisplayed()) ? found[0] : null;
  }, SLOW, 100);
}

// The test ids on the page that start with `prefix`, in document order.
export function testIds(session, prefix) {
  return session.driver.executeScript(
    `return [...document.querySelectorAll('[data-testid^="' + arguments[0] + '"]')].map((e) => e.dataset.testid);`,
    prefix,
  );
}

export async function absent(session, id) {
  return (await session.driver.findElements(css(id))).length === 0;
}

// The rendered text of an element, its non-empty lines joined by line feeds (WebDriver's
// own text of the page's elements can come back empty; innerText is what a user sees).
export async function innerText(session, el) {
  const t = await session.driver.executeScript("return arguments[0].innerText;", el);
  return t.split("\n").map((l) => l.trim()).filter((l) => l !== "").join("\n");
}

export async function text(session, id, within = null) {
  return innerText(session, await element(session, id, within));
}

// Waits until the text of `id` passes `check` (a RegExp or a string it must equal).
export async function waitText(session, id, check, within = null) {
  const ok = (t) => (check instanceof RegExp ? check.test(t) : t === check);
  return waitFor(`text of ${id} to be ${check}`, async () => {
    const found = await (within ?? session.driver).findElements(css(id));
    if (found.length === 0) return null;
    const t = await innerText(session, found[0]);
    return ok(t) ? t : null;
  }, SLOW, 100);
}

// Presses a control once it is enabled.
export async function click(session, id, within = null) {
  const el = await element(session, id, within);
  await waitFor(`${id} to be enabled`, async () => (await el.getAttribute("aria-disabled")) !== "true", SLOW, 100);
  await el.click();
}

// Presses a control from inside the page, as its own click handler sees a click. For a
// press that hides the window: WebDriver's click was seen never to answer when the
// window went hidden during it, which blocks every later WebDriver call.
export async function pressInPage(session, id) {
  const el = await element(session, id);
  await session.driver.executeScript("arguments[0].click();", el);
}

export async function type(session, id, keys) {
  const el = await element(session, id);
  await el.clear();
  await el.sendKeys(keys);
}

// Picks the option with `value` of the select element `id`.
export async function choose(session, id, value) {
  const select = await element(session, id);
  await select.findElement(By.css(`option[value="${value}"]`)).click();
}

// Opens a management panel from the header and one of its tabs or sections.
export async function openPanel(session, panel, nav = null) {
  await click(session, `header-${panel}`);
  const frame = await element(session, `${panel}-panel`);
  if (nav) await click(session, `nav-${nav}`, frame);
  return frame;
}

export function readJson(install, rel) {
  const p = path.join(install.dir, rel);
  return fs.existsSync(p) ? JSON.parse(fs.readFileSync(p, "utf8")) : null;
}

export function exists(install, rel) {
  return fs.existsSync(path.join(install.dir, rel));
}

// Chooses the tray menu's entry labelled `label` as a tray host does, over D-Bus.
export function chooseTrayEntry(install, label) {
  const item = "org.kde.StatusNotifierItem";
  const dest = ["--dest", `${item}-${install.pid()}-1`, "--object-path", "/MenuBar"];
  const layout = gdbus([...dest, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"]);
  const id = [...layout.matchAll(/\((\d+), \{[^}]*'label': <'([^']*)'>/g)].find((m) => m[2] === label)?.[1];
  if (!id) throw new Error(`no tray menu entry ${label} in ${layout}`);
  gdbus([...dest, "--method", "com.canonical.dbusmenu.Event", "--", id, "clicked", "<''>", "0"]);
}
