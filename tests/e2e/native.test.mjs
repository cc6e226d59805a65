// The native side in the real program: the sample capability (examples/native, built
// against the public header only) meets the page through the bus and the command hub.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { Install, PROGRAM, closeAndRemove, launch, waitFor } from "./harness.mjs";

// The sample's extension directory as the build lays it out beside the program.
const EXAMPLE =
  process.env.VELDRA_EXAMPLE_EXT_DIR || path.join(path.dirname(PROGRAM), "examples/native/example.hello");

// A page module answering the sample's question through the page's own command client.
const ASKER = `export default {
  boot(ctx) {
    ctx.commands.register("example.page.ask", (args) => ({ answer: "from the page", asked: args }));
  },
};`;

describe("native capability and the page", () => {
  let install;
  let session;

  before(async () => {
    assert.ok(fs.existsSync(EXAMPLE), `build the sample first (${EXAMPLE})`);
    install = new Install({
      "storages/config.json": JSON.stringify(
        { version: 1, extensions: ["example.asker", "example.hello"], home: null, log_level: "trace", languages: [], sources: [] },
        null,
        2,
      ),
      "extensions/example.asker/meta.json": JSON.stringify({
        eid: "example.asker",
        version: "0.1.0",
        name: { default: "Asker" },
        ui: { entry: "index.js" },
      }),
      "extensions/example.asker/index.js": ASKER,
    });
    fs.cpSync(EXAMPLE, path.join(install.dir, "extensions", "example.hello"), { recursive: true });
    session = await launch(install);
    await session.record("quarn-bus-event");
    await session.record("quarn-cmd-request");
  });

  after(async () => {
    await closeAndRemove(session, install);
  });

  const busEvents = async (subject) =>
    (await session.received("quarn-bus-event")).filter((e) => e.subject === subject);

  test("the capability answers page script", async () => {
    assert.deepEqual(await session.value("capability_invoke", { capId: "example.hello", cmd: "echo", args: { b: 1, a: 2 } }), {
      a: 2,
      b: 1,
    });
    assert.deepEqual(await session.invoke("capability_invoke", { capId: "nope", cmd: "x", args: null }), {
      err: "capability `nope` is not registered",
    });
    assert.deepEqual(await session.value("cmd_dispatch", { name: "example.hello.version", argsJson: "" }), {
      eid: "example.hello",
      version: "0.1.0",
      pings: 0,
    });
  });

  test("a page publish comes back as an event and reaches the native subscriber", async () => {
    assert.equal(await session.value("bus_publish", { subject: "example.hello.ping", payloadJson: "[7]" }), null);
    const ping = await waitFor("the ping event", async () => (await busEvents("example.hello.ping"))[0]);
    assert.deepEqual(ping, { subject: "example.hello.ping", payload_json: "[7]" });
    // The subscriber answered on the bus from inside its callback.
    const pong = await waitFor("the pong event", async () => (await busEvents("example.hello.pong"))[0]);
    assert.equal(pong.payload_json, "[7]");
  });

  test("a dispatch from the library's thread is answered by the page's command", async () => {
    // The page loads the module after its own start, which is slow on a loaded machine.
    await waitFor(
      "the page module's registration",
      () => install.log().includes("host_cmd.register_js: name='example.page.ask'"),
      45000,
    );
    assert.equal(
      await session.value("capability_invoke", { capId: "example.hello", cmd: "ask_page", args: { q: "name?" } }),
      "queued",
    );
    const answer = await waitFor("the answer on the bus", async () => (await busEvents("example.hello.answer"))[0]);
    assert.deepEqual(JSON.parse(answer.payload_json), { ok: { answer: "from the page", asked: { q: "name?" } } });
    const requests = await session.received("quarn-cmd-request");
    assert.equal(requests.length, 1);
    assert.equal(requests[0].name, "example.page.ask");
    assert.equal(requests[0].argsJson, '{"q":"name?"}');
  });
});
