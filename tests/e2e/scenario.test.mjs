// The whole product as a user meets it, in one data root that starts empty: a market source
// added and searched in the extensions panel, Demo Home (a page module with a native
// library) installed from it, applied by the next start and made the home page, its
// library answering the page through the capability, the bus and the command hub, then
// uninstalled; at last hide-to-tray, a second start with a link, and quit from the tray.
// Every step runs a new process of the program, as a restart by the user does.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import {
  ARTIFACTS,
  Install,
  chooseTrayEntry,
  closeAndRemove,
  startFakeTrayHost,
  waitFor,
} from "./harness.mjs";
import { closeWithButton, runLog, waitReady } from "./scenario-helpers.mjs";
import {
  DEMO_PACKAGES,
  SLOW,
  choose,
  click,
  find,
  findAll,
  launchSlow,
  openPanel,
  pressInPage,
  readJson,
  requireBuilt,
  shownText,
  startMarket,
  testIds,
  text,
  type,
  waitForText,
} from "./ui-helpers.mjs";

const EID = "demo.home";
const VERSION = "1.0.0";
const TARGET = "linux-x86_64";
const PACKAGE = `${EID}-${VERSION}.opk`;
const MARKET = { rid: "scenario-market", name: { default: "Scenario Market" } };
const LINK = "veldra://open?x=1";

// The panels' texts are checked in English: the page follows the system's language
// (LANGUAGE for the web view); the character set stays UTF-8 for gdbus's output.
process.env.LANG = "C.UTF-8";
process.env.LANGUAGE = "en";

