// Native-to-page events: a native library (bench/window/flood) publishes 100,000 bus
// messages from a thread of its own; the page counts them as they arrive, checking their
// order. Prints the rate from the call to the last message, what was lost or out of order,
// and the most bytes the shell's event queue held at once (from its log at quit).
//   node bench/window/events.mjs <veldra-test> <flood extension dir> [messages]
// (run from bench/window/run.sh, which provides the display and the session bus)
import fs from "node:fs";
import path from "node:path";

process.env.VELDRA_TEST_BIN ??= process.argv[2];
const floodDir = process.argv[3];
const messages = Number(process.argv[4] || 100000);
const { Install, closeAndRemove, waitFor } = await import("../../tests/e2e/harness.mjs");
const { configJson, launchSlow } = await import("../../tests/e2e/ui-helpers.mjs");

// Runs in the page: counts "bench.flood" messages until `count` came or nothing came for
// 10 s; answers the count, how many were out of order, and the time from the call.
const COUNT = `const [count, done] = arguments;
  let received = 0, disorder = 0, last = performance.now();
  let t0 = 0;
  let finish = null;
  window.__VELDRA__.listen("quarn-bus-event", (e) => {
    if (e.payload.subject !== "bench.flood") return;
    if (Number(e.payload.payload_json) !== received) ++disorder;
    ++received;
    last = performance.now();
    if (received === count && finish) finish();
  }).then(() => {
    const stalled = setInterval(() => {
      if (performance.now() - last > 10000 && finish) finish();
    }, 500);
    finish = () => {
      finish = null;
      clearInterval(stalled);
      done({ received, disorder, ms: last - t0 });
    };
    t0 = performance.now();
    last = t0;
    window.__VELDRA__.invoke("capability_invoke", { capId: "bench.flood", cmd: "flood", args: { count } })
      .catch((e) => { clearInterval(stalled); finish = null; done({ error: String(e) }); });
  });`;

const install = new Install({
  "storages/config.json": configJson({ extensions: ["bench.flood"], log_level: "debug" }),
});
fs.cpSync(floodDir, path.join(install.dir, "extensions", "bench.flood"), { recursive: true });
let result;
let session;
try {
  session = await launchSlow(install);
  await waitFor("the start sequence", () => install.log().includes("| app # shell ready"), 90000);
  await session.driver.manage().setTimeouts({ script: 300000 });
  result = await session.driver.executeAsyncScript(COUNT, messages);
  await session.close();
  await waitFor("the program to exit", () => install.exitCode() !== null, 30000).catch(() => {});
  const peak = install.log().match(/shell: page events: at most (\d+) bytes queued at once/);
  result.peak = peak ? Number(peak[1]) : null;
} finally {
  await closeAndRemove(session, install);
}
if (result.error) {
  console.error(`events: the flood did not start: ${result.error}`);
  process.exit(1);
}
const rate = result.received / (result.ms / 1000);
console.log(
  `events sent=${messages} received=${result.received} lost=${messages - result.received} ` +
    `out_of_order=${result.disorder} ms=${result.ms.toFixed(0)} per_second=${rate.toFixed(0)} ` +
    `peak_queue_bytes=${result.peak ?? "unknown"}`,
);
process.exit();
