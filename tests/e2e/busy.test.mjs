// The window stays alive while the network is slow: with a market source that accepts
// connections and never answers, the shell's own operations answer while refresh_source
// and search_market are still running, the busy label is painted (two screenshots differ)
// and other panels open. A large package from a throttled market shows its progress in
// the row, and a second install is cancelled from its row, leaving no temporary file.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { Install, closeAndRemove, waitFor } from "./harness.mjs";
import { MIB, bigPackage, startSources } from "./slow-sources.mjs";
import { click, configJson, find, findAll, launchSlow, openPanel, waitForText } from "./ui-helpers.mjs";

// Starts a page call and answers whether it is still running after `probe` resolved.
async function stillRunningAfter(session, name, args, probe) {
  return session.driver.executeAsyncScript(
    `const [name, args, probe, done] = arguments;
     let settled = false;
     window.__VELDRA__.invoke(name, args).then(() => (settled = true), () => (settled = true));
     window.__VELDRA__.invoke(probe).then((answer) => done({ answer, settled }));`,
    name,
    args,
    probe,
  );
}

describe("busy states and progress", () => {
  let dir;
  let sources;
  let install;
  let session;

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), "veldra-e2e-busy-"));
    sources = await startSources(
      { "big.one": bigPackage(dir, "big.one", 20 * MIB), "big.two": bigPackage(dir, "big.two", 20 * MIB) },
      5 * MIB,
    );
    install = new Install({
      "storages/config.json": configJson({
        log_level: "trace",
        sources: [
          { rid: "dead", name: {}, url: sources.dead },
          { rid: "throttled", name: {}, url: sources.market },
        ],
      }),
    });
    session = await launchSlow(install);
    await waitFor("the start sequence to finish", () => install.log().includes("| app # shell ready"), 60000).catch(
      (e) => {
        throw new Error(`${e.message}\n${install.log()}`);
      },
    );
  });

  after(async () => {
    await closeAndRemove(session, install);
    await sources?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test("a source that never answers leaves the window answering, painting and opening panels", async () => {
    // The shell's operations answer while a command waits on the dead source.
    for (const [name, args] of [
      ["refresh_source", { rid: "dead" }],
      ["search_market", { query: "x", lang: "" }],
    ]) {
      const r = await stillRunningAfter(session, name, args, "shell:app.name");
      assert.deepEqual(r, { answer: "Veldra", settled: false }, name);
    }

    await openPanel(session, "extensions", "market");
    // Searching waits behind the two commands above and then on the dead source itself.
    await click(session, "market-search");
    await waitForText(session, "market-search", "Searching…", { timeoutMs: 5000 });
    const busyShot = fs.readFileSync(await session.screenshot("busy-searching"));

    // Another panel opens while the search runs.
    await openPanel(session, "settings");
    await openPanel(session, "extensions", "market");
    // The tab opened again shows the search still running (once its panel is visible).
    await waitForText(session, "market-search", "Searching…", { timeoutMs: 5000 });

    // The search ends after the dead source's deadline with the throttled source's rows.
    await waitForText(session, "market-search", "Search", { timeoutMs: 200000 });
    await find(session, "hit-big.one-9.0");
    const doneShot = fs.readFileSync(await session.screenshot("busy-search-done"));
    assert.notDeepEqual(busyShot, doneShot, "the busy label was painted, not only set in the DOM");
    assert.match(install.log(), /sources: search `dead` failed \(/);
  });

  test("an install shows its progress in the row; a second one is cancelled from its row", async () => {
    const row = await find(session, "hit-big.one-9.0");
    await click(session, "hit-install", { within: row });
    await waitFor(
      "visible progress",
      async () => /MiB of 20\.0 MiB$/.test(await (await find(session, "hit-progress-text", { within: row })).getText()),
      30000,
    );
    await session.screenshot("install-progress");
    await waitForText(session, "panel-notice", "Downloaded big.one 9.0 — restart to finish installing.", {
      timeoutMs: 120000,
    });

    const other = await find(session, "hit-big.two-9.0");
    await click(session, "hit-install", { within: other });
    await waitFor(
      "the second download to run",
      async () => /MiB of/.test(await (await find(session, "hit-progress-text", { within: other })).getText()),
      30000,
    );
    await click(session, "hit-cancel", { within: other });
    await waitForText(session, "panel-error", "Failed: install_extension: cancelled", { timeoutMs: 10000 });
    assert.equal((await findAll(session, "hit-progress")).length, 0);
    const cache = path.join(install.dir, "caches/extensions");
    assert.deepEqual(fs.readdirSync(cache).sort(), ["big.one_9.0.any"]);
    assert.ok(!fs.existsSync(path.join(install.dir, "extensions/big.two.install")));
  });
});
