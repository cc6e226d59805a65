// scripts/perf-report.mjs on recorded outputs: figures against their baselines, goals,
// benchmarks it does not know, failed runs and result lines it cannot read.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import test from 'node:test';

const SCRIPT = fileURLToPath(new URL('../../../scripts/perf-report.mjs', import.meta.url));

// One Google Benchmark JSON report with the given entries.
const report = (benchmarks) => JSON.stringify({ context: {}, benchmarks });
const timed = (name, real, cpu, unit = 'ns', extra = {}) => ({
  name,
  run_name: name,
  run_type: 'iteration',
  real_time: real,
  cpu_time: cpu,
  time_unit: unit,
  ...extra,
});

function generate(files) {
  const dir = mkdtempSync(join(tmpdir(), 'perf-report-'));
  try {
    for (const [name, text] of Object.entries(files)) writeFileSync(join(dir, name), text);
    execFileSync('node', [SCRIPT, dir, join(dir, 'out.md')], { stdio: 'pipe' });
    return readFileSync(join(dir, 'out.md'), 'utf8');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const rowOf = (md, what) => md.split('\n').find((l) => l.includes(`| ${what}`));

test('figures against baselines from the same run, with the goal and whether it is met', () => {
  const md = generate({
    'bench_native.json': report([
      timed('BM_DirectCallWithRwLock', 30, 20),
      timed('BM_NativePublishOneSubscriber', 200, 100),
      timed('BM_NativeDispatchNativeHandler', 900, 300),
      timed('BM_PublishThroughput_4x16/real_time/threads:8', 50, 50, 'ns', { items_per_second: 2.5e6 }),
    ]),
    'bench_manifest.json': report([
      timed('BM_ManifestVsPlainParse', 1, 1, 'us', { manifest_us: 30, plain_us: 20, ratio: 1.5 }),
    ]),
  });
  // CPU times, as the native benchmark itself compares them: 100 / 20.
  assert.match(rowOf(md, 'Native publish to one native subscriber'), /\| 100\.0 ns \| 20\.0 ns .*\| 5\.00x \| ≤ 8x \| yes \|/);
  assert.match(rowOf(md, 'Native cmd_dispatch'), /\| 3\.00x \| ≤ 2x \| no \|/);
  assert.match(rowOf(md, 'Publish throughput'), /2,500,000 messages\/s/);
  // A ratio the program computed itself is taken as it is.
  assert.match(rowOf(md, 'Parse and validate a 4 KiB manifest |'), /\| 30\.0 µs \| 20\.0 µs .*\| 1\.50x \| ≤ 2x \| yes \|/);
});

test('nothing is left out: unknown benchmarks, missing ones, failed and unread outputs', () => {
  const md = generate({
    'bench_log.json': report([timed('BM_LogWrite', 130, 120), timed('BM_SomethingNew', 2, 2, 'ms')]),
    'bench_install.failed': 'setting up\nunzip: command not found\n',
    'window.txt': 'compositing on: first paint veldra 1150 ms, bare 1000 ms, ratio 1.15\ncompositing on: jank 3 frames\n',
  });
  assert.match(rowOf(md, '`BM_SomethingNew`'), /\| 2\.0 ms \|/);
  // Without its baseline a figure has no ratio and is not judged against the goal.
  assert.match(rowOf(md, 'Log line written'), /\| 130\.0 ns \|  \|  \| ≤ 1\.3x \|  \|$/);
  assert.match(rowOf(md, 'Log call below the minimum level'), /missing from the output/);
  assert.match(rowOf(md, 'Exec to first paint, compositing on'), /\| 1\.15x \| ≤ 1\.15x \| yes \|/);
  assert.match(md, /`bench_install` did not run to the end: setting up \/ unzip: command not found/);
  assert.match(md, /`bench_discovery` was not run/);
  assert.match(md, /`window`: its output has 2 result line\(s\) and this script read 1 .*`compositing on: jank 3 frames`/);
});

test('main-loop stalls are judged against their bound in milliseconds, beside the idle watch', () => {
  const md = generate({
    'window.txt': [
      'compositing on: stall_ms phase=install frame_gap=33.4 shell_rtt=50.0 idle_frame_gap=20.1 idle_shell_rtt=2.5 frames=600 calls=700',
      'compositing off: stall_ms phase=dead frame_gap=50.1 shell_rtt=4.0 idle_frame_gap=18.0 idle_shell_rtt=1.5 frames=600 calls=700',
      '',
    ].join('\n'),
  });
  const cases = [
    ['Longest animation-frame gap while installing 50 MiB at 5 MiB/s, compositing on', /\| 33\.4 ms \| 20\.1 ms .*\| ≤ 50 ms \| yes \|$/],
    ['Longest `shell:app.name` round trip while installing 50 MiB at 5 MiB/s, compositing on', /\| 50\.0 ms \| 2\.5 ms .*\| yes \|$/],
    ['Longest animation-frame gap while a source never answers a search, compositing off', /\| 50\.1 ms \| 18\.0 ms .*\| no \|$/],
    ['Longest `shell:app.name` round trip while a source never answers a search, compositing off', /\| 4\.0 ms \| 1\.5 ms .*\| yes \|$/],
  ];
  for (const [what, expected] of cases) assert.match(rowOf(md, what) ?? `no row: ${what}`, expected, what);
  assert.doesNotMatch(md, /`window`: its output has/);
});

test('native-to-page events meet their bound only at the rate, with nothing lost and in order', () => {
  const line = (mode, received, disorder, rate) =>
    `compositing ${mode}: events sent=100000 received=${received} lost=${100000 - received} out_of_order=${disorder} ms=1500 per_second=${rate} peak_queue_bytes=204800`;
  const cases = [
    ['fast, complete, in order', line('on', 100000, 0, 66000), /\| 66,000 events\/s, 0 lost, 0 out of order \|.*\| yes \|$/],
    ['too slow', line('on', 100000, 0, 49999), /\| no \|$/],
    ['one lost', line('on', 99999, 0, 80000), /\| 80,000 events\/s, 1 lost.*\| no \|$/],
    ['out of order', line('on', 100000, 3, 80000), /, 3 out of order.*\| no \|$/],
  ];
  for (const [what, text, expected] of cases) {
    const md = generate({ 'window.txt': `${text}\n` });
    assert.match(rowOf(md, 'Native-to-page events') ?? 'no row', expected, what);
    assert.match(rowOf(md, "Most bytes in the shell's event queue"), /\| 200 KiB \|/, what);
  }
});

test('the start with page extensions is judged at 50 against the start with none', () => {
  const md = generate({
    'window.txt': [
      'compositing on: start_ms extensions=0 ready=1000 ratio=1.00',
      'compositing on: start_ms extensions=10 ready=1100 ratio=1.10',
      'compositing on: start_ms extensions=50 ready=1600 ratio=1.60',
      'compositing on: start_ms extensions=200 ready=3000 ratio=3.00',
      '',
    ].join('\n'),
  });
  const cases = [
    ['0 page extensions', /\| 1000 ms \|  \|  \| report \|  \|$/],
    ['10 page extensions', /\| 1100 ms \| 1000 ms \(no extensions\) \| 1\.10x \| report \|  \|$/],
    ['50 page extensions', /\| 1600 ms \| 1000 ms .*\| 1\.60x \| ≤ 1\.5x \| no \|$/],
    ['200 page extensions', /\| 3\.00x \| report \|  \|$/],
  ];
  for (const [what, expected] of cases) assert.match(rowOf(md, `Start to "shell ready" in the real window, ${what}`) ?? 'no row', expected, what);
});

test('idle memory: the total judged at 1.10x, each process kind reported beside the bare window', () => {
  const md = generate({
    'window.txt': [
      'compositing off: rss veldra 408 MiB, bare 364 MiB, ratio 1.12',
      'compositing off: rss_split veldra ui=120 web=230 net=58 bare ui=100 web=210 net=54 MiB',
      '',
    ].join('\n'),
  });
  const cases = [
    ['Memory at idle (UI + web + network processes), compositing off', /\| 1\.12x \| ≤ 1\.1x \| no \|$/],
    ['Memory at idle, UI process, compositing off', /\| 120 MiB \| 100 MiB .*\| 1\.20x \| report \|  \|$/],
    ['Memory at idle, web process, compositing off', /\| 230 MiB \| 210 MiB .*\| 1\.10x \|/],
    ['Memory at idle, network process, compositing off', /\| 58 MiB \| 54 MiB .*\| 1\.07x \|/],
  ];
  for (const [what, expected] of cases) assert.match(rowOf(md, what) ?? `no row: ${what}`, expected, what);
});

test('first paint is judged against both baselines: 1.15x the bare window, 1.05x the React "hello" page', () => {
  const md = generate({
    'window.txt': [
      'compositing on: first paint veldra 1100 ms, bare 1000 ms, ratio 1.100',
      'compositing on: first paint veldra 1100 ms, react hello 1040 ms, ratio 1.058',
      'compositing off: first paint veldra 1000 ms, bare 1000 ms, ratio 1.000',
      'compositing off: first paint veldra 1000 ms, react hello 990 ms, ratio 1.010',
      '',
    ].join('\n'),
  });
  const cases = [
    ['Exec to first paint, compositing on', /\| 1100 ms \| 1000 ms \(bare WebKitGTK window\) \| 1\.10x \| ≤ 1\.15x \| yes \|$/],
    // Shown rounded, judged on the exact ratio: 1.058 misses 1.05.
    ['Exec to first paint against a React "hello" page, compositing on', /\| 1100 ms \| 1040 ms .*\| 1\.06x \| ≤ 1\.05x \| no \|$/],
    ['Exec to first paint against a React "hello" page, compositing off', /\| 990 ms .*\| 1\.01x \| ≤ 1\.05x \| yes \|$/],
  ];
  for (const [what, expected] of cases) assert.match(rowOf(md, what) ?? `no row: ${what}`, expected, what);
  assert.doesNotMatch(md, /`window`: its output has/);
});

test('window figures with their spread: judged on the median of the paired ratios, the middle half shown', () => {
  const md = generate({
    'window.txt': [
      // The paired ratio (1.160) is what counts, not the ratio of the two medians (1.10).
      'compositing on: first paint veldra 1100 ms (middle half 1000-1300), bare 1000 ms (middle half 900-1100), ratio 1.160 (paired, middle half 1.05-1.22, 9 starts)',
      'compositing off: first paint veldra 1000 ms (middle half 950-1050), react hello 990 ms (middle half 900-1000), ratio 1.0300 (paired, middle half 0.98-1.07, 9 starts)',
      'compositing on: rss veldra 500 MiB, bare 460 MiB, ratio 1.0870 (paired, middle half 1.07-1.11)',
      'compositing off: rtt_ms command=host_info program=0.3000 bare=0.2500 ratio=1.31 ratio_q1=1.20 ratio_q3=1.40 rounds=9',
      '',
    ].join('\n'),
  });
  const cases = [
    ['Exec to first paint, compositing on', /\| 1100 ms \(middle half 1000-1300\) \| 1000 ms \(middle half 900-1100\) \(bare WebKitGTK window\) \| 1\.16x \(middle half 1\.05-1\.22, 9 starts\) \| ≤ 1\.15x \| no \|$/],
    ['Exec to first paint against a React "hello" page, compositing off', /\| 1\.03x \(middle half 0\.98-1\.07, 9 starts\) \| ≤ 1\.05x \| yes \|$/],
    ['Memory at idle (UI + web + network processes), compositing on', /\| 1\.09x \(middle half 1\.07-1\.11\) \| ≤ 1\.1x \| yes \|$/],
    ['Page command round trip (`host_info`), compositing off', /\| 0\.300 ms \| 0\.250 ms .*\| 1\.31x \(middle half 1\.20-1\.40, 9 rounds\) \| ≤ 1\.3x \| no \|$/],
  ];
  for (const [what, expected] of cases) assert.match(rowOf(md, what) ?? `no row: ${what}`, expected, what);
  assert.doesNotMatch(md, /`window`: its output has/);
});

test('the crash record rows: its cost per call as the difference from the same benchmark without it', () => {
  const md = generate({
    'bench_crash_record.json': report([
      timed('BM_LibraryCallGuard/0', 6, 5.9),
      timed('BM_LibraryCallGuard/1', 12, 11.3),
      timed('BM_PublishOneSubscriber/0', 160, 156),
      timed('BM_PublishOneSubscriber/1', 115, 110),
      timed('BM_RecordScopeOnly', 3.5, 3.4),
    ]),
  });
  const cases = [
    ['Guard around each invoke', /\| 11\.3 ns \| 5\.9 ns \(same guard, no record open\) \| \+5\.4 ns per call \| report ns \|  \|$/],
    ['Crash record mark and restore alone', /\| 3\.4 ns \|  \|  \| report ns \|/],
    ['Native publish to one subscriber of an extension', /\| 110\.0 ns \| 156\.0 ns .*\| −46\.0 ns per publish \|/],
  ];
  for (const [what, expected] of cases) assert.match(rowOf(md, what) ?? `no row: ${what}`, expected, what);
  // Every benchmark of the report is used by a row: none is listed again on its own.
  assert.doesNotMatch(md, /`BM_/);
});

test('the page sizes: what is parsed before the first paint, and the chunks loaded on demand', () => {
  const md = generate({
    'ui-host.txt': [
      'built module index-abc.js+rolldown-runtime-def.js: 465920 bytes raw, 147456 bytes gzip',
      'built chunks on demand: 5 files, 189440 bytes raw, 57344 bytes gzip',
      '',
    ].join('\n'),
  });
  assert.match(rowOf(md, 'Host page code parsed before the first paint'), /\| 455 KiB raw, 144 KiB gzip \|/);
  assert.match(rowOf(md, 'Host page chunks loaded on demand (5:'), /\| 185 KiB raw, 56 KiB gzip \|/);
  assert.doesNotMatch(md, /`ui-host`: its output has/);
});
