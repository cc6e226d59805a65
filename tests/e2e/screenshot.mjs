// Starts the test build of the program in a fresh installation, waits for its window and
// writes a screenshot; prints the file's path. Run it where there is no display under
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" node tests/e2e/screenshot.mjs <veldra-test> <out.png>
// With --panels it writes one picture of every panel state into a folder instead (the
// pictures in docs/images; see panel-tour.mjs), and prints their paths:
//   ... node tests/e2e/screenshot.mjs --panels <veldra-test> docs/images [step...]
// where the steps (working, broken, fresh, development) narrow it to some installations.
import fs from "node:fs";
import path from "node:path";

const argv = process.argv.slice(2);
const panels = argv[0] === "--panels";
const [program, out, ...steps] = panels ? argv.slice(1) : argv;
if (!program || !out) {
  console.error("usage: screenshot.mjs <veldra-test> <out.png>\n       screenshot.mjs --panels <veldra-test> <out dir>");
  process.exit(2);
}
process.env.VELDRA_TEST_BIN = path.resolve(program);
process.env.VELDRA_E2E_ARTIFACTS = panels ? path.resolve(out) : path.dirname(path.resolve(out));
const { Install, launch } = await import("./harness.mjs");

if (panels) {
  const { panelTour } = await import("./panel-tour.mjs");
  const shots = await panelTour(path.resolve(out), steps);
  for (const file of shots) console.log(file);
  process.exit(shots.every((f) => fs.statSync(f).size > 0) ? 0 : 1);
}

const install = new Install();
const session = await launch(install);
try {
  const file = await session.screenshot(path.basename(out, ".png"));
  console.log(file);
} finally {
  await session.close();
  install.remove();
}
process.exit(fs.existsSync(path.resolve(out)) ? 0 : 1);
