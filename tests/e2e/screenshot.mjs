// Starts the test build of the program in a fresh installation, waits for its window and
// writes a screenshot; prints the file's path. Run it where there is no display under
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" node tests/e2e/screenshot.mjs <veldra-test> <out.png>
import fs from "node:fs";
import path from "node:path";

const [program, out] = process.argv.slice(2);
if (!program || !out) {
  console.error("usage: screenshot.mjs <veldra-test> <out.png>");
  process.exit(2);
}
process.env.VELDRA_TEST_BIN = path.resolve(program);
process.env.VELDRA_E2E_ARTIFACTS = path.dirname(path.resolve(out));
const { Install, launch } = await import("./harness.mjs");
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
