// The management panels in the real window, used the way a user does: a market source
// served by veldra-market on loopback added in the sources tab, a search and an install
// from a market row, the enable switch of the installed tab writing config.json, the log
// button turned on in the settings and the logs panel filtered by level; screenshots of
// each panel in both themes.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { Install, closeAndRemove, waitFor } from "./harness.mjs";
import {
  DEMO_PACKAGES,
  click,
  configJson,
  find,
  findAll,
  installDemoExtension,
  launchSlow,
  pageTheme,
  readJson,
  shownText,
  startMarket,
  type,
  waitForText,
} from "./ui-helpers.mjs";

const PACKAGES = ["demo.clock-1.2.0.opk", "demo.home-1.0.0.opk", "sample.notes-1.0.0.opk"];

// A log row as the panel shows it: time, level letter (a middle dot when none), category,
// " # ", message.
const ROW = /^(?:\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )?([TDIWE·]) /;

describe("management panels", () => {
  let market;
  let install;
  let session;
  const configFile = () => path.join(install.dir, "storages/config.json");

  before(async () => {
    market = await startMarket(PACKAGES);
    install = new Install({
      "storages/config.json": configJson({
        extensions: ["demo.home", "sample.notes"],
        home: "demo.home",
        log_level: "debug",
      }),
    });
    installDemoExtension(install, "demo.home");
    installDemoExtension(install, "sample.notes");
    session = await launchSlow(install);
    await waitFor("the start sequence to finish", () => install.log().includes("| app # shell ready"), 60000);
  });

  after(async () => {
    await closeAndRemove(session, install);
    await market?.stop();
  });

  test("sources tab: a market source added through the field is listed and stored", async () => {
    await click(session, "header-extensions");
    const tab = await find(session, "nav-sources");
    assert.equal(await tab.getAttribute("aria-selected"), "true");
    await find(session, "sources-empty");
    await type(session, "source-url", `  ${market.url}  `);
    await click(session, "source-add");
    const row = await find(session, "source-e2e-market");
    assert.equal(await shownText(session, row), "E2E market\ne2e-market\nUpdate\nRemove");
    assert.equal(await (await find(session, "source-url")).getAttribute("value"), "");
    assert.equal((await findAll(session, "sources-empty")).length, 0);
    // The trimmed address reached the stored configuration.
    const sources = readJson(configFile()).sources;
    assert.equal(sources.length, 1);
    assert.equal(sources[0].rid, "e2e-market");
    assert.equal(sources[0].url, market.url);
  });

  test("market tab: search, the installed badge, an install from a row with the deferred hint", async () => {
    await click(session, "nav-market");
    await type(session, "market-query", "demo", { submit: true });
    const clock = await find(session, "hit-demo.clock-1.2.0");
    assert.match(await shownText(session, clock), /^Clock\ndemo\.clock · 1\.2\.0 · any\nInstall$/);
    // demo.home 1.0.0 is installed here: a badge instead of the button.
    await find(session, "hit-installed", { within: await find(session, "hit-demo.home-1.0.0") });
    assert.equal((await findAll(session, "hit-sample.notes-1.0.0")).length, 0);

    await click(session, "hit-install", { within: await find(session, "hit-demo.clock-1.2.0") });
    await waitForText(session, "panel-notice", "Downloaded demo.clock 1.2.0 — restart to finish installing. Unsigned package: nothing proves who made it.");
    // The package the market served waits in the package cache for the next start.
    const cache = path.join(install.dir, "caches/extensions");
    const cached = fs.readdirSync(cache).filter((f) => f.startsWith("demo.clock_1.2.0."));
    assert.equal(cached.length, 1);
    assert.deepEqual(
      fs.readFileSync(path.join(cache, cached[0])),
      fs.readFileSync(path.join(DEMO_PACKAGES, "demo.clock-1.2.0.opk")),
    );
    // Not installed yet: the row keeps its button.
    await find(session, "hit-install", { within: await find(session, "hit-demo.clock-1.2.0") });
  });

  test("installed tab: the enable switch writes config.json each time", async () => {
    await click(session, "nav-installed");
    await waitForText(session, "installed-summary", "2 installed · Home: Demo Home");
    const toggle = async () =>
      find(session, "installed-enabled", { within: await find(session, "installed-sample.notes") });
    assert.equal(await (await toggle()).getAttribute("aria-checked"), "true");
    assert.equal(await (await toggle()).getAttribute("title"), "Enabled (click to disable)");

    await (await toggle()).click();
    await waitFor("sample.notes disabled in config.json", () => readJson(configFile()).extensions.length === 1, 30000);
    assert.deepEqual(readJson(configFile()).extensions, ["demo.home"]);
    assert.equal(readJson(configFile()).home, "demo.home");
    const checked = async () => (await toggle()).getAttribute("aria-checked");
    await waitFor("the switch off", async () => (await checked()) === "false", 30000);
    assert.equal(await (await toggle()).getAttribute("title"), "Disabled (click to enable)");

    await (await toggle()).click();
    await waitFor("sample.notes enabled in config.json", () => readJson(configFile()).extensions.length === 2, 30000);
    assert.deepEqual(readJson(configFile()).extensions, ["demo.home", "sample.notes"]);
    await waitFor("the switch on", async () => (await checked()) === "true", 30000);
    // The source added before is still there: the switch writes the whole configuration.
    assert.equal(readJson(configFile()).sources[0].rid, "e2e-market");
  });

  test("settings turn the log button on; the logs panel filters by level", async () => {
    assert.equal((await findAll(session, "header-logs")).length, 0);
    await click(session, "header-settings");
    await click(session, "nav-accessibility");
    const logSwitch = await find(session, "show-log-button");
    assert.equal(await logSwitch.getAttribute("aria-checked"), "false");
    await logSwitch.click();
    await waitFor(
      "showLogButton in settings.json",
      () => readJson(path.join(install.dir, "storages/settings.json")).showLogButton === true,
      30000,
    );
    await click(session, "header-logs");
    await find(session, "logs-panel");

    const rows = async () => {
      const texts = [];
      for (const el of await findAll(session, "log-entry")) texts.push(await shownText(session, el));
      return texts;
    };
    const levelOf = (row) => row.match(ROW)?.[1];
    const all = await waitFor("log rows", async () => {
      const r = await rows();
      return r.some((row) => row.includes("shell ready")) ? r : null;
    }, 30000);
    // Every row is one line of this run's log file, in file order.
    const fileLines = install.log().split("\n").filter(Boolean);
    let from = 0;
    for (const row of all) {
      const first = row.split("\n")[0];
      const at = fileLines.findIndex((l, i) => i >= from && l.replace(/ \| (\w) \| /, " $1 ").startsWith(first));
      assert.ok(at >= 0, `row not in the log file (in order): ${row}`);
      from = at + 1;
    }
    const count = (rowsList, letter) => rowsList.filter((r) => levelOf(r) === letter).length;
    assert.ok(count(all, "I") > 0 && count(all, "D") > 0, "the log holds info and debug lines");

    // Untick Info: only the other levels stay.
    await click(session, "log-level-I");
    assert.equal(await (await find(session, "log-level-I")).getAttribute("aria-checked"), "false");
    const withoutInfo = await waitFor("info rows hidden", async () => {
      const r = await rows();
      return r.length === all.length - count(all, "I") ? r : null;
    }, 30000);
    assert.deepEqual(withoutInfo, all.filter((r) => levelOf(r) !== "I"));

    // Untick Debug too: no debug rows either.
    await click(session, "log-level-D");
    const neither = await waitFor("debug rows hidden", async () => {
      const r = await rows();
      return r.length === all.length - count(all, "I") - count(all, "D") ? r : null;
    }, 30000);
    assert.ok(neither.every((r) => !["I", "D"].includes(levelOf(r))), neither.join("\n"));

    // Only Info again, then a message filter: the start's "shell ready" line.
    for (const letter of ["T", "W", "E"]) await click(session, `log-level-${letter}`);
    await click(session, "log-level-I");
    await type(session, "log-message", "SHELL READY");
    const ready = await waitFor("the matching row", async () => {
      const r = await rows();
      return r.length === 1 ? r : null;
    }, 30000);
    assert.match(ready[0], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} I app # shell ready$/);
    // Nothing at Info matches a text that is not there.
    await type(session, "log-message", " nowhere");
    await waitForText(session, "log-empty", "No matching log entries.");
  });

  test("each panel in the light and the dark theme", async () => {
    const settings = path.join(install.dir, "storages/settings.json");
    const shots = [];
    // The appearance button goes system, light, dark.
    for (const theme of ["light", "dark"]) {
      await click(session, "header-appearance");
      await waitFor(`theme ${theme} saved`, () => readJson(settings).theme === theme, 30000);
      await waitFor(`the ${theme} theme`, async () => (await pageTheme(session)) === theme, 30000);
      for (const [panel, button] of [
        ["extensions", "header-extensions"],
        ["settings", "header-settings"],
        ["logs", "header-logs"],
      ]) {
        await click(session, button);
        await find(session, `${panel}-panel`);
        // One panel at a time.
        for (const other of ["extensions", "settings", "logs"].filter((p) => p !== panel)) {
          assert.equal((await findAll(session, `${other}-panel`)).length, 0);
        }
        shots.push(await session.screenshot(`panel-${panel}-${theme}`));
      }
    }
    assert.equal(shots.length, 6);
    for (const file of shots) assert.ok(fs.statSync(file).size > 0, file);
  });
});
