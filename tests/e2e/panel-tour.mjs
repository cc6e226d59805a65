// A walk through every panel state, one screenshot each, for the pictures in docs/images:
// three installations (a working one with a market source, one whose configuration and
// settings files do not load, and a fresh one without a home extension). Each state is
// reached the way a user reaches it and checked to be on screen before it is taken.
// Needs the sample packages, veldra-market and the real page built (see screenshot.mjs).
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Key } from "selenium-webdriver";
import { Install, closeAndRemove, waitFor } from "./harness.mjs";
import {
  click,
  configJson,
  find,
  findAll,
  installDemoExtension,
  launchSlow,
  openPanel,
  pageTheme,
  readJson,
  startMarket,
  type,
} from "./ui-helpers.mjs";

const PACKAGES = ["demo.clock-1.2.0.opk", "demo.home-1.0.0.opk", "sample.notes-1.0.0.opk"];

// Closes whatever panel is open (Escape closes the topmost one).
async function closePanel(session) {
  await session.driver.actions().sendKeys(Key.ESCAPE).perform();
  await waitFor("no panel open", async () => {
    for (const p of ["extensions", "settings", "logs"]) if ((await findAll(session, `${p}-panel`)).length) return false;
    return true;
  });
}

async function shoot(session, out, name, shots) {
  const file = await session.screenshot(name);
  const target = path.join(out, `${name}.png`);
  if (path.resolve(file) !== path.resolve(target)) fs.copyFileSync(file, target);
  shots.push(target);
}

// The working installation: the home page, each tab of the extensions panel through a
// search and an install, a queued removal, the settings sections, the logs, then the
// panels again in the dark theme.
async function working(out, shots) {
  const market = await startMarket(PACKAGES);
  const install = new Install({
    "storages/config.json": configJson({ extensions: ["demo.home", "sample.notes"], home: "demo.home" }),
  });
  installDemoExtension(install, "demo.home");
  installDemoExtension(install, "sample.notes");
  let session;
  try {
    session = await launchSlow(install);
    await waitFor("the start sequence to finish", () => install.log().includes("| app # shell ready"), 90000);
    await find(session, "home-page");
    await shoot(session, out, "window-home", shots);

    await openPanel(session, "extensions", "sources");
    await type(session, "source-url", market.url);
    await click(session, "source-add");
    await find(session, "source-e2e-market");
    await shoot(session, out, "extensions-sources", shots);

    await click(session, "nav-market");
    await find(session, "market-hint");
    await shoot(session, out, "extensions-market-before-search", shots);
    await type(session, "market-query", "demo", { submit: true });
    await find(session, "hit-installed", { within: await find(session, "hit-demo.home-1.0.0") });
    await shoot(session, out, "extensions-market-results", shots);
    await click(session, "hit-install", { within: await find(session, "hit-demo.clock-1.2.0") });
    await find(session, "hit-queued", { within: await find(session, "hit-demo.clock-1.2.0") });
    await shoot(session, out, "extensions-market-install-queued", shots);

    await click(session, "nav-installed");
    await find(session, "pending-demo.clock");
    await shoot(session, out, "extensions-installed-light", shots);
    await click(session, "installed-remove", { within: await find(session, "installed-sample.notes") });
    await find(session, "installed-queued-removal", { within: await find(session, "installed-sample.notes") });
    await shoot(session, out, "extensions-installed-queued", shots);
    await closePanel(session);

    await openPanel(session, "settings");
    await find(session, "font-base-slider");
    await shoot(session, out, "settings-display", shots);
    await click(session, "nav-accessibility");
    await click(session, "show-log-button");
    await waitFor("the log button saved", () => readJson(path.join(install.dir, "storages/settings.json"))?.showLogButton === true);
    await shoot(session, out, "settings-accessibility", shots);
    await closePanel(session);

    await click(session, "header-logs");
    await waitFor("log rows", async () => (await findAll(session, "log-entry")).length > 0);
    await shoot(session, out, "logs", shots);
    await closePanel(session);

    // The appearance button goes system, light, dark.
    for (let i = 0; i < 3 && (await pageTheme(session)) !== "dark"; i += 1) await click(session, "header-appearance");
    await waitFor("the dark theme", async () => (await pageTheme(session)) === "dark");
    await openPanel(session, "settings");
    await find(session, "font-base-slider");
    await shoot(session, out, "settings-panel-dark", shots);
    await closePanel(session);
    await openPanel(session, "extensions", "installed");
    await find(session, "installed-sample.notes");
    await shoot(session, out, "extensions-installed-dark", shots);
  } finally {
    if (session) await closeAndRemove(session, install);
    else install.remove();
    await market.stop();
  }
}

