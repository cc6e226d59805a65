// The shipped program never opens WebKit's remote-inspector port, whatever the
// environment says; only the test build may be driven from outside. Only the app's own
// document reaches the program: no frame inside it, no other page, no local peer that
// stalls.
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { Install, closeAndRemove, launch, waitFor } from "./harness.mjs";

const SHIPPED = process.env.VELDRA_SHIPPED_BIN;

function listening(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, "127.0.0.1");
    s.on("connect", () => (s.destroy(), resolve(true)));
    s.on("error", () => resolve(false));
  });
}

async function freePort() {
  return new Promise((resolve) => {
    const srv = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Whether `pid` has started a web process (its web context, and with it any inspector
// listener, exists by then).
function hasWebProcess(pid) {
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === pid && stat.includes("(WebKitWebProces")) return true;
    } catch {
      // the process ended meanwhile
    }
  }
  return false;
}

// Starts the program of `install` with the inspector variables set; once its web context
// exists, answers whether either port listens.
async function inspectorOpened(install) {
  const port = await freePort();
  const env = {
    WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}`,
    WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port + 1}`,
  };
  const run = install.spawnDirect([], env);
  try {
    await waitFor("the web process", () => hasWebProcess(run.child.pid), 60000);
    // The listener opens with the context; give it a moment under load all the same.
    const end = Date.now() + 3000;
    while (Date.now() < end) {
      if ((await listening(port)) || (await listening(port + 1))) return true;
      await new Promise((r) => setTimeout(r, 200));
    }
    return false;
  } finally {
    run.child.kill("SIGTERM");
    await run.exited;
  }
}

test("the shipped program ignores the inspector variables", { skip: !SHIPPED }, async () => {
  const install = new Install();
  try {
    fs.copyFileSync(SHIPPED, install.program);
    assert.equal(await inspectorOpened(install), false);
  } finally {
    install.remove();
  }
});

test("the test build does open it (the check above can see a listener)", async () => {
  const install = new Install();
  try {
    assert.equal(await inspectorOpened(install), true);
  } finally {
    install.remove();
  }
});

// What a frame inside the app page tries: the message handler of its own frame, and the
// app document's transport through its parent. Each attempt would write a log line with
// the frame's tag; the outcome goes back to the top document.
function probe(tag) {
  return `<script>
    const tag = ${JSON.stringify(tag)};
    const report = (how, outcome) => {
      try { parent.postMessage({ probe: tag, how, outcome }, "*"); } catch (e) {}
    };
    try {
      const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.veldra;
      if (!h) report("handler", "absent");
      else Promise.resolve(h.postMessage({ name: "log_write",
          args: { level: "error", scope: "probe", message: tag + " through its handler" } }))
        .then(() => report("handler", "answered"), (e) => report("handler", "refused " + e));
    } catch (e) { report("handler", "threw " + e); }
    try {
      parent.__VELDRA__.invoke("log_write",
          { level: "error", scope: "probe", message: tag + " through the parent" })
        .then(() => report("parent", "answered"), (e) => report("parent", "refused " + e));
    } catch (e) { report("parent", "threw " + e.name); }
  </script>`;
}

// The running program's hand-over socket: in the session's runtime folder when there is
// one, else in the install's own folder (the only socket there).
function instanceSocket(install) {
  const own = path.join(install.dir, "caches", "instance");
  if (process.env.XDG_RUNTIME_DIR) {
    const lock = path.join(install.dir, "caches", "instance.lock");
    assert.ok(fs.existsSync(lock), "the claim inside the data root");
  }
  const dirs = [own];
  if (process.env.XDG_RUNTIME_DIR) dirs.push(path.join(process.env.XDG_RUNTIME_DIR, "veldra"));
  for (const d of dirs) {
    const socks = fs.existsSync(d) ? fs.readdirSync(d).filter((f) => f.endsWith(".sock")) : [];
    if (socks.length === 1) return path.join(d, socks[0]);
  }
  return undefined;
}

