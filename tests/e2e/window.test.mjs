// The main window and the page transport in the real program.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { after, before, describe, test } from "node:test";
import { Install, closeAndRemove, launch, waitFor } from "./harness.mjs";

describe("main window and page transport", () => {
  let install;
  let session;

  before(async () => {
    install = new Install();
    session = await launch(install);
  });

  after(async () => {
    await closeAndRemove(session, install);
  });

  test("the window shows the embedded page, centred at 1440 by 900", async () => {
    const file = await session.screenshot("main-window");
    assert.ok(file.endsWith(".png"));
    assert.equal(await session.driver.executeScript("return document.title;"), "Veldra");
    assert.deepEqual(await session.value("shell:window.inner_size"), { width: 1440, height: 900 });
    assert.deepEqual(await session.value("shell:window.outer_position"), { x: 240, y: 90 });
    assert.equal(await session.value("shell:window.title"), "Veldra");
    // The page's module, served with its content type, reached the page.
    const type = await session.driver.executeAsyncScript(
      `const done = arguments[0];
       const src = document.querySelector('script[type="module"]').getAttribute("src");
       fetch(src).then((r) => done(r.status + " " + r.headers.get("content-type")));`,
    );
    assert.equal(type, "200 text/javascript");
    const missing = await session.driver.executeAsyncScript(
      "const done = arguments[0]; fetch('/no-such-file.js').then((r) => done(r.status));",
    );
    assert.equal(missing, 404);
  });

  test("the window record reaches the window system: no frame, minimum size, icon", () => {
    const tree = execFileSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" });
    const id = tree.match(/(0x[0-9a-f]+) "Veldra": \([^)]*\)\s+1440x900/)?.[1];
    assert.ok(id, tree);
    const props = execFileSync("xprop", ["-id", id, "WM_NORMAL_HINTS", "_MOTIF_WM_HINTS", "_NET_WM_ICON"],
      { encoding: "utf8" });
    assert.match(props, /program specified minimum size: 800 by 540/);
    // Motif hints: flags 2 (decorations given), decorations 0.
    assert.match(props, /_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0,/);
    assert.match(props, /Icon \(32 x 32\)/);
  });

  test("commands answer through the page, errors come back as strings", async () => {
    const info = await session.value("host_info");
    assert.equal(info.name, "Veldra Desktop Shell");
    assert.equal(info.quarn_root, install.dir);
    const config = await session.invoke("read_shell_config");
    assert.ok("ok" in config, JSON.stringify(config));
    assert.equal(typeof config.ok, "object");
    assert.deepEqual(await session.invoke("set_log_level", {}), {
      err: "command set_log_level missing required key level",
    });
    assert.deepEqual(await session.invoke("no_such_command"), {
      err: "Command no_such_command not found",
    });
  });

  test("operations outside the grant are refused", async () => {
    for (const op of ["shell:window.hide", "shell:window.set_focus", "shell:window.set_size"]) {
      assert.deepEqual(await session.invoke(op), { err: `shell: operation \`${op}\` is not allowed` });
    }
    assert.equal((await session.windowState()).visible, true);
  });

  test("an event emitted by the page reaches the page's listeners", async () => {
    await session.record("e2e-ping");
    await session.value("shell:event.emit", { event: "e2e-ping", payload: { n: 1, text: "ü" } });
    await session.value("shell:event.emit_to", { target: "main", event: "e2e-ping", payload: 2 });
    await session.value("shell:event.emit_to", { target: "elsewhere", event: "e2e-ping", payload: 3 });
    const got = await waitFor("two events", async () => {
      const r = await session.received("e2e-ping");
      return r.length >= 2 && r;
    });
    await new Promise((r) => setTimeout(r, 200));
    assert.deepEqual(await session.received("e2e-ping"), [{ n: 1, text: "ü" }, 2]);
    assert.equal(got.length, 2);
  });

  test("the settings store persists under the data root", async () => {
    const path = `${install.dir}/storages/settings.json`;
    const { rid } = await session.value("shell:store.load", { path });
    await session.value("shell:store.set", { rid, key: "closeAction", value: "exit" });
    await session.value("shell:store.save", { rid });
    const outside = await session.invoke("shell:store.load", { path: "/tmp/veldra-e2e-outside.json" });
    assert.match(outside.err, /outside the data root/);
  });

  test("minimize and toggle maximize change what the queries report", async () => {
    await session.record("shell://window-resized");
    await session.value("shell:window.toggle_maximize");
    await waitFor("maximized", async () => (await session.windowState()).maximized);
    // The window system reports the maximized state and the new size in separate events, so
    // the size may still be the old one right after the state changed.
    const resized = await waitFor("the maximized size", async () => {
      const size = await session.value("shell:window.inner_size");
      return size.width > 1440 && size;
    });
    // The resize event reports the new size to the page.
    const events = await waitFor("a resize event", async () => {
      const r = await session.received("shell://window-resized");
      return r.some((e) => e.width === resized.width) && r;
    });
    assert.deepEqual(events.at(-1), resized);
    await session.value("shell:window.toggle_maximize");
    await waitFor("restored", async () => !(await session.windowState()).maximized);
    await session.value("shell:window.minimize");
    await waitFor("minimized", async () => (await session.windowState()).minimized);
    await session.value("shell:window.show");
  });

  test("closing the window ends the program with code 0", async () => {
    // The page goes away with the window, so the call itself may not answer.
    await session.invoke("shell:window.close").catch(() => {});
    assert.equal(await session.waitForExit(), 0);
  });
});
