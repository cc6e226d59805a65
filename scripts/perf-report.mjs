// Writes docs/performance.md from the output that scripts/perf-report.sh collected:
//   <work>/bench_*.json   Google Benchmark's JSON report of each bench program
//   <work>/ui-host.txt    `npm run bench` in ui-host
//   <work>/window.txt     bench/window/run.sh
//   <work>/<name>.failed  the tail of the log of a run that failed
//   <work>/machine.json   where and when it ran
//
//   node scripts/perf-report.mjs <work dir> <output.md>
//
// Every benchmark found in the output gets a row: the known ones with their baseline and
// goal below, any other one on its own with its time, so a new benchmark is never left out.
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';

const [work, output] = process.argv.slice(2);
if (!work || !output) {
  console.error('usage: node perf-report.mjs <work dir> <output.md>');
  process.exit(2);
}

// ---- reading Google Benchmark JSON ----

const NS_PER = { ns: 1, us: 1e3, ms: 1e6, s: 1e9 };

function loadJson(file) {
  const report = JSON.parse(readFileSync(file, 'utf8'));
  return (report.benchmarks ?? []).filter((b) => b.run_type !== 'aggregate' && !b.error_occurred);
}

// Finds a benchmark by its function name (the part before the first "/"), or by its
// function name and argument ("BM_Name/1").
function find(benchmarks, name) {
  const key = (b) => b.run_name ?? b.name;
  if (name.includes('/')) return benchmarks.find((b) => key(b) === name);
  return benchmarks.find((b) => key(b).split('/')[0] === name);
}

const time = (name, kind) => (benchmarks) => {
  const b = find(benchmarks, name);
  return b ? { ns: b[`${kind}_time`] * NS_PER[b.time_unit], used: b } : null;
};
const counter = (name, key, unit) => (benchmarks) => {
  const b = find(benchmarks, name);
  if (!b || typeof b[key] !== 'number') return null;
  return { value: b[key], unit, used: b };
};

// ---- figures as text ----

function formatTime(ns) {
  if (ns < 1e3) return `${ns.toFixed(1)} ns`;
  if (ns < 1e6) return `${(ns / 1e3).toFixed(2)} µs`;
  if (ns < 1e9) return `${(ns / 1e6).toFixed(1)} ms`;
  return `${(ns / 1e9).toFixed(2)} s`;
}
const formatValue = (v) => (v.ns !== undefined ? formatTime(v.ns) : `${round(v.value)} ${v.unit}`);
function round(x) {
  if (Math.abs(x) >= 100) return Math.round(x).toLocaleString('en-US');
  return x.toFixed(Math.abs(x) >= 10 ? 1 : 2);
}
const count = (n) => n.toLocaleString('en-US');
const magnitude = (v) => (v.ns !== undefined ? v.ns : v.value);

// ---- the project's benchmarks: what each measures, its baseline and its goal ----