// Files that do not load: the installed tab and the settings panel each say so and offer
// their reset.
async function broken(out, shots) {
  const install = new Install({
    "storages/config.json": '{\n  "extensions": ["demo.home"],\n',
    "storages/settings.json": '["theme", "dark"]\n',
  });
  installDemoExtension(install, "demo.home");
  let session;
  try {
    session = await launchSlow(install);
    await openPanel(session, "extensions", "installed");
    await find(session, "config-broken");
    await shoot(session, out, "extensions-installed-config-broken", shots);
    await closePanel(session);
    await openPanel(session, "settings");
    await find(session, "settings-broken");
    await shoot(session, out, "settings-broken", shots);
  } finally {
    if (session) await closeAndRemove(session, install);
    else install.remove();
  }
}

// A fresh installation: no home extension, a hint that leads to the extensions panel.
async function fresh(out, shots) {
  const install = new Install();
  let session;
  try {
    session = await launchSlow(install);
    await find(session, "no-home-hint");
    await shoot(session, out, "window-no-home", shots);
  } finally {
    if (session) await closeAndRemove(session, install);
    else install.remove();
  }
}

// A development link (`veldra-cli dev`) beside an installed extension: its "Development"
// row, then the notice of a re-import of the page modules (Ctrl+Shift+R, test build).
async function development(out, shots) {
  const install = new Install({
    "storages/config.json": configJson({ extensions: ["demo.home", "acme.greeter"], home: "demo.home" }),
  });
  installDemoExtension(install, "demo.home");
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "veldra-dev-folder-"));
  fs.writeFileSync(
    path.join(folder, "meta.json"),
    JSON.stringify({
      eid: "acme.greeter",
      version: "0.1.0",
      name: { default: "Greeter (work in progress)" },
      description: { default: "A folder linked with veldra-cli dev" },
      ui: { entry: "index.js" },
    }),
  );
  fs.writeFileSync(path.join(folder, "index.js"), "export default { run(ctx) { ctx.logger.info('greeter ran'); } };\n");
  fs.symlinkSync(folder, path.join(install.dir, "extensions", "acme.greeter"));
  let session;
  try {
    session = await launchSlow(install);
    await waitFor("the start sequence to finish", () => install.log().includes("| app # shell ready"), 90000);
    await openPanel(session, "extensions", "installed");
    await find(session, "installed-development", { within: await find(session, "installed-acme.greeter") });
    await shoot(session, out, "extensions-installed-development", shots);
    await closePanel(session);
    await session.driver.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys("r").keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();
    await find(session, "dev-reload-notice");
    await shoot(session, out, "window-dev-reload", shots);
  } finally {
    if (session) await closeAndRemove(session, install);
    else install.remove();
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

const STEPS = { working, broken, fresh, development };

// Writes every state's picture into `out` (or only those of the named steps); their paths.
export async function panelTour(out, only = []) {
  fs.mkdirSync(out, { recursive: true });
  const shots = [];
  for (const [name, step] of Object.entries(STEPS)) {
    if (only.length === 0 || only.includes(name)) await step(out, shots);
  }
  return shots;
}
