// Page command round trip: N calls of host_info through the program's transport against
// N bare script messages with reply in the baseline window, both timed inside the page.
//   node bench/window/rtt.mjs <veldra-test> <bench_bare_window> [calls] [command]
// (run from tests/e2e's node_modules; see run.sh)
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

process.env.VELDRA_TEST_BIN ??= process.argv[2];
const { Install, launch, startDriver, waitFor } = await import("../../tests/e2e/harness.mjs");

const bare = process.argv[3];
const calls = Number(process.argv[4] || 2000);
// The program's call to time: host_info by default; "shell:app.name" isolates the transport.
const command = process.argv[5] || "host_info";

const LOOP = `const [calls, done] = arguments;
  const call = CALL;
  (async () => {
    for (let i = 0; i < 200; ++i) await call();
    const t0 = performance.now();
    for (let i = 0; i < calls; ++i) await call();
    done((performance.now() - t0) / calls);
  })().catch((e) => done("error: " + e));`;

async function measureProgram() {
  const install = new Install();
  const session = await launch(install);
  try {
    return await session.driver.executeAsyncScript(
      LOOP.replace("CALL", `() => window.__VELDRA__.invoke(${JSON.stringify(command)})`), calls);
  } finally {
    await session.close();
    install.remove();
  }
}

async function measureBare() {
  const data = fs.mkdtempSync(path.join(os.tmpdir(), "bare-"));
  const { driver, driverProcess } = await startDriver(bare, [data]);
  try {
    await waitFor("the bare page", () => driver.executeScript("return !!window.webkit;"));
    return await driver.executeAsyncScript(
      LOOP.replace("CALL", "() => window.webkit.messageHandlers.bare.postMessage({ name: 'ping' })"),
      calls);
  } finally {
    await driver.quit().catch(() => {});
    driverProcess.kill();
    fs.rmSync(data, { recursive: true, force: true });
  }
}

// Alternate and keep the best of each: other load on the machine only slows calls, and a
// single unlucky round would otherwise decide the ratio.
const rounds = Number(process.env.VELDRA_RTT_ROUNDS || 5);
let program = Infinity;
let baseline = Infinity;
for (let round = 0; round < rounds; ++round) {
  program = Math.min(program, await measureProgram());
  baseline = Math.min(baseline, await measureBare());
}
console.log(`rtt_ms command=${command} program=${program.toFixed(4)} bare=${baseline.toFixed(4)} ratio=${(program / baseline).toFixed(2)}`);
process.exit(0);