// A row: what, figure(), optional baseline() + baselineWhat, optional ratio() when the
// program computes it itself, and either a ratio goal (at most) or a text goal.
const KNOWN = {
  bench_log: [
    {
      what: 'Log line written (format, lock, standard error, file)',
      figure: time('BM_LogWrite', 'real'),
      baseline: time('BM_BareTwoWrites', 'real'),
      baselineWhat: 'the same two writes of an already formatted line',
      goal: 1.3,
    },
    {
      what: 'Log call below the minimum level',
      figure: time('BM_BelowMinimumLevel', 'real'),
      goalText: 'report ns per call',
    },
  ],
  bench_manifest: [
    {
      what: 'Parse and validate a 4 KiB manifest',
      figure: counter('BM_ManifestVsPlainParse', 'manifest_us', 'µs'),
      baseline: counter('BM_ManifestVsPlainParse', 'plain_us', 'µs'),
      baselineWhat: 'plain JSON parse of the same text',
      ratio: counter('BM_ManifestVsPlainParse', 'ratio', 'x'),
      goal: 2,
    },
    { what: 'Parse and validate a 4 KiB manifest, alone', figure: time('BM_ParseManifest', 'real'), goalText: 'report' },
    { what: 'Plain JSON parse of the same text, alone', figure: time('BM_PlainParse', 'real'), goalText: 'report' },
  ],
  bench_discovery: [
    {
      what: 'Discovery of 1,000 extensions',
      figure: counter('BM_DiscoveryVsBareLoop', 'discovery_ms', 'ms'),
      baseline: counter('BM_DiscoveryVsBareLoop', 'bare_ms', 'ms'),
      baselineWhat: 'listing the root and reading the same files',
      ratio: counter('BM_DiscoveryVsBareLoop', 'ratio', 'x'),
      goal: 2.5,
    },
    { what: 'Discovery of 1,000 extensions, alone', figure: time('BM_Discovery', 'real'), goalText: 'report' },
    { what: 'Bare listing-and-reading loop, alone', figure: time('BM_BareLoop', 'real'), goalText: 'report' },
  ],
  bench_native: [
    {
      what: 'Native publish to one native subscriber (CPU time)',
      figure: time('BM_NativePublishOneSubscriber', 'cpu'),
      baseline: time('BM_DirectCallWithRwLock', 'cpu'),
      baselineWhat: 'direct call through a function pointer plus one reader-writer lock',
      goal: 8,
    },
    {
      what: 'Native cmd_dispatch to a native handler (CPU time)',
      figure: time('BM_NativeDispatchNativeHandler', 'cpu'),
      baseline: time('BM_NativePublishOneSubscriber', 'cpu'),
      baselineWhat: 'native publish to one subscriber',
      goal: 2,
    },
    {
      what: 'Publish throughput, 8 threads, 4 subjects × 16 subscribers',
      figure: counter('BM_PublishThroughput_4x16', 'items_per_second', 'messages/s'),
      goalText: 'report messages/s',
    },
  ],
  // The crash record's cost: each figure with the record open (Arg 1) beside the same
  // benchmark with it closed (Arg 0) in the same run; what matters is the difference.
  bench_crash_record: [
    {
      what: 'Guard around each invoke / bus callback / handler, crash record open (CPU time)',
      figure: time('BM_LibraryCallGuard/1', 'cpu'),
      baseline: time('BM_LibraryCallGuard/0', 'cpu'),
      baselineWhat: 'same guard, no record open',
      difference: 'per call',
      goalText: 'report ns',
    },
    {
      what: 'Crash record mark and restore alone (CPU time)',
      figure: time('BM_RecordScopeOnly', 'cpu'),
      goalText: 'report ns',
    },
    {
      what: 'Native publish to one subscriber of an extension, crash record open (CPU time)',
      figure: time('BM_PublishOneSubscriber/1', 'cpu'),
      baseline: time('BM_PublishOneSubscriber/0', 'cpu'),
      baselineWhat: 'the same publish, record closed',
      difference: 'per publish',
      goalText: 'report ns (publish itself: ≤ 8x a direct call, bench_native)',
    },
  ],
  bench_install: [
    {
      what: 'Install a package of 2,000 files, 100 MiB, deflate',
      figure: time('BM_InstallPackage', 'real'),
      baseline: time('BM_UnzipQuiet', 'real'),
      baselineWhat: '`unzip -q` of the same archive',
      goal: 1.3,
    },
  ],
  bench_download: [
    {
      what: 'Download 50 MiB from veldra-market on loopback',
      figure: counter('BM_Download50MiB_VsCurl', 'ours_ms', 'ms'),
      baseline: counter('BM_Download50MiB_VsCurl', 'curl_ms', 'ms'),
      baselineWhat: '`curl -s -o /dev/null` of the same URL',
      ratio: counter('BM_Download50MiB_VsCurl', 'ratio', 'x'),
      goal: 1.3,
    },
    {
      what: 'Market search, 3 sources × 200 results',
      figure: time('BM_Search3Sources200Results', 'real'),
      goalText: 'report the time',
    },
  ],
};

