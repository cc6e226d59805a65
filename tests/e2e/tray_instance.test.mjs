// Tray, close behaviour, second starts and deep links in the real program. No tray host
// is packaged for the test systems, so the tests play the host: they call the item's
// D-Bus methods themselves.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, afterEach, before, describe, test } from "node:test";
import {
  Install,
  TRAY_ITEM as ITEM,
  chooseTrayEntry,
  closeAndRemove,
  gdbus,
  launch,
  startFakeTrayHost,
  trayMenuEntries,
  trayName,
  waitFor,
} from "./harness.mjs";

function trayCall(install, method, ...args) {
  return gdbus(["--dest", trayName(install), "--object-path", "/StatusNotifierItem",
    "--method", `${ITEM}.${method}`, "--", ...args]);
}

function trayProperty(install, name) {
  return gdbus(["--dest", trayName(install), "--object-path", "/StatusNotifierItem",
    "--method", "org.freedesktop.DBus.Properties.Get", "--", ITEM, name]);
}

async function waitState(session, what, predicate) {
  return waitFor(what, async () => predicate(await session.windowState()));
}

describe("tray, close behaviour, second starts", () => {
  let install;
  let session;
  let trayHost;

  // Hiding to the tray needs a tray host on the session bus.
  before(async () => {
    trayHost = await startFakeTrayHost();
  });
  after(async () => {
    await trayHost?.stop();
  });

  afterEach(async () => {
    await closeAndRemove(session, install);
    session = install = null;
  });

  test("the tray item is on the bus with its tooltip, menu and left-click action", async () => {
    install = new Install();
    session = await launch(install);
    assert.match(trayProperty(install, "Id"), /'quarn\.tray'/);
    assert.match(trayProperty(install, "ToolTip"), /'Veldra'/);
    assert.match(trayProperty(install, "ItemIsMenu"), /false/);
    assert.match(trayProperty(install, "IconPixmap"), /\(32, 32, /);
    assert.deepEqual(Object.keys(trayMenuEntries(install)), ["显示 Veldra", "退出 Veldra"]);

    // Left click (Activate): shows, restores and focuses.
    await session.value("shell:window.minimize");
    await waitState(session, "minimized", (s) => s.minimized);
    trayCall(install, "Activate", "0", "0");
    await waitState(session, "restored and focused", (s) => s.visible && !s.minimized && s.focused);

    // The show entry does the same.
    await session.value("shell:window.minimize");
    await waitState(session, "minimized", (s) => s.minimized);
    chooseTrayEntry(install, "显示 Veldra");
    await waitState(session, "restored", (s) => s.visible && !s.minimized);
  });

  test("quit from the tray ends the program with code 0, also while hidden", async () => {
    install = new Install({ "storages/settings.json": JSON.stringify({ closeAction: "tray" }) });
    session = await launch(install);
    await session.invoke("shell:window.close");
    await waitState(session, "hidden", (s) => !s.visible);
    assert.match(install.log(), /close-to-tray: window hidden/);
    chooseTrayEntry(install, "退出 Veldra");
    assert.equal(await session.waitForExit(), 0);
    assert.match(install.log(), /tray: user requested quit/);
  });

  test("closing with closeAction tray hides; a second start shows the window again", async () => {
    install = new Install({ "storages/settings.json": JSON.stringify({ closeAction: "tray" }) });
    session = await launch(install);
    await session.invoke("shell:window.close");
    await waitState(session, "hidden", (s) => !s.visible);
    const second = await install.runDirect([]);
    assert.equal(second.code, 0, second.output);
    await waitState(session, "shown again", (s) => s.visible);
    assert.match(install.log(), /second instance launched, argv=\[".*veldra-test"\]/);
  });

  test("a second start does not restore a minimised window", async () => {
    install = new Install();
    session = await launch(install);
    await session.value("shell:window.minimize");
    await waitState(session, "minimized", (s) => s.minimized);
    assert.equal((await install.runDirect([])).code, 0);
    await waitFor("the hand-over", () => /second instance launched/.test(install.log()));
    await new Promise((r) => setTimeout(r, 500));
    assert.equal((await session.windowState()).minimized, true);
  });

  for (const [name, settings, warning] of [
    ["an unknown close action", '{"closeAction":"minimize"}',
      'close-to-tray: unknown closeAction value "minimize"; defaulting to exit'],
    ["a malformed settings file", "{", "/storages/settings.json is malformed; defaulting to exit"],
  ]) {
    test(`closing with ${name} quits with the warning`, async () => {
      install = new Install({ "storages/settings.json": settings });
      session = await launch(install);
      // The page goes away with the window, so the call itself may not answer.
      await session.invoke("shell:window.close").catch(() => {});
      assert.equal(await session.waitForExit(), 0);
      assert.ok(install.log().includes(warning), install.log());
    });
  }

  test("a second start with a link hands it over and the page receives it twice", async () => {
    install = new Install();
    session = await launch(install);
    await session.record("quarn://deep-link");
    const second = await install.runDirect(["veldra://open?x=1"]);
    assert.equal(second.code, 0, second.output);
    const got = await waitFor("two deep links", async () => {
      const r = await session.received("quarn://deep-link");
      return r.length >= 2 && r;
    });
    assert.deepEqual(got, ["veldra://open?x=1", "veldra://open?x=1"]);
    assert.match(install.log(), /second instance launched, argv=\[".*veldra-test", "veldra:\/\/open\?x=1"\]/);
    assert.match(install.log(), /deep-link: veldra:\/\/open\?x=1/);

    // Options and plain paths send nothing.
    await session.record("quarn://deep-link");
    for (const arg of ["--flag", "/tmp/some file.opk"]) {
      assert.equal((await install.runDirect([arg])).code, 0);
    }
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(await session.received("quarn://deep-link"), []);
    // The first instance's own start link is for get-current only.
    assert.equal(await session.value("shell:deep_link.get_current"), null);
  });

  test("the program started with a link keeps it for get-current", async () => {
    install = new Install();
    session = await launch(install, { args: ["veldra://start?id=7"] });
    assert.deepEqual(await session.value("shell:deep_link.get_current"), ["veldra://start?id=7"]);
  });

  test("two starts at once: one wins the lock, the other hands over", async () => {
    install = new Install();
    const runs = [install.spawnDirect([]), install.spawnDirect([])];
    try {
      const first = await Promise.race(runs.map((r, i) => r.exited.then((code) => ({ i, code }))));
      assert.equal(first.code, 0, runs[first.i].output());
      const winner = runs[1 - first.i];
      await waitFor("the hand-over to be logged", () => /second instance launched/.test(install.log()));
      assert.equal(winner.child.exitCode, null, "the winner keeps running");
      const log = install.log();
      assert.equal((log.match(/ starting \(/g) || []).length, 2, log);
      // Only the winner went on past the lock to discovery (and markers before it).
      assert.equal((log.match(/discovered 0 extension\(s\)/g) || []).length, 1, log);
      assert.equal((log.match(/second instance launched/g) || []).length, 1, log);
    } finally {
      for (const r of runs) if (r.child.exitCode === null) r.child.kill("SIGTERM");
      await Promise.all(runs.map((r) => r.exited));
    }
  });

  test("a program without its icon stops at setup with the tray's error", async () => {
    install = new Install();
    const run = await install.runDirect([], 30000, { VELDRA_TEST_NO_ICON: "1" });
    assert.notEqual(run.code, 0);
    assert.match(run.output,
      /Failed to setup app: error encountered during setup hook: default_window_icon missing/);
  });

  test("SIGTERM removes the socket and frees the lock for the next start", async () => {
    install = new Install();
    const runtime = fs.mkdtempSync(path.join(os.tmpdir(), "veldra-rt-"));
    const env = { XDG_RUNTIME_DIR: runtime };
    const sockets = () => fs.readdirSync(path.join(runtime, "veldra")).filter((f) => f.endsWith(".sock"));
    try {
      const first = install.spawnDirect([], env);
      await waitFor("the first start to claim the lock", () => /discovered 0/.test(install.log()));
      assert.equal(sockets().length, 1);
      first.child.kill("SIGTERM");
      await first.exited;
      assert.deepEqual(sockets(), []);
      const next = install.spawnDirect([], env);
      await waitFor("the next start to claim the lock", () =>
        (install.log().match(/discovered 0/g) || []).length === 2);
      assert.equal(next.child.exitCode, null);
      assert.doesNotMatch(install.log(), /second instance launched/);
      next.child.kill("SIGTERM");
      await next.exited;
    } finally {
      fs.rmSync(runtime, { recursive: true, force: true });
    }
  });
});
