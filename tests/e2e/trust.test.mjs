// Publisher keys in the real window: an extension installed without a key, then a signed
// package for it chosen in the market tab asks for the new key in a dialog (declined:
// nothing queued; accepted: queued and the notice says "Signed <key>"); after a restart the
// installed tab shows the key and "Forget publisher key" drops the pin; an older package
// asks for the downgrade; the "only signed packages" switch of the settings writes
// config.json and keeps keys the program does not know.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { Install, PROGRAM, closeAndRemove, waitFor } from "./harness.mjs";
import {
  DEMO_EXTENSIONS,
  click,
  configJson,
  find,
  findAll,
  installDemoExtension,
  launchSlow,
  openPanel,
  readJson,
  requireBuilt,
  shownText,
  waitForText,
} from "./ui-helpers.mjs";

const CLI = requireBuilt(path.join(path.dirname(PROGRAM), "veldra-cli"), "veldra-cli");
const EID = "sample.notes";

// Chooses `file` in the market tab's file chooser, as the chooser hands a picked file to
// the page (WebDriver cannot drive the system's file dialog).
async function chooseFile(session, file) {
  const input = (await findAll(session, "market-file"))[0];
  assert.ok(input, "the market tab's file chooser");
  await session.driver.executeScript(
    `const [input, name, base64] = arguments;
     const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
     const picked = new DataTransfer();
     picked.items.add(new File([bytes], name));
     input.files = picked.files;
     input.dispatchEvent(new Event("change", { bubbles: true }));`,
    input,
    path.basename(file),
    fs.readFileSync(file).toString("base64"),
  );
}

// The pin of `eid` in storages/trust.json, or undefined.
function pinOf(install, eid) {
  return readJson(path.join(install.dir, "storages/trust.json"))?.pins?.[eid];
}

describe("publisher keys", () => {
  let work;
  let install;
  let session;
  let fingerprint;
  const packages = {};
  const marker = () => path.join(install.dir, "extensions", `${EID}.install`);
  const configFile = () => path.join(install.dir, "storages/config.json");

  before(async () => {
    // The author's side: a key and packages of the sample extension signed with it.
    work = fs.mkdtempSync(path.join(os.tmpdir(), "veldra-e2e-keys-"));
    const source = path.join(work, "src");
    fs.cpSync(requireBuilt(path.join(DEMO_EXTENSIONS, EID), "demo_packages"), source, { recursive: true });
    const key = path.join(work, "key.pem");
    const made = execFileSync(CLI, ["keygen", key], { encoding: "utf8" });
    fingerprint = made.match(/publisher key ([0-9a-f:]{39})/)[1];
    for (const seq of ["5", "3"]) {
      packages[seq] = path.join(work, `notes-${seq}.opk`);
      execFileSync(CLI, ["pack", "--sign", key, "--seq", seq, source, packages[seq]], { encoding: "utf8" });
    }

    // The user's side: the extension installed before packages were signed (no pin), and
    // a configuration key this version does not know.
    install = new Install({
      "storages/config.json": JSON.stringify({
        ...JSON.parse(configJson({ extensions: ["demo.home", EID], home: "demo.home" })),
        x_later_setting: { kept: true },
      }),
    });
    installDemoExtension(install, "demo.home");
    installDemoExtension(install, EID);
    session = await launchSlow(install);
  });

  after(async () => {
    await closeAndRemove(session, install);
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  test("an extension installed without a key is shown Unsigned and has nothing to forget", async () => {
    const panel = await openPanel(session, "extensions", "installed");
    const row = await find(session, `installed-${EID}`, { within: panel });
    await waitForText(session, "installed-publisher", "Unsigned", { within: row });
    assert.equal((await findAll(session, "installed-forget-key", { within: row })).length, 0);
  });

  test("a signed package asks for the new key: declined queues nothing, accepted queues it", async () => {
    await click(session, "nav-market");
    await chooseFile(session, packages["5"]);
    const dialog = await find(session, "confirm-new_key");
    assert.match(await shownText(session, await find(session, "confirm-message", { within: dialog })),
      new RegExp(`^${EID.replace(".", "\\.")} is installed without a publisher key\\.`));
    assert.equal(await shownText(session, await find(session, "confirm-detail", { within: dialog })), fingerprint);
    await session.screenshot("trust-new-key-dialog");
    await click(session, "confirm-cancel", { within: dialog });
    await waitForText(session, "panel-notice", "Nothing was installed.");
    assert.equal(fs.existsSync(marker()), false);

    await chooseFile(session, packages["5"]);
    await click(session, "confirm-accept", { within: await find(session, "confirm-new_key") });
    await waitForText(session, "panel-notice", new RegExp(`restart to finish installing\\. Signed ${fingerprint}$`));
    assert.equal(fs.existsSync(marker()), true);
    assert.equal((await findAll(session, "confirm-new_key")).length, 0);
  });

  test("after the restart the key is pinned, shown, and Forget publisher key drops it", async () => {
    await session.close();
    await waitFor("the program to exit", () => {
      try {
        process.kill(install.pid(), 0);
        return false;
      } catch {
        return true;
      }
    }, 30000);
    session = await launchSlow(install);
    assert.equal(fs.existsSync(marker()), false);
    assert.ok(pinOf(install, EID), "the key is pinned at install");

    const panel = await openPanel(session, "extensions", "installed");
    const row = await find(session, `installed-${EID}`, { within: panel });
    await waitForText(session, "installed-publisher", `Signed ${fingerprint}`, { within: row });

    // An older package from the same key asks for the downgrade.
    await click(session, "nav-market");
    await chooseFile(session, packages["3"]);
    const dialog = await find(session, "confirm-downgrade");
    assert.match(await shownText(session, await find(session, "confirm-message", { within: dialog })), /\(seq 3, installed 5\)/);
    await click(session, "confirm-accept", { within: dialog });
    await waitForText(session, "panel-notice", new RegExp(`Signed ${fingerprint}$`));
    assert.equal(fs.existsSync(marker()), true);

    await click(session, "nav-installed");
    const again = await find(session, `installed-${EID}`);
    await click(session, "installed-forget-key", { within: again });
    await waitForText(session, "panel-notice", new RegExp(`^Forgot the publisher key of ${EID.replace(".", "\\.")}`));
    assert.equal(pinOf(install, EID), undefined);
    await waitFor("the forget button to go", async () =>
      (await findAll(session, "installed-forget-key", { within: await find(session, `installed-${EID}`) })).length === 0,
    30000);
  });

  test('the "only signed packages" switch writes config.json and keeps unknown keys', async () => {
    await click(session, "panel-close");
    const panel = await openPanel(session, "settings", "security");
    const toggle = async () => find(session, "only-signed-packages", { within: panel });
    await waitFor("the switch to be read", async () => (await (await toggle()).getAttribute("aria-disabled")) !== "true", 30000);
    assert.equal(await (await toggle()).getAttribute("aria-checked"), "false");
    await (await toggle()).click();
    await waitFor("only_signed_packages in config.json", () => readJson(configFile()).only_signed_packages === true, 30000);
    await waitFor("the switch on", async () => (await (await toggle()).getAttribute("aria-checked")) === "true", 30000);
    const config = readJson(configFile());
    assert.deepEqual(config.x_later_setting, { kept: true });
    assert.deepEqual(config.extensions, ["demo.home", EID]);
    await session.screenshot("trust-settings");
  });
});