function ratioOf(def, benchmarks, figure, baseline) {
  if (def.ratio) return def.ratio(benchmarks)?.value ?? null;
  if (!baseline) return null;
  const b = magnitude(baseline);
  return b > 0 ? magnitude(figure) / b : null;
}

function benchRows(program, benchmarks) {
  const rows = [];
  const used = new Set();
  for (const def of KNOWN[program] ?? []) {
    const figure = def.figure(benchmarks);
    if (!figure) {
      rows.push({ source: program, what: def.what, figure: 'missing from the output', goal: goalText(def) });
      continue;
    }
    used.add(figure.used);
    const baseline = def.baseline ? def.baseline(benchmarks) : null;
    if (baseline) used.add(baseline.used);
    const r = row(program, def, formatValue(figure), baseline && `${formatValue(baseline)} (${def.baselineWhat})`,
      def.difference ? null : ratioOf(def, benchmarks, figure, baseline));
    // A cost added per call: the difference, not a ratio.
    if (def.difference && baseline) {
      const extra = magnitude(figure) - magnitude(baseline);
      r.ratio = `${extra < 0 ? '−' : '+'}${formatTime(Math.abs(extra))} ${def.difference}`;
    }
    rows.push(r);
  }
  // Benchmarks this script does not know yet, as measured.
  for (const b of benchmarks) {
    if (used.has(b)) continue;
    const name = b.run_name ?? b.name;
    rows.push({
      source: program,
      what: `\`${name}\``,
      figure: formatTime(b.real_time * NS_PER[b.time_unit]),
      goal: 'no goal set',
    });
  }
  return rows;
}

function goalText(def) {
  return def.goal !== undefined ? `≤ ${def.goal}x` : def.goalText;
}

function row(source, def, figure, baseline, ratio) {
  const r = { source, what: def.what, figure, baseline: baseline ?? '', goal: goalText(def) };
  if (ratio !== null && ratio !== undefined) {
    r.ratio = `${ratio.toFixed(2)}x`;
    if (def.goal !== undefined) r.met = ratio <= def.goal ? 'yes' : 'no';
  }
  return r;
}

// ---- text outputs: the host page's and the window's benchmarks ----

function uiHostRows(text) {
  const rows = [];
  const starts = [...text.matchAll(/^\s*(\d+) extensions:\s+([\d.]+) ms\s+ratio ([\d.]+)x/gm)];
  const base = starts.find((m) => m[1] === '0');
  for (const m of starts) {
    const def = { what: `Host page start to "shell ready", ${m[1]} extensions (median)`, goalText: 'report the ratio' };
    const r = row('ui-host', def, `${m[2]} ms`, m[1] !== '0' && base ? `${base[2]} ms (no extensions)` : '', m[1] === '0' ? null : Number(m[3]));
    rows.push(r);
  }
  const kib = (n) => (Number(n) / 1024).toFixed(0);
  const size = text.match(/^built module (\S+): (\d+) bytes raw, (\d+) bytes gzip/m);
  if (size)
    rows.push({
      source: 'ui-host',
      what: 'Host page code parsed before the first paint (entry module and the chunks it imports)',
      figure: `${kib(size[2])} KiB raw, ${kib(size[3])} KiB gzip`,
      goal: 'report',
    });
  const later = text.match(/^built chunks on demand: (\d+) files?, (\d+) bytes raw, (\d+) bytes gzip/m);
  if (later)
    rows.push({
      source: 'ui-host',
      what: `Host page chunks loaded on demand (${later[1]}: shared library namespace, panels, languages)`,
      figure: `${kib(later[2])} KiB raw, ${kib(later[3])} KiB gzip`,
      goal: 'report',
    });
  return rows;
}

