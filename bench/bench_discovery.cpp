// Discovery of 1,000 extensions (meta.json, icon.svg and one capability library each)
// against a bare loop that lists the root and reads the same files without parsing.
// BM_DiscoveryVsBareLoop alternates the two and reports `ratio` (discovery / bare loop).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/files.h"
#include "platform/paths.h"
#include "registry/registry.h"

namespace {
namespace fs = std::filesystem;

constexpr int kExtensions = 1000;

void write(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  if (!veldra::platform::write_file_atomic(p, content)) std::abort();
}

// A data root with 1,000 extensions, made once per run and removed at exit.
struct Fixture {
  fs::path root;
  std::unique_ptr<veldra::platform::DataRootOverride> override_root;

  Fixture() {
    std::string templ = (fs::temp_directory_path() / "veldra-bench-discovery-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    root = templ;
    for (int i = 0; i < kExtensions; ++i) {
      const std::string eid = fmt::format("com.example.ext{:04}", (i * 7919) % kExtensions);
      const fs::path dir = root / "extensions" / eid;
      write(
          dir / "meta.json",
          fmt::format(
              R"({{"eid":"{}","version":"1.0.{}","name":{{"default":"Extension {}","de":"Erweiterung {}"}},)"
              R"("description":{{"default":"Does thing number {}."}},"platforms":["windows","linux"],)"
              R"("capabilities":{{"provides":[{{"id":"{}.cap","lib":"cap","abi":1}}]}}}})",
              eid, i, i, i, i, eid));
      write(
          dir / "icon.svg",
          R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><circle cx="8" cy="8" r="7"/></svg>)");
      write(dir / "native" / "linux-x86_64" / "cap.so", "not really a library");
    }
    override_root = std::make_unique<veldra::platform::DataRootOverride>(root);
  }
  ~Fixture() {
    override_root.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

size_t discover_all() {
  auto registry = veldra::registry::discover();
  if (!registry || registry->size() != static_cast<size_t>(kExtensions)) std::abort();
  return registry->size();
}

// Lists the root, reads meta.json and icon.svg and looks at the library file.
size_t bare_loop() {
  const fs::path ext_root = fixture().root / "extensions";
  size_t bytes = 0;
  DIR* d = ::opendir(ext_root.c_str());
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const fs::path dir = ext_root / e->d_name;
    bytes += veldra::platform::read_file(dir / "meta.json").value().size();
    bytes += veldra::platform::read_file(dir / "icon.svg").value().size();
    struct stat st;
    if (::stat((dir / "native" / "linux-x86_64" / "cap.so").c_str(), &st) == 0) ++bytes;
  }
  ::closedir(d);
  return bytes;
}

void BM_Discovery(benchmark::State& state) {
  fixture();
  for (auto _ : state) benchmark::DoNotOptimize(discover_all());
}
BENCHMARK(BM_Discovery)->Unit(benchmark::kMillisecond);

void BM_BareLoop(benchmark::State& state) {
  fixture();
  for (auto _ : state) benchmark::DoNotOptimize(bare_loop());
}
BENCHMARK(BM_BareLoop)->Unit(benchmark::kMillisecond);

// Process CPU time (system time included: both sides are mostly system calls); wall time
// on a shared machine would count other processes' turns.
double cpu_ns() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void BM_DiscoveryVsBareLoop(benchmark::State& state) {
  fixture();
  double bare = 0, discovery = 0;
  for (auto _ : state) {
    double t0 = cpu_ns();
    benchmark::DoNotOptimize(bare_loop());
    double t1 = cpu_ns();
    benchmark::DoNotOptimize(discover_all());
    double t2 = cpu_ns();
    bare += t1 - t0;
    discovery += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_ms"] = bare / n / 1e6;
  state.counters["discovery_ms"] = discovery / n / 1e6;
  state.counters["ratio"] = discovery / bare;
}
BENCHMARK(BM_DiscoveryVsBareLoop)->Unit(benchmark::kMillisecond);

}  // namespace