describe("the whole product, from an empty data root to quit", () => {
  let install;
  let market;
  let session;
  let failed = false;

  // The steps build on each other: after a failure the later ones are skipped rather
  // than failing for the same reason. A step that hangs (a WebDriver call that never
  // answers) fails on its own time-out rather than running into the runner's limit.
  const step = (name, body) =>
    test(name, { timeout: 240000 }, async (t) => {
      if (failed) return t.skip("an earlier step failed");
      try {
        await body();
      } catch (e) {
        failed = true;
        await session?.screenshot(`scenario-failed-${name.split(":")[0]}`).catch(() => {});
        throw e;
      }
    });

  const invoke = (name, args) => session.value(name, args);
  // A stored JSON document of the data root (null while absent), and whether a path exists.
  const stored = (rel) => readJson(path.join(install.dir, rel));
  const exists = (rel) => fs.existsSync(path.join(install.dir, rel));
  const busEvents = async (subject) =>
    (await session.received("quarn-bus-event")).filter((e) => e.subject === subject);

  let trayHost;

  before(async () => {
    // Hiding to the tray needs a tray host on the session bus.
    trayHost = await startFakeTrayHost();
    requireBuilt(path.join(DEMO_PACKAGES, PACKAGE), "demo_packages");
    const served = fs.readdirSync(DEMO_PACKAGES).filter((f) => f.endsWith(".opk"));
    market = await startMarket(served, MARKET);
    install = new Install();
  });

  after(async () => {
    await session?.close();
    await market?.stop();
    await trayHost?.stop();
    // The program's logs of every run stay with the screenshots.
    if (install && fs.existsSync(path.join(install.dir, "logs"))) {
      const logs = path.join(ARTIFACTS, "scenario-logs");
      fs.rmSync(logs, { recursive: true, force: true });
      fs.cpSync(path.join(install.dir, "logs"), logs, { recursive: true });
    }
    await closeAndRemove(null, install);
  });

  step("1: an empty data root; the source is added, searched and Demo Home queued", async () => {
    assert.deepEqual(fs.readdirSync(install.dir).sort(), ["run-veldra-test", "veldra-test"]);
    session = await launchSlow(install);
    await waitReady(session);

    // Sources tab, selected when the panel opens.
    await openPanel(session, "extensions");
    assert.equal(await text(session, "sources-empty"), "No sources added yet.");
    await type(session, "source-url", `  ${market.url}/ `);
    await click(session, "source-add");
    const row = await find(session, `source-${market.rid}`);
    assert.equal(await shownText(session, row), `Scenario Market\n${market.rid}\nUpdate\nRemove`);
    assert.equal(await (await find(session, "source-url")).getAttribute("value"), "");
    assert.deepEqual(stored("storages/config.json").sources, [
      { rid: market.rid, name: MARKET.name, url: market.url },
    ]);

    // Market tab: a search for "home" finds Demo Home and not the other packages.
    await click(session, "nav-market");
    await type(session, "market-query", "home", { submit: true });
    const hit = await find(session, `hit-${EID}-${VERSION}`);
    assert.equal(await shownText(session, hit), `Demo Home\n${EID} · ${VERSION} · ${TARGET}\nInstall`);
    const rows = (await testIds(session, "hit-")).filter((id) => !id.startsWith("hit-install"));
    assert.deepEqual(rows, [`hit-${EID}-${VERSION}`]);
    await session.screenshot("scenario-1-market");

    await click(session, "hit-install", { within: hit });
    await waitForText(session, "panel-notice", `Downloaded ${EID} ${VERSION} — restart to finish installing. Unsigned package: nothing proves who made it.`);
    // Queued only: the package waits in the cache with its marker.
    const cached = `${EID}_${VERSION}.${TARGET}`;
    assert.equal(fs.readFileSync(path.join(install.dir, `extensions/${EID}.install`), "utf8"), cached);
    assert.deepEqual(
      fs.readFileSync(path.join(install.dir, "caches/extensions", cached)),
      fs.readFileSync(path.join(DEMO_PACKAGES, PACKAGE)),
    );
    assert.equal(exists(`extensions/${EID}`), false);
    assert.deepEqual(await invoke("list_extensions"), []);

    assert.equal(await closeWithButton(session), 0);
  });

  step("2: the next start installs it; the installed tab makes it the home", async () => {
    session = await launchSlow(install);
    await waitReady(session);
    const log = await runLog(session);
    assert.match(log, /startup: applied 1 pending install\/uninstall marker\(s\)/);
    assert.match(log, /startup: installed `demo\.home` 1\.0\.0/);
    assert.equal(exists(`extensions/${EID}.install`), false);
    assert.deepEqual(fs.readdirSync(path.join(install.dir, "caches/extensions")), []);
    assert.ok(exists(`extensions/${EID}/native/${TARGET}/home.so`));
    const listed = await invoke("list_extensions");
    assert.deepEqual(listed.map((e) => [e.eid, e.version]), [[EID, VERSION]]);
    assert.deepEqual(stored("storages/config.json").extensions, [EID]);

    // The stored source serves this run too; the hit is now marked as installed.
    await openPanel(session, "extensions", "market");
    await type(session, "market-query", "home", { submit: true });
    const hit = await find(session, `hit-${EID}-${VERSION}`);
    assert.equal(await text(session, "hit-installed", { within: hit }), "Installed");

    await click(session, "nav-installed");
    const row = await find(session, `installed-${EID}`);
    await waitForText(session, "installed-summary", "1 installed · Home: None");
    await click(session, "installed-set-home", { within: row });
    await find(session, "installed-home", { within: row });
    await waitForText(session, "installed-summary", "1 installed · Home: Demo Home");
    const config = stored("storages/config.json");
    assert.equal(config.home, EID);
    assert.deepEqual(config.extensions, [EID]);

    assert.equal(await closeWithButton(session), 0);
  });

  step("3: the third start shows its page as home, its library answering the page", async () => {
    session = await launchSlow(install);
    await session.record("quarn-bus-event");
    await session.record("quarn-cmd-request");
    await waitReady(session);
    assert.match(await runLog(session), /loaded 1\/1 extension\(s\); home=demo\.home/);
    const pid = install.pid();

    // The home page's cards, each filled once on load.
    const home = await find(session, "demo-home", { within: await find(session, "home-page") });
    await waitForText(session, "demo-native-system", new RegExp(`^Linux .*, process ${pid}$`), { within: home });
    await waitForText(session, "demo-bus-pong", /^Pong #1 from the library after \d+ ms$/, { within: home });
    await waitForText(session, "demo-hub-page-answer",
      /^The library asked this page and got: \{"asked":"describe","theme":"(light|dark)","language":"[^"]+"\}$/,
      { within: home });
    await session.screenshot("scenario-3-home");

    // The capability runs inside the program's own process.
    const system = await invoke("capability_invoke", { capId: EID, cmd: "system", args: {} });
    assert.equal(system.sysname, "Linux");
    assert.equal(system.pid, pid);

    // The bus: a page publish reaches the library, which answers on another subject.
    await invoke("bus_publish", { subject: "demo.home.ping", payloadJson: '{"sentAt":42}' });
    const pong = await waitFor("the library's pong", async () =>
      (await busEvents("demo.home.pong")).find((e) => JSON.parse(e.payload_json).payload.sentAt === 42), SLOW);
    assert.ok(JSON.parse(pong.payload_json).count >= 2, pong.payload_json);
    // Every publish also comes back to the page as it was sent.
    assert.ok((await busEvents("demo.home.ping")).some((e) => e.payload_json === '{"sentAt":42}'));

    // The command hub: the library's worker thread dispatches the page's command and
    // publishes the page's answer. The hub refuses such a dispatch from the main thread,
    // so an answer shows that it came from the library's own thread.
    assert.equal(await invoke("capability_invoke", { capId: EID, cmd: "ask_page", args: { question: "scenario" } }),
      "queued");
    const answer = await waitFor("the page's answer on the bus", async () =>
      (await busEvents("demo.home.answer")).map((e) => JSON.parse(e.payload_json)).find((a) => a.ok?.asked === "scenario"),
      SLOW);
    assert.deepEqual(Object.keys(answer.ok), ["asked", "theme", "language"]);
    const requests = (await session.received("quarn-cmd-request")).filter((r) => r.argsJson.includes("scenario"));
    assert.equal(requests.length, 1);
    assert.equal(requests[0].name, "demo.home.describe");
    assert.ok(Number.isInteger(requests[0].requestId) && requests[0].requestId > 0, JSON.stringify(requests[0]));
    assert.deepEqual(JSON.parse(requests[0].argsJson), { question: "scenario" });
    // The page calls the command the library registered at boot.
    const stats = await invoke("cmd_dispatch", { name: "demo.home.native.stats", argsJson: "" });
    assert.ok(stats.pings >= 2 && stats.answers >= 2, JSON.stringify(stats));
  });

  step("4: uninstalled in the installed tab, it is gone after a restart", async () => {
    await openPanel(session, "extensions", "installed");
    await click(session, "installed-remove", { within: await find(session, `installed-${EID}`) });
    await waitForText(session, "panel-notice", `Queued ${EID} for removal — restart to finish uninstalling.`);
    const config = stored("storages/config.json");
    assert.equal(config.home, null);
    assert.deepEqual(config.extensions, []);
    assert.ok(exists(`extensions/${EID}.uninstall`));
    // Still in place while this run has it loaded.
    assert.ok(exists(`extensions/${EID}/meta.json`));
    assert.equal(await closeWithButton(session), 0);

    session = await launchSlow(install);
    await waitReady(session);
    const log = await runLog(session);
    assert.match(log, /startup: uninstalled `demo\.home`/);
    assert.match(log, /loaded 0\/0 extension\(s\); home=<none>/);
    assert.equal(exists(`extensions/${EID}`), false);
    assert.equal(exists(`extensions/${EID}.uninstall`), false);
    assert.deepEqual(await invoke("list_extensions"), []);
    const after = await invoke("read_shell_config");
    assert.equal(after.home, null);
    assert.deepEqual(after.extensions, []);
    assert.equal((await findAll(session, "demo-home")).length, 0);
    await openPanel(session, "extensions", "installed");
    assert.equal(await text(session, "installed-empty"), "No extensions installed.");
    await click(session, "panel-close");
  });

  step("5: hidden to the tray, shown by a second start with a link, quit from the tray", async () => {
    await openPanel(session, "settings");
    await choose(session, "close-action", "tray");
    await waitFor("closeAction saved", () => stored("storages/settings.json")?.closeAction === "tray");
    await click(session, "panel-close");

    await session.record("quarn://deep-link");
    await pressInPage(session, "window-close");
    await waitFor("the window to hide", async () => !(await session.windowState()).visible, SLOW);
    assert.match(await runLog(session), /close-to-tray: window hidden/);
    assert.equal(install.exitCode(), null);
    process.kill(install.pid(), 0);

    const second = await install.runDirect([LINK], SLOW);
    assert.equal(second.code, 0, second.output);
    await waitFor("the window to show again, focused", async () => {
      const state = await session.windowState();
      return state.visible && state.focused;
    }, SLOW);
    // Once announced by the deep-link support, once from the second start's own argument.
    await waitFor("the link twice", async () => (await session.received("quarn://deep-link")).length >= 2, SLOW);
    await sleep(500);
    assert.deepEqual(await session.received("quarn://deep-link"), [LINK, LINK]);
    const log = await runLog(session);
    assert.ok(log.includes(`second instance launched, argv=["${install.program}", "${LINK}"]`), log);
    assert.ok(log.includes(`deep-link: ${LINK}`), log);

    chooseTrayEntry(install, "退出 Veldra");
    assert.equal(await session.waitForExit(SLOW), 0);
    assert.match(install.log(), /tray: user requested quit/);
  });
});
