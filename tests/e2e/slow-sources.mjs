// Market sources that misbehave in time, on loopback, for the window tests and the window
// benchmarks: one that accepts and never answers, and one that sends its packages slowly.
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { DEMO_PACKAGES } from "./ui-helpers.mjs";

export const MIB = 1024 * 1024;

// A package of `size` random bytes plus the meta.json of the sample notes package, as `eid`.
export function bigPackage(dir, eid, size) {
  const work = fs.mkdtempSync(path.join(dir, "pkg-"));
  const meta = JSON.parse(
    execFileSync("unzip", ["-p", path.join(DEMO_PACKAGES, "sample.notes-1.0.0.opk"), "meta.json"]).toString(),
  );
  meta.eid = eid;
  meta.version = "9.0";
  fs.writeFileSync(path.join(work, "meta.json"), JSON.stringify(meta));
  fs.writeFileSync(path.join(work, "blob.bin"), crypto.randomBytes(size));
  const out = path.join(dir, `${eid}.opk`);
  execFileSync("zip", ["-q", "-0", "-r", out, "."], { cwd: work });
  return fs.readFileSync(out);
}

// One loopback server for every kind of source: /dead never answers; /market answers meta,
// search and pull, the packages at `rate` bytes a second.
export async function startSources(packages, rate) {
  const held = new Set();
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    if (url.pathname.startsWith("/dead/")) {
      held.add(res);
      return; // never answered
    }
    if (url.pathname === "/market/meta") {
      res.end(JSON.stringify({ rid: "throttled", name: { default: "Throttled" } }));
      return;
    }
    if (url.pathname === "/market/search") {
      const results = Object.keys(packages).map((eid) => ({ eid, name: eid, releases: [{ version: "9.0", target: "any" }] }));
      res.end(JSON.stringify({ results }));
      return;
    }
    if (url.pathname === "/market/pull") {
      const body = packages[url.searchParams.get("eid")];
      if (!body) return res.writeHead(404).end();
      res.writeHead(200, { "Content-Length": body.length });
      const piece = Math.ceil(rate / 20);
      let at = 0;
      const timer = setInterval(() => {
        if (res.destroyed || at >= body.length) {
          clearInterval(timer);
          res.end();
          return;
        }
        res.write(body.subarray(at, at + piece));
        at += piece;
      }, 50);
      res.on("close", () => clearInterval(timer));
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    dead: `${base}/dead`,
    market: `${base}/market`,
    stop: () =>
      new Promise((resolve) => {
        for (const res of held) res.destroy();
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}