// "(middle half a-b)" after a figure: the spread of the starts or blocks it is the median of.
const SPREAD = String.raw`(?: \(middle half ([\d.]+-[\d.]+)\))?`;
const PAIRED = String.raw`(?: \(paired, middle half ([\d.]+)-([\d.]+)(?:, (\d+) starts)?\))?`;
const spread = (figure, middle) => (middle ? `${figure} (middle half ${middle})` : figure);
// The ratio cell with the middle half of the paired ratios, when the benchmark gave it.
function withRatioSpread(r, low, high, starts) {
  if (r.ratio && low && high)
    r.ratio += ` (middle half ${Number(low).toFixed(2)}-${Number(high).toFixed(2)}${starts ? `, ${starts} starts` : ''})`;
  return r;
}

function windowRows(text) {
  const rows = [];
  const paint = (other) =>
    new RegExp(String.raw`^compositing (on|off): first paint veldra ([\d.]+) ms${SPREAD}, ${other} ([\d.]+) ms${SPREAD}, ratio ([\d.]+)${PAIRED}`, 'gm');
  for (const m of text.matchAll(paint('bare'))) {
    const def = { what: `Exec to first paint, compositing ${m[1]}`, goal: 1.15 };
    const r = row('window', def, spread(`${m[2]} ms`, m[3]), `${spread(`${m[4]} ms`, m[5])} (bare WebKitGTK window)`, Number(m[6]));
    rows.push(withRatioSpread(r, m[7], m[8], m[9]));
  }
  for (const m of text.matchAll(paint('react hello'))) {
    const def = { what: `Exec to first paint against a React "hello" page, compositing ${m[1]}`, goal: 1.05 };
    const r = row('window', def, spread(`${m[2]} ms`, m[3]), `${spread(`${m[4]} ms`, m[5])} (the bare window loading a React "hello" module, same library versions)`, Number(m[6]));
    rows.push(withRatioSpread(r, m[7], m[8], m[9]));
  }
  const rss = new RegExp(String.raw`^compositing (on|off): rss veldra (\d+) MiB, bare (\d+) MiB, ratio ([\d.]+)${PAIRED}`, 'gm');
  for (const m of text.matchAll(rss)) {
    const def = { what: `Memory at idle (UI + web + network processes), compositing ${m[1]}`, goal: 1.1 };
    rows.push(withRatioSpread(row('window', def, `${m[2]} MiB`, `${m[3]} MiB (bare WebKitGTK window)`, Number(m[4])), m[5], m[6], m[7]));
  }
  // Where the memory is: each process kind against the bare window's.
  const split = /^compositing (on|off): rss_split veldra ui=(\d+) web=(\d+) net=(\d+) bare ui=(\d+) web=(\d+) net=(\d+) MiB/gm;
  for (const m of text.matchAll(split)) {
    const kinds = [['UI', m[2], m[5]], ['web', m[3], m[6]], ['network', m[4], m[7]]];
    for (const [kind, ours, bare] of kinds) {
      const def = { what: `Memory at idle, ${kind} process, compositing ${m[1]}`, goalText: 'report' };
      rows.push(row('window', def, `${ours} MiB`, `${bare} MiB (bare WebKitGTK window)`, Number(bare) > 0 ? Number(ours) / Number(bare) : null));
    }
  }
  const rtt =
    /^compositing (on|off): rtt_ms (?:command=(\S+) )?program=([\d.]+) bare=([\d.]+) ratio=([\d.]+)(?: ratio_q1=([\d.]+) ratio_q3=([\d.]+) rounds=(\d+))?/gm;
  for (const m of text.matchAll(rtt)) {
    const def = { what: `Page command round trip (\`${m[2] ?? 'host_info'}\`), compositing ${m[1]}`, goal: 1.3 };
    const r = row('window', def, `${Number(m[3]).toFixed(3)} ms`, `${Number(m[4]).toFixed(3)} ms (bare script message)`, Number(m[5]));
    if (m[6]) r.ratio += ` (middle half ${Number(m[6]).toFixed(2)}-${Number(m[7]).toFixed(2)}, ${m[8]} rounds)`;
    rows.push(r);
  }
  // The longest main-loop stall seen from the page: a bound in milliseconds, beside the same
  // watch with nothing running (what the machine itself costs).
  const stall =
    /^compositing (on|off): stall_ms phase=(\w+) frame_gap=([\d.]+) shell_rtt=([\d.]+) idle_frame_gap=([\d.]+) idle_shell_rtt=([\d.]+)/gm;
  const WHILE = { install: 'installing 50 MiB at 5 MiB/s', dead: 'a source never answers a search' };
  for (const m of text.matchAll(stall)) {
    for (const [kind, figure, idle] of [
      ['animation-frame gap', m[3], m[5]],
      ['`shell:app.name` round trip', m[4], m[6]],
    ]) {
      rows.push({
        source: 'window',
        what: `Longest ${kind} while ${WHILE[m[2]] ?? m[2]}, compositing ${m[1]}`,
        figure: `${Number(figure).toFixed(1)} ms`,
        baseline: `${Number(idle).toFixed(1)} ms (the same watch, nothing running)`,
        goal: `≤ ${STALL_LIMIT_MS} ms`,
        met: Number(figure) <= STALL_LIMIT_MS ? 'yes' : 'no',
      });
    }
  }
  // Native-to-page events: a rate bound, and nothing lost or out of order.
  const events =
    /^compositing (on|off): events sent=(\d+) received=(\d+) lost=(-?\d+) out_of_order=(\d+) ms=\d+ per_second=(\d+) peak_queue_bytes=(\S+)/gm;
  for (const m of text.matchAll(events)) {
    const [sent, lost, disorder, rate] = [m[2], m[4], m[5], m[6]].map(Number);
    rows.push({
      source: 'window',
      what: `Native-to-page events, ${count(sent)} published from a native thread and counted by the page, compositing ${m[1]}`,
      figure: `${count(rate)} events/s, ${count(lost)} lost, ${count(disorder)} out of order`,
      goal: `≥ ${count(EVENTS_PER_SECOND)} events/s, none lost, in order`,
      met: rate >= EVENTS_PER_SECOND && lost === 0 && disorder === 0 ? 'yes' : 'no',
    });
    const peak = Number(m[7]);
    rows.push({
      source: 'window',
      what: `Most bytes in the shell's event queue during that run, compositing ${m[1]}`,
      figure: Number.isFinite(peak) ? `${round(peak / 1024)} KiB` : 'not logged',
      goal: 'report (bound 64 MiB)',
    });
  }
  // The real window's start with page extensions, against the same start with none.
  for (const m of text.matchAll(/^compositing (on|off): start_ms extensions=(\d+) ready=(\d+) ratio=([\d.]+)/gm)) {
    const count = Number(m[2]);
    const def = {
      what: `Start to "shell ready" in the real window, ${count} page extensions, compositing ${m[1]}`,
      ...(count === 50 ? { goal: 1.5 } : { goalText: 'report' }),
    };
    rows.push(row('window', def, `${m[3]} ms`, count ? `${NONE_READY(text, m[1])} ms (no extensions)` : '', count ? Number(m[4]) : null));
  }
  return rows;
}
const NONE_READY = (text, mode) =>
  text.match(new RegExp(`^compositing ${mode}: start_ms extensions=0 ready=(\\d+)`, 'm'))?.[1] ?? '?';
