// Page command round trip: host_info through the program's transport against a bare script
// message with reply in the baseline window, both timed inside the page.
//   node bench/window/rtt.mjs <veldra-test> <bench_bare_window> [calls per block] [command]
// (run from tests/e2e's node_modules; see run.sh)
//
// Both windows stay open for the whole measurement and take turns: one block of calls in
// the program, then one in the bare window, VELDRA_RTT_BLOCKS times. Other load on the
// machine then falls on both alike, and each block pair gives a ratio of its own; what is
// reported is the median of those ratios with its spread, beside the median times. Inside a
// block the calls are timed in slices of SLICE calls and the block's figure is the median
// slice, so one preempted slice does not move it.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

process.env.VELDRA_TEST_BIN ??= process.argv[2];
const { Install, launch, startDriver, waitFor } = await import("../../tests/e2e/harness.mjs");

const bare = process.argv[3];
const calls = Number(process.argv[4] || 2000);
// The program's call to time: host_info by default; "shell:app.name" isolates the transport.
const command = process.argv[5] || "host_info";
const blocks = Number(process.env.VELDRA_RTT_BLOCKS || 9);
const SLICE = 200;

// Runs in the page: `calls` calls in slices; answers each slice's mean time per call.
const BLOCK = `const [calls, slice, done] = arguments;
  const call = CALL;
  (async () => {
    const means = [];
    for (let done = 0; done < calls; done += slice) {
      const t0 = performance.now();
      for (let i = 0; i < slice; ++i) await call();
      means.push((performance.now() - t0) / slice);
    }
    done(means);
  })().catch((e) => done("error: " + e));`;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
// The values a quarter and three quarters of the way up (nearest rank).
const quartiles = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return [s[Math.floor((s.length - 1) / 4)], s[Math.ceil((3 * (s.length - 1)) / 4)]];
};

async function block(driver, call) {
  const means = await driver.executeAsyncScript(BLOCK.replace("CALL", call), calls, SLICE);
  if (!Array.isArray(means)) throw new Error(`a block failed: ${means}`);
  return median(means);
}

const PROGRAM_CALL = `() => window.__VELDRA__.invoke(${JSON.stringify(command)})`;
const BARE_CALL = "() => window.webkit.messageHandlers.bare.postMessage({ name: 'ping' })";

const install = new Install();
const data = fs.mkdtempSync(path.join(os.tmpdir(), "bare-"));
let session;
let baseline;
try {
  session = await launch(install);
  baseline = await startDriver(bare, [data]);
  await waitFor("the bare page", () => baseline.driver.executeScript("return !!window.webkit;"));
  // A first block in each warms the code paths; it is not counted.
  await block(session.driver, PROGRAM_CALL);
  await block(baseline.driver, BARE_CALL);
  const program = [];
  const bareTimes = [];
  for (let i = 0; i < blocks; ++i) {
    // Which window goes first alternates too.
    if (i % 2 === 0) {
      program.push(await block(session.driver, PROGRAM_CALL));
      bareTimes.push(await block(baseline.driver, BARE_CALL));
    } else {
      bareTimes.push(await block(baseline.driver, BARE_CALL));
      program.push(await block(session.driver, PROGRAM_CALL));
    }
  }
  const ratios = program.map((p, i) => p / bareTimes[i]);
  const [low, high] = quartiles(ratios);
  console.log(
    `rtt_ms command=${command} program=${median(program).toFixed(4)} bare=${median(bareTimes).toFixed(4)} ` +
      `ratio=${median(ratios).toFixed(2)} ratio_q1=${low.toFixed(2)} ratio_q3=${high.toFixed(2)} blocks=${blocks}`,
  );
} finally {
  if (baseline) {
    await baseline.driver.quit().catch(() => {});
    baseline.driverProcess.kill();
  }
  if (session) await session.close().catch(() => {});
  install.remove();
  fs.rmSync(data, { recursive: true, force: true });
}
process.exit(0);
