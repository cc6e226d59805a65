// The page's granted operations in the real window (one call of each row of the table in
// docs/page-transport.md, and a refused one); failures of page modules made visible in
// this webview (its stacks hold only frames); a view that throws and then recovers; a
// configuration that does not load, shown and kept; close to tray with and without a tray
// host; the tray's context menu.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, afterEach, before, describe, test } from "node:test";
import { Install, TRAY_ITEM, closeAndRemove, gdbus, launch, trayName, waitFor } from "./harness.mjs";
import { click, configJson, find, launchSlow, openPanel, text, waitForText } from "./ui-helpers.mjs";

// An extension made of a manifest and its page module, written into the installation.
function writeExtension(install, eid, source, ui = {}) {
  install.write(
    `extensions/${eid}/meta.json`,
    JSON.stringify({
      eid,
      version: "1.0.0",
      name: { default: `Name of ${eid}` },
      description: { default: "a window-test extension" },
      ui: { entry: "index.js", ...ui },
    }),
  );
  install.write(`extensions/${eid}/index.js`, source);
}

// A 2x1 PNG: one opaque red pixel, one half-transparent blue one.
const PNG = [
  137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82, 0, 0, 0, 2, 0, 0, 0, 1, 8, 6, 0, 0, 0, 244, 34, 127,
  138, 0, 0, 0, 14, 73, 68, 65, 84, 120, 156, 99, 248, 207, 192, 0, 66, 13, 0, 15, 122, 3, 126, 119, 233, 127, 151, 0,
  0, 0, 0, 73, 69, 78, 68, 174, 66, 96, 130,
];

const logHas = (install, pattern) =>
  waitFor(`the log to show ${pattern}`, () => pattern.test(install.log()), 30000, 100);