const STALL_LIMIT_MS = 50;
const EVENTS_PER_SECOND = 50000;

// ---- putting it together ----

const rows = [];
const problems = [];
const files = readdirSync(work).sort();
for (const f of files.filter((f) => /^bench_.*\.json$/.test(f))) {
  const program = basename(f, '.json');
  try {
    rows.push(...benchRows(program, loadJson(join(work, f))));
  } catch (error) {
    problems.push(`\`${program}\`: its JSON report could not be read (${error.message})`);
  }
}
// Text outputs: a result line this script cannot read is reported, never dropped quietly.
const TEXT_SOURCES = [
  { name: 'ui-host', read: uiHostRows, results: /^\s*\d+ extensions:|^built (module|chunks)/ },
  { name: 'window', read: windowRows, results: /^compositing / },
];
for (const source of TEXT_SOURCES) {
  const file = join(work, `${source.name}.txt`);
  // A run that failed part of the way still has the results it printed before.
  if (!existsSync(file)) continue;
  const text = readFileSync(file, 'utf8');
  const found = source.read(text);
  rows.push(...found);
  const resultLines = text.split('\n').filter((l) => source.results.test(l));
  const expected = resultLines.length;
  if (found.length < expected || (expected === 0 && !existsSync(join(work, `${source.name}.failed`))))
    problems.push(
      `\`${source.name}\`: its output has ${expected} result line(s) and this script read ${found.length} ` +
        `(update scripts/perf-report.mjs); the lines: ${resultLines.map((l) => `\`${l.trim()}\``).join('; ') || 'none'}`,
    );
}
for (const f of files.filter((f) => f.endsWith('.failed'))) {
  const tail = readFileSync(join(work, f), 'utf8').trim().split('\n').slice(-3).join(' / ');
  problems.push(`\`${basename(f, '.failed')}\` did not run to the end: ${tail || 'no output'}`);
}
// A known program that produced nothing at all is a gap worth stating.
for (const program of Object.keys(KNOWN)) {
  if (!files.includes(`${program}.json`) && !files.includes(`${program}.failed`))
    problems.push(`\`${program}\` was not run (not built in this build directory?)`);
}

