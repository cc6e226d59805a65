// Start-up benchmark of the host page in headless Chromium with a fake shell:
// time from the module's start to "shell ready" with 0, 10 and 50 enabled
// extensions (median of several runs, and the ratio to 0 extensions), and
// the size of what is parsed before the first paint and of the chunks loaded on
// demand, raw and gzip.
//
// Run: npm run bench  (builds first). RUNS=<n> changes the runs per case.
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { DIST, launchBrowser, openPage, waitForLog } from '../tests/support/browser.js';
import { plainBundle, summary } from '../tests/support/bundles.js';

const RUNS = Number(process.env.RUNS || 15);
const COUNTS = [0, 10, 50];

function scenario(count) {
  const eids = Array.from({ length: count }, (_, i) => `bench.ext${i}`);
  return {
    config: { version: 1, extensions: eids, home: null, log_level: 'info', languages: [], sources: [] },
    extensions: eids.map((eid) => summary(eid)),
    bundles: Object.fromEntries(eids.map((eid) => [eid, plainBundle(eid)])),
  };
}

async function startupMs(browser, count) {
  const page = await openPage(browser, scenario(count));
  await waitForLog(page, 'shell ready');
  const ms = await page.evaluate(() => {
    const start = performance.getEntriesByName('quarn:module-start')[0].startTime;
    const ready = window.__fake.calls.find((c) => c.name === 'log_write' && c.args.message === 'shell ready');
    return ready.at - start;
  });
  await page.close();
  return ms;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

const browser = await launchBrowser();
try {
  // One unmeasured start warms the browser's caches.
  await startupMs(browser, 0);
  const results = {};
  for (let run = 0; run < RUNS; run += 1) {
    // Interleaved, so that drift of the machine hits every case alike.
    for (const count of COUNTS) (results[count] ??= []).push(await startupMs(browser, count));
  }
  const base = median(results[0]);
  console.log(`module start -> "shell ready", median of ${RUNS} runs (headless Chromium, fake shell)`);
  for (const count of COUNTS) {
    const m = median(results[count]);
    console.log(
      `  ${String(count).padStart(2)} extensions: ${m.toFixed(1).padStart(7)} ms  ratio ${(m / base).toFixed(2)}x  (min ${Math.min(...results[count]).toFixed(1)}, max ${Math.max(...results[count]).toFixed(1)})`,
    );
  }
} finally {
  await browser.close();
}

// What the page parses before its first paint: the modules index.html names (the entry
// and the chunks preloaded beside it); the other chunks are loaded on demand.
const html = readFileSync(join(DIST, 'index.html'), 'utf8');
const named = new Set([...html.matchAll(/(?:src|href)="\/assets\/([^"]+\.js)"/g)].map((m) => m[1]));
const sizes = (files) => {
  const all = Buffer.concat(files.map((f) => readFileSync(join(DIST, 'assets', f))));
  // Each file is compressed on its own, as it is served.
  const gzip = files.reduce((n, f) => n + gzipSync(readFileSync(join(DIST, 'assets', f)), { level: 9 }).length, 0);
  return `${all.length} bytes raw, ${gzip} bytes gzip`;
};
const modules = readdirSync(join(DIST, 'assets')).filter((f) => f.endsWith('.js'));
const first = modules.filter((f) => named.has(f));
const later = modules.filter((f) => !named.has(f));
console.log(`built module ${first.join('+')}: ${sizes(first)}`);
console.log(`built chunks on demand: ${later.length} files, ${sizes(later)}`);