describe("granted operations", () => {
  let install;
  let session;

  before(async () => {
    install = new Install({ "storages/config.json": configJson({ log_level: "debug" }) });
    install.write("images/dot.png", Buffer.from(PNG));
    session = await launch(install);
  });

  after(async () => {
    await closeAndRemove(session, install);
  });

  test("every row of the table answers", async () => {
    const v = (name, args) => session.value(name, args);
    const size = { width: 1440, height: 900 };
    assert.deepEqual(await v("shell:window.outer_size"), size);
    assert.deepEqual(await v("shell:window.inner_position"), { x: 240, y: 90 });
    const cursor = await v("shell:window.cursor_position");
    assert.ok(Number.isInteger(cursor.x) && Number.isInteger(cursor.y), JSON.stringify(cursor));
    assert.ok(["light", "dark"].includes(await v("shell:window.theme")));
    assert.equal(await v("shell:window.is_fullscreen"), false);
    const monitor = await v("shell:window.current_monitor");
    assert.deepEqual(monitor.size, { width: 1920, height: 1080 });
    assert.deepEqual(monitor.position, { x: 0, y: 0 });
    assert.equal(monitor.scaleFactor, 1);
    assert.deepEqual(await v("shell:window.available_monitors"), [monitor]);
    assert.deepEqual(await v("shell:window.get_all_windows"), ["main"]);
    assert.deepEqual(await v("shell:webview.get_all_webviews"), [{ label: "main", windowLabel: "main" }]);
    assert.deepEqual(await v("shell:webview.position"), { x: 0, y: 0 });
    assert.deepEqual(await v("shell:webview.size"), size);

    const dirs = {
      appData: install.dir,
      appLocalData: install.dir,
      appConfig: path.join(install.dir, "storages"),
      appCache: path.join(install.dir, "caches"),
      appLog: path.join(install.dir, "logs"),
      home: os.homedir(),
    };
    for (const [directory, expected] of Object.entries(dirs)) {
      assert.equal(await v("shell:path.resolve_directory", { directory }), expected, directory);
    }
    // The user's directories are what GLib reports, or an error naming the directory.
    const download = await session.invoke("shell:path.resolve_directory", { directory: "download" });
    assert.ok(
      "ok" in download ? path.isAbsolute(download.ok)
        : download.err === "shell:path.resolve_directory: the system reports no download directory",
      JSON.stringify(download),
    );
    assert.equal(await v("shell:path.resolve", { paths: ["/a/b", "../c"] }), "/a/c");
    assert.equal(await v("shell:path.normalize", { path: "/a/./b//../c/" }), "/a/c");
    assert.equal(await v("shell:path.join", { paths: ["a", "b/", "../c"] }), "a/c");
    assert.equal(await v("shell:path.dirname", { path: "/a/b.txt" }), "/a");
    assert.equal(await v("shell:path.extname", { path: "/a/b.tar.gz" }), ".gz");
    assert.equal(await v("shell:path.basename", { path: "/a/b.txt", ext: ".txt" }), "b");
    assert.equal(await v("shell:path.is_absolute", { path: "a/b" }), false);

    const made = await v("shell:image.new", { rgba: [1, 2, 3, 4], width: 1, height: 1 });
    assert.deepEqual(await v("shell:image.rgba", { rid: made.rid }), [1, 2, 3, 4]);
    const decoded = await v("shell:image.from_bytes", { bytes: PNG });
    assert.deepEqual(await v("shell:image.size", { rid: decoded.rid }), { width: 2, height: 1 });
    assert.deepEqual(await v("shell:image.rgba", { rid: decoded.rid }), [255, 0, 0, 255, 0, 0, 255, 128]);
    const file = await v("shell:image.from_path", { path: "images/dot.png" });
    assert.deepEqual(await v("shell:image.size", { rid: file.rid }), { width: 2, height: 1 });
    assert.equal(await v("shell:resources.close", { rid: made.rid }), null);
    assert.deepEqual(await session.invoke("shell:image.size", { rid: made.rid }), {
      err: `shell:image.size: no image with rid ${made.rid}`,
    });
  });

  test("menus pop up in the window; a page tray item is on the bus and its menu answers", async () => {
    await session.record("shell://menu-activated");
    await session.record("shell://tray-clicked");
    const menu = await session.value("shell:menu.new", {
      items: [
        { id: "one", text: "One", accelerator: "Ctrl+1" },
        { separator: true },
        { id: "check", text: "Check", checked: false, icon: (await session.value("shell:image.from_bytes", { bytes: PNG })).rid },
        { text: "More", items: [{ id: "deep", text: "Deep" }] },
      ],
    });
    assert.equal(await session.value("shell:menu.set_item", { rid: menu.rid, id: "check", checked: true }), null);
    assert.equal((await session.value("shell:menu.items", { rid: menu.rid }))[2].checked, true);
    const opened = () => (install.log().match(/\| D \| app # menu: opened/g) ?? []).length;
    const before = opened();
    assert.equal(await session.value("shell:menu.popup", { rid: menu.rid, at: { x: 50, y: 60 } }), null);
    await waitFor("the popup to open", () => opened() > before);
    // Escape closes it again (a grabbing menu would otherwise hold the pointer).
    await session.driver.actions().sendKeys("\uE00C").perform().catch(() => {});

    const tray = await session.value("shell:tray.new", { tooltip: "Probe", title: "Probe title", menu: menu.rid });
    const itemPath = `/org/veldra/tray/${tray.rid}`;
    const prop = (name) =>
      gdbus(["--dest", trayName(install), "--object-path", itemPath, "--method",
        "org.freedesktop.DBus.Properties.Get", "--", TRAY_ITEM, name]);
    assert.match(prop("Title"), /'Probe title'/);
    assert.equal(await session.value("shell:tray.set_title", { rid: tray.rid, title: "Renamed" }), null);
    assert.match(prop("Title"), /'Renamed'/);
    assert.equal(await session.value("shell:tray.set_tooltip", { rid: tray.rid, tooltip: "Tip" }), null);
    assert.match(prop("ToolTip"), /'Tip'/);
    assert.equal(await session.value("shell:tray.set_icon", { rid: tray.rid, icon: null }), null);
    assert.match(prop("IconPixmap"), /\(32, 32, /);
    assert.equal(await session.value("shell:tray.set_visible", { rid: tray.rid, visible: false }), null);
    assert.match(prop("Status"), /'Passive'/);
    assert.equal(await session.value("shell:tray.set_menu", { rid: tray.rid, menu: menu.rid }), null);

    // A tray host's left click and menu choice come back as events.
    gdbus(["--dest", trayName(install), "--object-path", itemPath, "--method", `${TRAY_ITEM}.Activate`, "--", "0", "0"]);
    const layout = gdbus(["--dest", trayName(install), "--object-path", `${itemPath}/menu`,
      "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"]);
    const one = layout.match(/\((\d+), \{[^}]*'label': <'One'>/)?.[1];
    assert.ok(one, layout);
    gdbus(["--dest", trayName(install), "--object-path", `${itemPath}/menu`, "--method",
      "com.canonical.dbusmenu.Event", "--", one, "clicked", "<''>", "0"]);
    assert.deepEqual(
      await waitFor("the tray click", async () => (await session.received("shell://tray-clicked"))[0]),
      { tray: tray.rid, button: "left" },
    );
    assert.deepEqual(
      await waitFor("the menu choice", async () => (await session.received("shell://menu-activated"))[0]),
      { tray: tray.rid, id: "one" },
    );
    assert.equal(await session.value("shell:tray.remove", { rid: tray.rid }), null);
    assert.throws(() => prop("Title"));
  });

  test("the program tray's context menu opens", async () => {
    const opened = () => (install.log().match(/\| D \| app # menu: opened/g) ?? []).length;
    const before = opened();
    gdbus(["--dest", trayName(install), "--object-path", "/StatusNotifierItem", "--method",
      `${TRAY_ITEM}.ContextMenu`, "--", "300", "200"]);
    await waitFor("the tray menu to open", () => opened() > before);
    assert.doesNotMatch(install.log(), /no trigger event for menu popup/);
  });

  test("operations outside the grant stay refused", async () => {
    for (const op of ["shell:window.hide", "shell:window.set_position", "shell:tray.set_icon_as_template", "shell:fs.read_file"]) {
      assert.deepEqual(await session.invoke(op), { err: `shell: operation \`${op}\` is not allowed` });
    }
  });
});

describe("failures made visible", () => {
  let install;
  let session;

  before(async () => {
    install = new Install({
      "storages/config.json": configJson({
        extensions: ["e2e.home", "e2e.throws", "e2e.framed"],
        home: "e2e.home",
        log_level: "debug",
      }),
    });
    // The home page is a view that throws until its declaration is replaced; its run
    // leaves a promise rejected that nobody awaits.
    writeExtension(
      install,
      "e2e.home",
      `function Broken() { throw new Error("view broke"); }
       export default {
         run(ctx) {
           window.__e2eHome = ctx;
           ctx.setHomePage(Broken);
           Promise.reject(new TypeError("nobody awaited this"));
         },
       };`,
    );
    writeExtension(install, "e2e.throws", `export default { configure() { throw new RangeError("configure failed here"); } };`);
    writeExtension(install, "e2e.framed", "export default {};", { sandbox: "iframe" });
    session = await launchSlow(install);
    await waitFor("the start sequence", () => install.log().includes("| app # shell ready"), 60000).catch((e) => {
      throw new Error(`${e.message}\n${install.log().slice(-3000)}`);
    });
  });

  after(async () => {
    await closeAndRemove(session, install);
  });

  test("a throwing configure and a rejected promise are logged with their messages under the eid", async () => {
    await logHas(install, /\| E \| e2e\.throws # configure threw: RangeError: configure failed here\n/);
    await logHas(install, /\| E \| e2e\.home # unhandled rejection: TypeError: nobody awaited this\n/);
    await logHas(install, /\| E \| e2e\.framed # load failed: sandbox "iframe" not yet implemented/);
    // The frames follow the message (this webview's stacks hold only frames).
    const line = install.log().split("\n").findIndex((l) => l.includes("configure threw: RangeError"));
    assert.match(install.log().split("\n")[line + 1], /configure@|blob:/);
  });

  test("a view that throws shows its error, and recovers when its declaration is replaced", async () => {
    await waitForText(session, "home-page", "⚠ view broke");
    await logHas(install, /\| E \| app # extension view failed: Error: view broke/);
    await session.driver.executeScript("window.__e2eHome.setHomePage(() => 'view recovered');");
    await waitForText(session, "home-page", "view recovered");
    await session.screenshot("view-recovered");
  });

  test("failed extensions are marked on their Installed rows", async () => {
    const panel = await openPanel(session, "extensions", "installed");
    const row = await find(session, "installed-e2e.throws", { within: panel });
    assert.equal(await text(session, "installed-failed", { within: row }), "Failed");
    assert.equal(await text(session, "row-problem", { within: row }), "Not loaded: configure threw: configure failed here");
    const framed = await find(session, "installed-e2e.framed", { within: panel });
    assert.equal(await text(session, "row-problem", { within: framed }), 'Not loaded: sandbox "iframe" not yet implemented');
    await session.screenshot("installed-load-failures");
  });
});

describe("a configuration that does not load", () => {
  let install;
  let session;
  const broken = '{\n  "extensions": ["e2e.one"],\n  "sources": [{"rid": "mine", "url": "https://example.test"}]\n';
  const brokenSettings = '["theme", "dark"]\n';

  before(async () => {
    install = new Install({ "storages/config.json": broken, "storages/settings.json": brokenSettings });
    writeExtension(install, "e2e.one", "export default {};");
    session = await launchSlow(install);
  });

  after(async () => {
    await closeAndRemove(session, install);
  });

  test("is shown, never written by clicking around, and kept when reset", async () => {
    const file = path.join(install.dir, "storages/config.json");
    await openPanel(session, "extensions", "installed");
    assert.match(
      await text(session, "config-error"),
      /^The configuration cannot be read, so nothing here is saved: failed to parse manifest `.*config\.json`: /,
    );
    for (const id of ["installed-enabled", "installed-set-home", "installed-remove"]) {
      const control = await find(session, id, { within: await find(session, "installed-e2e.one") });
      assert.equal(await control.getAttribute("aria-disabled"), "true", id);
      await session.driver.executeScript("arguments[0].click();", control);
    }
    await session.screenshot("installed-config-broken");
    assert.equal(fs.readFileSync(file, "utf8"), broken);

    await click(session, "config-reset");
    await waitFor("the reset", () => fs.readdirSync(path.dirname(file)).some((f) => f.startsWith("config.json.broken-")));
    const copy = fs.readdirSync(path.dirname(file)).find((f) => f.startsWith("config.json.broken-"));
    assert.equal(fs.readFileSync(path.join(path.dirname(file), copy), "utf8"), broken);
    assert.deepEqual(JSON.parse(fs.readFileSync(file, "utf8")).extensions, []);
    await logHas(install, new RegExp(`\\| W \\| app # shell config: \`.*config\\.json\` did not load .*${copy}\``));
    await waitFor("the panel to unlock", async () => (await session.driver.findElements({ css: '[data-testid="config-broken"]' })).length === 0);
  });

  test("a settings file that is not an object is shown, never written, and kept when reset", async () => {
    const file = path.join(install.dir, "storages/settings.json");
    const dir = path.dirname(file);
    await openPanel(session, "settings");
    assert.match(
      await text(session, "settings-error"),
      /^The settings file cannot be used, so changes here are not saved: shell: store .*settings\.json does not hold a JSON object$/,
    );
    // Changing a setting is refused while the file is unusable; the file stays as it was.
    await click(session, "header-appearance");
    await click(session, "nav-accessibility");
    await click(session, "show-log-button");
    await find(session, "settings-broken");
    await session.screenshot("settings-broken");
    assert.equal(fs.readFileSync(file, "utf8"), brokenSettings);
    assert.ok(!fs.readdirSync(dir).some((f) => f.startsWith("settings.json.broken-")));

    await click(session, "settings-reset");
    const notice = await waitForText(session, "settings-reset-done", /^The settings were reset; the old file was kept beside it as /);
    const copy = await waitFor("the copy", () => fs.readdirSync(dir).find((f) => f.startsWith("settings.json.broken-")));
    assert.ok(notice.endsWith(`${copy}.`), notice);
    assert.equal(fs.readFileSync(path.join(dir, copy), "utf8"), brokenSettings);
    assert.deepEqual(JSON.parse(fs.readFileSync(file, "utf8")), {});
    await logHas(install, new RegExp(`\\| W \\| .*settings\\.json does not hold a JSON object; kept it as .*${copy}`));
    // From now on settings are saved again.
    await click(session, "show-log-button");
    await waitFor("showLogButton saved", () => typeof JSON.parse(fs.readFileSync(file, "utf8")).showLogButton === "boolean", 30000);
  });
});

describe("close to tray", () => {
  let install;
  let session;
  let host;

  afterEach(async () => {
    await closeAndRemove(session, install);
    host?.kill();
    host = session = install = null;
  });

  const trayInstall = () =>
    new Install({ "storages/settings.json": JSON.stringify({ closeAction: "tray" }) });

  test("without a tray host the window is minimised instead of hidden, with one warning", async () => {
    install = trayInstall();
    session = await launch(install);
    assert.equal(await session.value("shell:app.tray_host_present"), false);
    await session.value("shell:window.close");
    await waitFor("minimised", async () => (await session.windowState()).minimized);
    assert.equal((await session.windowState()).visible, true);
    await session.value("shell:window.show");
    await session.value("shell:window.close");
    await logHas(install, /\| W \| app # close-to-tray: no tray host to show the icon; minimising instead of hiding/);
    assert.equal(install.log().match(/no tray host to show the icon/g).length, 1);
    assert.equal(install.exitCode(), null);
  });

  test("with a tray host the item registers and the window hides; the host going away is noticed", async () => {
    const program = process.env.VELDRA_FAKE_TRAY_HOST;
    assert.ok(program && fs.existsSync(program), "VELDRA_FAKE_TRAY_HOST must name the fake tray host");
    host = spawn(program, [], { stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    host.stdout.on("data", (d) => (out += d));
    await waitFor("the fake tray host", () => out.includes("ready"));
    install = trayInstall();
    session = await launch(install);
    await waitFor("the item to register", () => out.includes(`item ${trayName(install)}`));
    await waitFor("the host to be seen", () => session.value("shell:app.tray_host_present"));
    await session.value("shell:window.close");
    await waitFor("hidden", async () => !(await session.windowState()).visible);
    assert.doesNotMatch(install.log(), /no tray host/);
    gdbus(["--dest", trayName(install), "--object-path", "/StatusNotifierItem", "--method", `${TRAY_ITEM}.Activate`, "--", "0", "0"]);
    await waitFor("shown again", async () => (await session.windowState()).visible);

    host.kill();
    await waitFor("the host to be gone", async () => (await session.value("shell:app.tray_host_present")) === false);
    await logHas(install, /\| I \| app # tray: no tray host/);
  });
});

describe("restart_app", () => {
  let install;
  let session;

  // Processes running this installation's copy of the program.
  const running = () =>
    fs.readdirSync("/proc").filter((pid) => {
      if (!/^\d+$/.test(pid)) return false;
      try {
        return fs.readlinkSync(`/proc/${pid}/exe`) === install.program;
      } catch {
        return false;
      }
    });

  after(async () => {
    for (const pid of running()) process.kill(Number(pid), "SIGTERM");
    await waitFor("the restarted program to end", () => running().length === 0).catch(() => {});
    await closeAndRemove(session, install);
  });

  test("a queued removal is marked; the restarted program applies it and runs alone", async () => {
    install = new Install({ "storages/config.json": configJson({ extensions: ["e2e.gone"], log_level: "debug" }) });
    writeExtension(install, "e2e.gone", "export default {};");
    session = await launchSlow(install);
    await openPanel(session, "extensions", "installed");
    await click(session, "installed-remove", { within: await find(session, "installed-e2e.gone") });
    await waitForText(session, "installed-queued-removal", "Removal queued");
    const row = await find(session, "installed-e2e.gone");
    assert.equal(await (await find(session, "installed-set-home", { within: row })).getAttribute("aria-disabled"), "true");
    await session.screenshot("installed-queued-removal");
    assert.deepEqual(await session.value("list_pending"), { installs: [], uninstalls: ["e2e.gone"] });

    const oldPid = install.pid();
    // The page goes away with the program: the call is not awaited, and it is made a moment
    // after the script has returned, so that the driver has the script's answer before the
    // program ends (a call reaches the program at once).
    await session.driver.executeScript("setTimeout(() => window.__VELDRA__.invoke('restart_app'), 200); return null;");
    assert.equal(await session.waitForExit(20000), 0);
    await logHas(install, /\| I \| app # restart: started the program again \(pid \d+\)/);
    await logHas(install, /startup: uninstalled `e2e\.gone`/);
    assert.equal(fs.existsSync(path.join(install.dir, "extensions/e2e.gone")), false);
    const now = await waitFor("the copy to run", () => (running().length === 1 ? running() : null));
    assert.notEqual(Number(now[0]), oldPid);
    // Still exactly one a moment later: the copy did not hand over and end, nor start twice.
    await new Promise((r) => setTimeout(r, 2000));
    assert.deepEqual(running(), now);
  });
});