const machine = existsSync(join(work, 'machine.json')) ? JSON.parse(readFileSync(join(work, 'machine.json'), 'utf8')) : {};
const cell = (s) => String(s ?? '').replaceAll('|', '\\|');
const lines = [
  '# Performance',
  '',
  'Generated by `scripts/perf-report.sh` from the benchmark programs\' own output; do not edit by hand.',
  'Each figure is compared with a baseline measured in the same run on the same machine, so the ratio',
  'is what carries over between machines; absolute times depend on the machine and its load.',
  '',
  'Regenerate (builds what is missing, runs every benchmark, rewrites this file):',
  '',
  '```sh',
  'scripts/perf-report.sh            # uses build/ (configured with -DVELDRA_BUILD_BENCH=ON)',
  'scripts/perf-report.sh build-x    # another build directory',
  '```',
  '',
  `Run: ${machine.date ?? '?'}, commit \`${machine.commit ?? '?'}\`, build type ${machine.build_type ?? '?'}.`,
  `Machine: ${machine.cpu ?? '?'}, ${machine.cores ?? '?'} cores, ${machine.memory ?? '?'}; load average at the start ${machine.load ?? '?'}.`,
  '',
  '| Source | Benchmark | Figure | Baseline | Ratio | Goal | Met |',
  '|---|---|---|---|---|---|---|',
  ...rows.map(
    (r) =>
      `| ${cell(r.source)} | ${cell(r.what)} | ${cell(r.figure)} | ${cell(r.baseline)} | ${cell(r.ratio)} | ${cell(r.goal)} | ${cell(r.met)} |`,
  ),
  '',
  'Sources: `bench_*` are the Google Benchmark programs of `bench/` (built into `<build>/bench/`);',
  '`ui-host` is `npm run bench` in `ui-host/` (headless Chromium, fake shell); `window` is',
  '`bench/window/run.sh` (the real program under Xvfb against a bare WebKitGTK window, and for the first',
  'paint also against that window loading a React "hello" page built with the same library versions; the main-loop',
  'stall watch, the native-to-page event flood and the start with page extensions run in the real',
  'window too: `bench/window/stall.mjs`, `events.mjs`, `extensions.mjs`).',
  '',
];
if (problems.length) lines.push('## Not measured in this run', '', ...problems.map((p) => `- ${p}`), '');
writeFileSync(output, lines.join('\n'));
console.log(`perf-report: ${rows.length} row(s) written to ${output}${problems.length ? `, ${problems.length} problem(s) listed` : ''}`);
