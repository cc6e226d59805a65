// Page command round trip: host_info through the program's transport against a bare script
// message with reply in the baseline window, both timed inside the page.
//   node bench/window/rtt.mjs <veldra-test> <bench_bare_window> [calls per block] [command]
// (run from tests/e2e's node_modules; see run.sh)
//
// The program and the bare window take turns, one window on the display at a time (with both
// open, one covers the other, and the bare window's round trip was seen to double): one launch of
// each per round, VELDRA_RTT_ROUNDS rounds, which goes first alternating. In each launch a
// block of calls is timed in slices of SLICE calls and its figure is the median slice, so one
// preempted slice does not move it. Each round gives a ratio of its own; what is reported is
// the median of those ratios with their middle half, beside the median times.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

process.env.VELDRA_TEST_BIN ??= process.argv[2];
const { Install, launch, startDriver, waitFor } = await import("../../tests/e2e/harness.mjs");

const bare = process.argv[3];
const calls = Number(process.argv[4] || 2000);
// The program's call to time: host_info by default; "shell:app.name" isolates the transport.
const command = process.argv[5] || "host_info";
const rounds = Number(process.env.VELDRA_RTT_ROUNDS || 5);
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

async function measureProgram() {
  const install = new Install();
  let session;
  try {
    session = await launch(install);
    // Measured once the page's start sequence has ended: until then its own commands keep
    // the command thread busy, and every call would wait its turn behind them.
    await waitFor("shell ready", () => install.log().includes("| app # shell ready"), 120000);
    await block(session.driver, PROGRAM_CALL); // warms the code paths; not counted
    return await block(session.driver, PROGRAM_CALL);
  } finally {
    if (session) await session.close().catch(() => {});
    install.remove();
  }
}

async function measureBare() {
  const data = fs.mkdtempSync(path.join(os.tmpdir(), "bare-"));
  const { driver, driverProcess } = await startDriver(bare, [data]);
  try {
    await waitFor("the bare page", () => driver.executeScript("return !!window.webkit;"));
    await block(driver, BARE_CALL);
    return await block(driver, BARE_CALL);
  } finally {
    await driver.quit().catch(() => {});
    driverProcess.kill();
    fs.rmSync(data, { recursive: true, force: true });
  }
}

const program = [];
const bareTimes = [];
for (let i = 0; i < rounds; ++i) {
  if (i % 2 === 0) {
    program.push(await measureProgram());
    bareTimes.push(await measureBare());
  } else {
    bareTimes.push(await measureBare());
    program.push(await measureProgram());
  }
}
const ratios = program.map((p, i) => p / bareTimes[i]);
const [low, high] = quartiles(ratios);
console.log(
  `rtt_ms command=${command} program=${median(program).toFixed(4)} bare=${median(bareTimes).toFixed(4)} ` +
    `ratio=${median(ratios).toFixed(2)} ratio_q1=${low.toFixed(2)} ratio_q3=${high.toFixed(2)} rounds=${rounds}`,
);
process.exit(0);
