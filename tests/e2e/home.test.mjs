// The host page in the real window with a home extension: the start (the window appears
// only after the page has painted), the header, the home extension's page in the home slot,
// a command that the extension's native library sends to the page through the command hub,
// and the appearance button with the window background following the theme.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { Install, closeAndRemove, waitFor } from "./harness.mjs";
import {
  click,
  configJson,
  find,
  findAll,
  installDemoExtension,
  launchSlow,
  pageTheme,
  readJson,
  shownText,
  waitForText,
  watchClientList,
  windowPixel,
} from "./ui-helpers.mjs";

// The header's surface colour in each palette; also the window background the page asks for.
const HEADER = { dark: "#161616", light: "#ffffff" };
// An empty spot of the header bar, between the logo and the buttons.
const HEADER_SPOT = [700, 36];

describe("host page with the demo home extension", () => {
  let install;
  let session;
  let clients;
  let launchedAt;

  before(async () => {
    install = new Install({
      "storages/config.json": configJson({ extensions: ["demo.home"], home: "demo.home", log_level: "debug" }),
    });
    installDemoExtension(install, "demo.home");
    // Watch the window manager's client list from before the start: a window joins it
    // when it is mapped.
    clients = await watchClientList();
    launchedAt = Date.now();
    session = await launchSlow(install);
    await session.record("quarn-bus-event");
    await session.record("quarn-cmd-request");
  });

  // Events of `event` recorded since `from` of them had been seen.
  const since = async (event, from, subject) =>
    (await session.received(event)).slice(from).filter((e) => !subject || e.subject === subject);

  after(async () => {
    clients?.stop();
    await closeAndRemove(session, install);
  });

  test("the window is mapped only after the page's first paint", async () => {
    const mapped = clients.changes.find((c) => c.at >= launchedAt && c.windows.length > 0);
    assert.ok(mapped, `no window joined the client list: ${JSON.stringify(clients.changes)}`);
    // Exactly one window appeared, and it belongs to the program WebDriver talks to.
    assert.equal(mapped.windows.length, 1);
    const owner = execFileSync("xprop", ["-id", mapped.windows[0], "_NET_WM_PID"], { encoding: "utf8" });
    assert.equal(owner.trim(), `_NET_WM_PID(CARDINAL) = ${install.pid()}`);
    const paint = await session.driver.executeScript(
      `const p = performance.getEntriesByName("first-contentful-paint")[0];
       return p ? performance.timeOrigin + p.startTime : null;`,
    );
    assert.ok(paint, "the page reported no first contentful paint");
    assert.ok(
      paint < mapped.at,
      `first paint at ${new Date(paint).toISOString()}, window mapped at ${new Date(mapped.at).toISOString()}`,
    );
    // The start sequence ran through, in its order.
    await waitFor("the start sequence to finish", () => install.log().includes("| app # shell ready"), 60000);
    const lines = install.log().split("\n");
    const at = (needle) => lines.findIndex((l) => l.includes(needle));
    assert.ok(at("app # shell UI bootstrapping") >= 0);
    assert.ok(at("app # shell UI bootstrapping") < at("app # loaded 1/1 extension(s); home=demo.home"));
    assert.ok(at("app # loaded 1/1 extension(s); home=demo.home") < at("app # shell ready"));
  });

  test("the header and the home extension's page in the home slot", async () => {
    const header = ["header-appearance", "header-extensions", "header-settings"];
    for (const id of [...header, "window-minimize", "window-maximize", "window-close"]) {
      assert.ok(await (await find(session, id)).isDisplayed(), `${id} is shown`);
    }
    // No log button unless the setting asks for it.
    assert.equal((await findAll(session, "header-logs")).length, 0);
    assert.equal(await (await find(session, "header-settings")).getAttribute("title"), "Settings");

    const home = await find(session, "demo-home", { within: await find(session, "home-page") });
    assert.match(await shownText(session, home), /Demo Home/);
    // The cards reached the extension's native library and its storage.
    const system = await waitForText(session, "demo-native-system", /Linux/);
    assert.match(system, /^Linux \S+ \(x86_64\), up /);
    await waitForText(session, "demo-storage-visits", "This page was opened 1 time.");
    assert.deepEqual(readJson(path.join(install.dir, "storages/demo.home/visits.json")), { visits: 1 });
    await session.screenshot("home-page");
  });

  test("the native library asks the page through the command hub and publishes the answer", async () => {
    const busFrom = (await session.received("quarn-bus-event")).length;
    const requestFrom = (await session.received("quarn-cmd-request")).length;
    const [theme, language] = await session.driver.executeScript(
      "return [document.documentElement.dataset.theme, document.documentElement.lang];",
    );
    // The user presses the card's button; the library calls the page's command from its own
    // thread.
    await click(session, "demo-hub-page");
    const answer = await waitFor(
      "the answer on the bus",
      async () => (await since("quarn-bus-event", busFrom, "demo.home.answer"))[0],
      30000,
    );
    assert.deepEqual(JSON.parse(answer.payload_json), { ok: { asked: "describe", theme, language } });
    const requests = await since("quarn-cmd-request", requestFrom);
    assert.equal(requests.length, 1);
    assert.equal(requests[0].name, "demo.home.describe");
    assert.equal(requests[0].argsJson, '{"question":"describe"}');
    // The page shows what the library got back.
    const shown = await waitForText(session, "demo-hub-page-answer", /"asked":"describe"/);
    const got = JSON.stringify({ asked: "describe", theme, language });
    assert.equal(shown, `The library asked this page and got: ${got}`);
  });

  test("the appearance button cycles system, light, dark; saves the theme; the window shows it", async () => {
    const system = (await session.driver.executeScript("return matchMedia('(prefers-color-scheme: light)').matches;"))
      ? "light"
      : "dark";
    assert.equal(await pageTheme(session), system);
    assert.equal(await windowPixel(session, ...HEADER_SPOT), HEADER[system]);
    const settings = path.join(install.dir, "storages/settings.json");
    const busFrom = (await session.received("quarn-bus-event")).length;
    const seen = [];
    for (const expected of ["light", "dark", "system"]) {
      await click(session, "header-appearance");
      await waitFor(`settings.json to hold theme ${expected}`, () => readJson(settings).theme === expected, 30000);
      const resolved = expected === "system" ? system : expected;
      await waitFor(`data-theme ${resolved}`, async () => (await pageTheme(session)) === resolved, 30000);
      seen.push([
        expected,
        await pageTheme(session),
        await (await find(session, "header-appearance")).getAttribute("title"),
        await windowPixel(session, ...HEADER_SPOT),
      ]);
      await session.screenshot(`home-theme-${expected}`);
    }
    assert.deepEqual(seen, [
      ["light", "light", "Appearance (Light)", HEADER.light],
      ["dark", "dark", "Appearance (Dark)", HEADER.dark],
      ["system", system, "Appearance (System)", HEADER[system]],
    ]);
    // Extensions heard each resolved theme on the bus.
    const skins = await waitFor("three skin changes", async () => {
      const e = await since("quarn-bus-event", busFrom, "App.Skin.Changed");
      return e.length >= 3 ? e : null;
    }, 30000);
    assert.deepEqual(
      skins.map((e) => JSON.parse(e.payload_json).theme),
      ["light", "dark", system],
    );
    // Each change also set the window's background (the view paints it only where the page
    // has not painted yet, so it is not seen here): the program took every one of them,
    // else the page would have logged the refusal.
    assert.doesNotMatch(install.log(), /setBackgroundColor:/);
  });
});
