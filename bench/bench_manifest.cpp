// Parse-and-validate of a 4 KiB manifest against the JSON library's plain parse of the
// same text. BM_ManifestVsPlainParse alternates the two in one loop and reports the ratio
// as the counter `ratio` (manifest time / plain parse time).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <time.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "registry/manifest.h"

namespace {

// A manifest of about 4 KiB: names and descriptions in many languages, capabilities,
// platforms and a few keys the reader does not know.
std::string manifest_text() {
  std::string names, descriptions;
  const char* langs[] = {"default", "en", "en-GB", "de",    "fr", "es", "it", "pt-BR",
                         "ja",      "ko", "zh-CN", "zh-TW", "ru", "pl", "nl", "sv"};
  for (const char* l : langs) {
    if (!names.empty()) names += ",";
    if (!descriptions.empty()) descriptions += ",";
    names += fmt::format(R"x("{}":"Notes ({})")x", l, l);
    descriptions += fmt::format(
        R"x("{}":"A small notebook for quick notes, lists and reminders, synced to local storage ({}).")x",
        l, l);
  }
  std::string provides;
  for (int i = 0; i < 18; ++i) {
    if (!provides.empty()) provides += ",";
    provides += fmt::format(
        R"({{"id":"com.example.notes.cap{}","lib":"notes_cap{}","abi":{},"platform":["windows","linux"],"doc":"capability {}"}})",
        i, i, i + 1, i);
  }
  std::string text = fmt::format(
      R"({{"eid":"com.example.notes","version":"1.4.2","name":{{{}}},"description":{{{}}},)"
      R"("platforms":["windows","linux","macos"],"ui":{{"entry":"ui/index.js","sandbox":"shared"}},)"
      R"("capabilities":{{"provides":[{}]}},"author":"Example","homepage":"http://127.0.0.1/notes"}})",
      names, descriptions, provides);
  return text;
}

const std::string& text() {
  static const std::string t = manifest_text();
  return t;
}

void check_manifest_valid() {
  if (!veldra::registry::parse_manifest(text())) std::abort();
}

void BM_PlainParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_PlainParse);

void BM_ParseManifest(benchmark::State& state) {
  check_manifest_valid();
  for (auto _ : state) benchmark::DoNotOptimize(veldra::registry::parse_manifest(text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_ParseManifest);

// This thread's CPU time in nanoseconds: the machine is shared, so wall time would count
// other processes' turns.
double thread_cpu_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void BM_ManifestVsPlainParse(benchmark::State& state) {
  check_manifest_valid();
  constexpr int kBatch = 32;
  double plain = 0, manifest = 0;
  for (auto _ : state) {
    double t0 = thread_cpu_ns();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(nlohmann::json::parse(text()));
    double t1 = thread_cpu_ns();
    for (int i = 0; i < kBatch; ++i)
      benchmark::DoNotOptimize(veldra::registry::parse_manifest(text()));
    double t2 = thread_cpu_ns();
    plain += t1 - t0;
    manifest += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations()) * kBatch;
  state.counters["bytes"] = static_cast<double>(text().size());
  state.counters["plain_us"] = plain / n / 1000;
  state.counters["manifest_us"] = manifest / n / 1000;
  state.counters["ratio"] = manifest / plain;
}
BENCHMARK(BM_ManifestVsPlainParse);

}  // namespace
