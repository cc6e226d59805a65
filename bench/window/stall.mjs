// Longest main-loop stall seen from the page while the program works on the network: the
// longest gap between two animation frames and the slowest `shell:app.name` round trip
// (answered on the main thread) while
//   - installing a 50 MiB package from a market that sends 5 MiB a second, and
//   - searching with a source that accepts the connection and never answers,
// each against the same watch with nothing running, in the same window.
//   node bench/window/stall.mjs <veldra-test> [seconds to watch the dead source]
// (run from bench/window/run.sh, which provides the display and the session bus)
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

process.env.VELDRA_TEST_BIN ??= process.argv[2];
const watchSeconds = Number(process.argv[3] || 10);
const { Install, closeAndRemove, waitFor } = await import("../../tests/e2e/harness.mjs");
const { configJson, launchSlow } = await import("../../tests/e2e/ui-helpers.mjs");
const { MIB, bigPackage, startSources } = await import("../../tests/e2e/slow-sources.mjs");

// Runs in the page: starts `work` (a page call, or nothing), watches frames and shell round
// trips until it settles or `limitMs` passed, and answers the longest of each.
const WATCH = `const [name, args, limitMs, done] = arguments;
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const work = name
    ? window.__VELDRA__.invoke(name, args).then(() => "ok", (e) => "error: " + e)
    : sleep(limitMs).then(() => "idle");
  const until = Promise.race([work, sleep(limitMs).then(() => "still running")]);
  let stop = false;
  let gap = 0, rtt = 0, frames = 0, calls = 0;
  let last = performance.now();
  const frame = () => {
    const now = performance.now();
    gap = Math.max(gap, now - last);
    last = now;
    ++frames;
    if (!stop) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  const ping = (async () => {
    while (!stop) {
      const t0 = performance.now();
      await window.__VELDRA__.invoke("shell:app.name");
      rtt = Math.max(rtt, performance.now() - t0);
      ++calls;
      await sleep(10);
    }
  })();
  until.then(async (outcome) => {
    stop = true;
    await ping;
    done({ outcome, gap, rtt, frames, calls });
  });`;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "veldra-bench-stall-"));
let sources;
let install;
let session;
const results = [];
try {
  sources = await startSources({ "big.one": bigPackage(dir, "big.one", 50 * MIB) }, 5 * MIB);
  install = new Install({
    "storages/config.json": configJson({
      sources: [
        { rid: "dead", name: {}, url: sources.dead },
        { rid: "throttled", name: {}, url: sources.market },
      ],
    }),
  });
  session = await launchSlow(install);
  await waitFor("the start sequence", () => install.log().includes("| app # shell ready"), 90000);
  // The 50 MiB at 5 MiB/s take 10 s; the script may wait for them and the start of the call.
  await session.driver.manage().setTimeouts({ script: 120000 });
  const watch = async (phase, name, args, limitMs) => {
    const r = await session.driver.executeAsyncScript(WATCH, name, args, limitMs);
    results.push({ phase, ...r });
  };
  const limit = watchSeconds * 1000;
  // The work that follows the start (first panels, extension modules) is not what is
  // measured here: the watches begin once it is over.
  await new Promise((resolve) => setTimeout(resolve, 3000));
  await watch("idle", null, {}, limit);
  await watch("install", "install_extension", { eid: "big.one", version: "9.0", target: "any", url: sources.market }, 100000);
  await watch("dead", "search_market", { query: "x", lang: "" }, limit);
} finally {
  await closeAndRemove(session, install);
  await sources?.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}

const idle = results.find((r) => r.phase === "idle");
for (const r of results) {
  if (r.phase === "idle") continue;
  // The install must have ended by itself; the dead source's search must still be waiting.
  const expected = r.phase === "install" ? "ok" : "still running";
  if (r.outcome !== expected) {
    console.error(`stall: ${r.phase}: the call ended with "${r.outcome}", expected "${expected}"`);
    process.exitCode = 1;
    continue;
  }
  console.log(
    `stall_ms phase=${r.phase} frame_gap=${r.gap.toFixed(1)} shell_rtt=${r.rtt.toFixed(1)} ` +
      `idle_frame_gap=${idle.gap.toFixed(1)} idle_shell_rtt=${idle.rtt.toFixed(1)} frames=${r.frames} calls=${r.calls}`,
  );
}
process.exit();