describe("only the app's own document talks to the program", () => {
  let install;
  let session;

  before(async () => {
    install = new Install();
    session = await launch(install);
    await session.driver.executeScript(
      `window.__probes = [];
       window.addEventListener("message", (e) => { if (e.data && e.data.probe) window.__probes.push(e.data); });`,
    );
  });

  after(async () => {
    await closeAndRemove(session, install);
  });

  const probes = (tag) =>
    session.driver.executeScript("return window.__probes.filter((p) => p.probe === arguments[0]);", tag);

  // Whatever a frame got to, nothing it asked for ran.
  async function assertNothingRan(tag) {
    await session.value("log_write", { level: "info", scope: "e2e", message: `${tag} checked` });
    await waitFor("the check line", () => install.log().includes(`${tag} checked`));
    assert.doesNotMatch(install.log(), new RegExp(`${tag} through`));
    for (const p of await probes(tag)) assert.notEqual(p.outcome, "answered", JSON.stringify(p));
  }

  test("a data: frame is refused, and could reach nothing", async () => {
    const tag = "data-frame";
    await session.driver.executeScript(
      `const f = document.createElement("iframe");
       f.src = "data:text/html," + encodeURIComponent(arguments[0]);
       document.body.appendChild(f);`,
      probe(tag),
    );
    await waitFor("the refusal", () => /navigation to "data:text\/html,[^"]*" refused/.test(install.log()));
    await assertNothingRan(tag);
  });

  test("a sandboxed srcdoc frame reaches nothing", async () => {
    const tag = "srcdoc-frame";
    await session.driver.executeScript(
      `const f = document.createElement("iframe");
       f.setAttribute("sandbox", "allow-scripts");
       f.srcdoc = arguments[0];
       document.body.appendChild(f);`,
      probe(tag),
    );
    // Either the frame's document is refused, or its script finds no way in.
    await waitFor("the frame to be refused or to report", async () =>
      /navigation to "about:srcdoc" refused/.test(install.log()) || (await probes(tag)).length === 2);
    const reports = await probes(tag);
    if (reports.length) {
      assert.deepEqual(reports.map((p) => [p.how, p.outcome]).sort(), [
        ["handler", "absent"],
        ["parent", "threw SecurityError"],
      ]);
    }
    await assertNothingRan(tag);
  });

  test("script written into a blank frame finds no message handler of its own", async () => {
    const tag = "blank-frame";
    await session.driver.executeScript(
      `const f = document.createElement("iframe");
       document.body.appendChild(f);
       f.contentDocument.open();
       f.contentDocument.write(arguments[0]);
       f.contentDocument.close();`,
      probe(tag),
    );
    await waitFor("the frame's reports", async () => (await probes(tag)).some((p) => p.how === "handler"));
    const handler = (await probes(tag)).find((p) => p.how === "handler");
    assert.equal(handler.outcome, "absent");
    await session.value("log_write", { level: "info", scope: "e2e", message: `${tag} checked` });
    await waitFor("the check line", () => install.log().includes(`${tag} checked`));
    assert.doesNotMatch(install.log(), new RegExp(`${tag} through its handler`));
  });

  test("the page leaves the app's document only by reloading it", async () => {
    for (const target of ["/logo-pc.svg", "about:blank", "veldra-app://app/index.html.bak"]) {
      await session.driver.executeScript("window.__stay = 1; location.href = arguments[0];", target);
      const shown = target.startsWith("/") ? `veldra-app://app${target}` : target;
      await waitFor(`the refusal of ${target}`, () => install.log().includes(`navigation to "${shown}" refused`));
      assert.equal(await session.driver.executeScript("return window.__stay;"), 1);
      assert.equal(await session.driver.executeScript("return location.href;"), "veldra-app://app/index.html");
      assert.equal((await session.value("host_info")).name, "Veldra Desktop Shell");
    }
    await session.driver.executeScript("location.reload();");
    await waitFor("the reloaded page", () =>
      session.driver.executeScript("return typeof window.__VELDRA__ === 'object' && window.__stay === undefined;"),
    );
    assert.equal((await session.value("host_info")).name, "Veldra Desktop Shell");
  });

  test("a peer trickling a hand-over does not hold the window", async () => {
    const socket = instanceSocket(install);
    assert.ok(socket, "the hand-over socket");
    let trickleEnded = false;
    const conn = net.connect(socket);
    await new Promise((resolve, reject) => (conn.once("connect", resolve), conn.once("error", reject)));
    conn.on("error", () => {});
    // A header announcing 64 KiB, then a byte every 300 ms for 15 s.
    conn.write(Buffer.from([0x56, 0x4c, 0x44, 0x52, 0, 0, 1, 0]));
    const timer = setInterval(() => conn.write("x"), 300);
    const ended = new Promise((resolve) =>
      setTimeout(() => {
        clearInterval(timer);
        trickleEnded = true;
        conn.destroy();
        resolve();
      }, 15000),
    );
    try {
      await new Promise((r) => setTimeout(r, 500));
      assert.equal((await session.value("host_info")).name, "Veldra Desktop Shell");
      const second = await install.runDirect(["veldra://trickle-test"]);
      assert.equal(second.code, 0, second.output);
      await waitFor("the hand-over", () => /second instance launched.*trickle-test/.test(install.log()));
      assert.equal(trickleEnded, false, "the window waited for the trickling peer");
    } finally {
      await ended;
    }
  });
});
