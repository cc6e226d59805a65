// Start of the real window with many page extensions: the program's first log line (its
// start) to the page's "shell ready", with 0, 10, 50 and 200 small page extensions
// installed, starts alternating between the counts, median of each.
//   node bench/window/extensions.mjs <veldra-test> [rounds]
// (run from bench/window/run.sh, which provides the display and the session bus)
process.env.VELDRA_TEST_BIN ??= process.argv[2];
const rounds = Number(process.argv[3] || 3);
const { Install, waitFor } = await import("../../tests/e2e/harness.mjs");
const { configJson, launchSlow } = await import("../../tests/e2e/ui-helpers.mjs");

const COUNTS = [0, 10, 50, 200];

// A page module of the usual kind: reads the shared libraries, registers a command and a
// bus listener, and renders a small component when asked.
const moduleText = (eid) => `const { React, jsxRuntime } = globalThis.__QUARN__;
function Card() {
  const [n, setN] = React.useState(0);
  return jsxRuntime.jsx("div", { onClick: () => setN(n + 1), children: ${JSON.stringify(eid)} + " " + n });
}
export default {
  boot(ctx) {
    ctx.commands.register(${JSON.stringify(`${eid}.ping`)}, () => ({ pong: ${JSON.stringify(eid)} }));
  },
  card: Card,
};
`;

function installWith(count) {
  const eids = Array.from({ length: count }, (_, i) => `bench.page${String(i).padStart(3, "0")}`);
  const files = { "storages/config.json": configJson({ extensions: eids }) };
  for (const eid of eids) {
    files[`extensions/${eid}/meta.json`] = JSON.stringify({
      eid,
      version: "1.0.0",
      name: { default: eid },
      ui: { entry: "index.js" },
    });
    files[`extensions/${eid}/index.js`] = moduleText(eid);
  }
  return new Install(files);
}

const stamp = (line) => Date.parse(`${line.slice(0, 23).replace(" ", "T")}Z`);

async function startOnce(count) {
  const install = installWith(count);
  let session;
  try {
    session = await launchSlow(install);
    await waitFor("shell ready", () => install.log().includes("| app # shell ready"), 180000, 50);
    const lines = install.log().split("\n");
    const ready = lines.find((l) => l.includes("| app # shell ready"));
    const loaded = (install.log().match(/loaded bench\.page\d+ v1\.0\.0/g) ?? []).length;
    if (loaded !== count) throw new Error(`${loaded} of ${count} extensions loaded`);
    return stamp(ready) - stamp(lines[0]);
  } finally {
    // Removed once the program has ended: its web process may still write its caches while
    // it exits, and a directory left behind is no reason to lose the run.
    if (session) await session.close().catch(() => {});
    await waitFor("the program to exit", () => install.exitCode() !== null, 30000).catch(() => {});
    try {
      install.remove();
    } catch (error) {
      console.error(`extensions: ${install.dir} left behind: ${error.message}`);
    }
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const times = new Map(COUNTS.map((c) => [c, []]));
// The first start fills caches and is not counted.
await startOnce(0);
for (let round = 0; round < rounds; ++round) {
  for (const count of COUNTS) times.get(count).push(await startOnce(count));
}
const none = median(times.get(0));
for (const count of COUNTS) {
  const ms = median(times.get(count));
  console.log(`start_ms extensions=${count} ready=${ms.toFixed(0)} ratio=${(ms / none).toFixed(2)}`);
}
process.exit();
