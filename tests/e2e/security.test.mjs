// The shipped program never opens WebKit's remote-inspector port, whatever the
// environment says; only the test build may be driven from outside.
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { test } from "node:test";
import { Install, waitFor } from "./harness.mjs";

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
