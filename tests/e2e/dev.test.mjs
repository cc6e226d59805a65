// An author's loop in the real window: an extension made by `veldra-cli new` (page module
// and C library), built and packed with the project's own scripts, installed and run; and
// a development link whose page module is re-imported while the program runs.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { By, Key } from "selenium-webdriver";
import { Install, PROGRAM, closeAndRemove, waitFor } from "./harness.mjs";
import { SLOW, find, launchSlow, requireBuilt, waitForText } from "./ui-helpers.mjs";

const BUILD = path.dirname(PROGRAM);
const SHIPPED = process.env.VELDRA_SHIPPED_BIN;
const CLI = process.env.VELDRA_CLI_BIN || path.join(BUILD, "veldra-cli");
const KIT_MODULES = path.resolve(process.env.VELDRA_KIT_DIR || path.join(import.meta.dirname, "../../kit"), "node_modules");

// A page module on a development link: each version answers its number; `boots` counts
// the boots of this module instance (a re-import is a new instance, even of the same text).
const liveModule = (v) => `let boots = 0;
export default {
  boot(ctx) {
    boots += 1;
    ctx.commands.register("acme.live.version", () => ({ version: ${v}, boots }));
  },
};
`;

// Runs a command, failing the test with its output when it fails; {stdout, stderr}.
function run(cmd, args, options = {}) {
  const r = spawnSync(cmd, args, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"], timeout: 300000, ...options });
  if (r.status !== 0) {
    throw new Error(`${cmd} ${args.join(" ")} failed (${r.status ?? r.signal}):\n${r.stdout}\n${r.stderr}`);
  }
  return { stdout: r.stdout, stderr: r.stderr };
}

describe("an author's extension in the window", () => {
  let work;
  let install;
  let session;
  let cli;
  let liveDir;

  before(async () => {
    requireBuilt(CLI, "veldra-cli");
    assert.ok(fs.existsSync(path.join(KIT_MODULES, ".bin")), `${KIT_MODULES} is missing: run scripts/setup.sh`);
    work = fs.mkdtempSync(path.join(os.tmpdir(), "veldra-e2e-dev-"));
    // The project exactly as the kit makes it, built and packed by its own scripts with the
    // built veldra-cli first on PATH.
    const env = { ...process.env, PATH: `${BUILD}:${process.env.PATH}` };
    run(CLI, ["new", "acme.e2e"], { cwd: work });
    const project = path.join(work, "acme.e2e");
    fs.symlinkSync(KIT_MODULES, path.join(project, "node_modules"));
    run("make", ["-C", "native"], { cwd: project });
    const packed = run("npm", ["run", "--silent", "pack"], { cwd: project, env });
    assert.match(packed.stdout, /packed `acme\.e2e` 1\.0\.0/);
    assert.equal(packed.stderr, "", "building or packing the project warned");

    install = new Install();
    cli = path.join(install.dir, "veldra-cli");
    fs.copyFileSync(CLI, cli);
    fs.chmodSync(cli, 0o755);
    run(cli, ["install", path.join(project, "acme.e2e.opk")]);
    run(cli, ["apply-pending"]);
    run(cli, ["home", "acme.e2e"]);

    liveDir = path.join(work, "acme.live");
    fs.mkdirSync(liveDir);
    fs.writeFileSync(
      path.join(liveDir, "meta.json"),
      JSON.stringify({ eid: "acme.live", version: "0.1.0", name: { default: "Live" }, ui: { entry: "index.js" } }),
    );
    fs.writeFileSync(path.join(liveDir, "index.js"), liveModule(1));
    run(cli, ["dev", liveDir]);

    session = await launchSlow(install);
  });

  after(async () => {
    await closeAndRemove(session, install);
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  const dispatch = (name, args) => session.value("cmd_dispatch", { name, argsJson: args === undefined ? "" : JSON.stringify(args) });

  test("the generated page module mounts as home and calls its C library", async () => {
    const home = await find(session, "home-page");
    const greet = await session.driver.wait(async () => {
      const found = await home.findElements(By.xpath(".//*[@role='button'][normalize-space(.)='Greet']"));
      return found[0] ?? null;
    }, SLOW);
    await greet.click();
    await waitForText(session, "home-page", /Hello from C/);
    // The module stored what it showed through the storage capability.
    assert.equal(
      await session.value("read_extension_storage", { eid: "acme.e2e", relPath: "last.txt" }),
      "Hello from C",
    );
  });

  test("Ctrl+Shift+R re-imports the changed module; the native library is not reloaded and the notice says so", async () => {
    await session.driver.wait(async () => (await session.invoke("cmd_dispatch", { name: "acme.live.version", argsJson: "" })).ok, SLOW);
    assert.deepEqual(await dispatch("acme.live.version"), { version: 1, boots: 1 });

    fs.writeFileSync(path.join(liveDir, "index.js"), liveModule(2));
    await session.driver.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys("r").keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();
    const notice = await waitForText(session, "dev-reload-notice", /Re-imported 2 page module\(s\)/);
    assert.match(notice, /acme\.e2e, acme\.live/);
    assert.match(notice, /Native libraries need a restart: acme\.e2e/);
    assert.deepEqual(await dispatch("acme.live.version"), { version: 2, boots: 1 });
    // The kit extension's new module runs and still reaches its (old) library.
    const greet = await find(session, "home-page").then((home) =>
      home.findElement(By.xpath(".//*[@role='button'][normalize-space(.)='Greet']")),
    );
    await greet.click();
    await waitForText(session, "home-page", /Hello from C/);
  });

  test("a dispatch of the reload command re-imports even an unchanged text as a new module", async () => {
    await session.record("quarn-bus-event");
    // It answers at once (the host waits for the answer and runs no other command
    // meanwhile); the outcome comes on the bus.
    assert.deepEqual(await dispatch("veldra.dev.reload_modules", { eids: ["acme.live"] }), {
      started: true,
      eids: ["acme.live"],
    });
    const event = await session.driver.wait(async () => {
      const events = await session.received("quarn-bus-event");
      return events.find((e) => e.subject === "veldra.dev.reloaded") ?? null;
    }, SLOW);
    const outcome = JSON.parse(event.payload_json);
    assert.deepEqual([outcome.reloaded, outcome.failed, outcome.nativeKept], [["acme.live"], [], []]);
    // Same text, new object URL: a fresh module whose counter starts again.
    assert.deepEqual(await dispatch("acme.live.version"), { version: 2, boots: 1 });
    assert.match(install.log(), /dev reload: re-imported 1 page module\(s\): acme\.live/);
  });

  test("the shipped program offers no re-import", { skip: !SHIPPED }, async () => {
    const shipped = new Install();
    fs.copyFileSync(SHIPPED, shipped.program);
    const program = shipped.spawnDirect();
    try {
      await waitFor("the shipped page's start", () => shipped.log().includes("| app # shell ready"), SLOW, 200);
      assert.doesNotMatch(shipped.log(), /dev reload/);
      // The same page in the test build says how to ask for it.
      assert.match(install.log(), /dev reload: Ctrl\+Shift\+R or veldra\.dev\.reload_modules/);
    } finally {
      program.child.kill("SIGTERM");
      await program.exited;
      shipped.remove();
    }
  });
});
