// A native library that brings the program down: the next start names it in a notice whose
// Disable takes it out of the enabled list; safe mode starts with a library that crashes at
// every boot installed and lets the user uninstall it.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, describe, test } from "node:test";
import { Install, PROGRAM, closeAndRemove, launch, waitFor } from "./harness.mjs";
import { closeWithButton } from "./scenario-helpers.mjs";
import { SLOW, click, find, findAll, openPanel, text, waitForText } from "./ui-helpers.mjs";

const FIXTURE =
  process.env.VELDRA_CRASH_FIXTURE || path.join(path.dirname(PROGRAM), "tests/fixtures/native/libs/fx_crash.so");

function crashingInstall() {
  assert.ok(fs.existsSync(FIXTURE), `build the fixture first (${FIXTURE})`);
  const install = new Install({
    "storages/config.json": JSON.stringify({ version: 1, extensions: ["fx.crash"], home: null, log_level: "info" }),
    "extensions/fx.crash/meta.json": JSON.stringify({
      eid: "fx.crash",
      version: "1.2.3",
      name: { default: "Crashing" },
      capabilities: { provides: [{ id: "fx.crash", lib: "crash", abi: 1 }] },
    }),
  });
  fs.mkdirSync(path.join(install.dir, "extensions/fx.crash/native/linux-x86_64"), { recursive: true });
  fs.copyFileSync(FIXTURE, path.join(install.dir, "extensions/fx.crash/native/linux-x86_64/crash.so"));
  return install;
}

const config = (install) => JSON.parse(fs.readFileSync(path.join(install.dir, "storages/config.json"), "utf8"));

describe("crash attribution in the window", () => {
  const cleanup = [];
  after(async () => {
    delete process.env.FX_CRASH;
    for (const [session, install] of cleanup) await closeAndRemove(session, install);
  });

  test("after a crash in a capability call the notice names it and Disable disables it", async () => {
    const install = crashingInstall();
    const first = await launch(install, { timeoutMs: SLOW });
    cleanup.push([first, null]);
    // Made after the script returned: the program ends inside the call.
    await first.driver.executeScript(
      "setTimeout(() => window.__VELDRA__.invoke('capability_invoke', { capId: 'fx.crash', cmd: 'segv', args: null }), 200); return 1;",
    );
    await waitFor("the crash", () => install.exitCode() !== null, SLOW);
    assert.equal(install.exitCode(), 128 + 11);
    await first.close();

    const second = await launch(install, { timeoutMs: SLOW });
    cleanup.push([second, install]);
    await find(second, "crash-notice");
    assert.equal(
      await text(second, "crash-notice-text"),
      "Veldra stopped unexpectedly while fx.crash was handling a capability call.",
    );
    assert.match(install.log(), /while fx\.crash 1\.2\.3 was handling a capability call \(step invoke\)/);
    const counted = JSON.parse(fs.readFileSync(path.join(install.dir, "storages/crashes.json"), "utf8"));
    assert.deepEqual(
      counted.crashes.map((c) => [c.eid, c.step, c.version, c.signal]),
      [["fx.crash", "invoke", "1.2.3", 11]],
    );
    await click(second, "crash-notice-disable");
    await waitFor("the extension disabled", () => !config(install).extensions.includes("fx.crash"), SLOW);
    await waitFor("the notice gone", async () => (await findAll(second, "crash-notice")).length === 0);
  });

  test("safe mode starts with a library that crashes at boot and lets the user uninstall it", async () => {
    const install = crashingInstall();
    process.env.FX_CRASH = "boot";  // inherited by the driver and the program it starts
    const crashed = await install.runDirect([], 60000, { FX_CRASH: "boot" });
    assert.notEqual(crashed.code, 0, crashed.output);

    const safe = await launch(install, { args: ["--safe-mode"], timeoutMs: SLOW });
    cleanup.push([safe, null]);
    await waitForText(safe, "safe-mode-banner", "Safe mode: extensions are not loaded");
    assert.equal(
      await text(safe, "crash-notice-text"),
      "Veldra stopped unexpectedly while fx.crash was booting its native library.",
    );
    // The session log may also hold the crashed run: judge the safe run's own lines.
    const sessionLog = await safe.value("read_session_log");
    const runLog = sessionLog.slice(sessionLog.lastIndexOf(" starting (program_root="));
    assert.match(runLog, /startup: safe mode: no native library is loaded/);
    assert.doesNotMatch(runLog, /caphost: loaded capability `fx\.crash`/);
    await openPanel(safe, "extensions", "installed");
    await click(safe, "installed-remove", { within: await find(safe, "installed-fx.crash") });
    await waitForText(safe, "panel-notice", "Queued fx.crash for removal — restart to finish uninstalling.");
    assert.equal(await closeWithButton(safe), 0);

    // The next normal start removes it before any library loads: nothing crashes.
    const normal = await launch(install, { timeoutMs: SLOW });
    cleanup.push([normal, install]);
    assert.deepEqual(await normal.value("list_extensions"), []);
    assert.match(install.log(), /startup: uninstalled `fx\.crash`/);
  });
});
