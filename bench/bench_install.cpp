// Installing a large package (2,000 files, 100 MiB, deflate) against `unzip -q` of the same
// archive into an empty directory, measured in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "install/installer.h"
#include "log/log.h"
#include "zip/zip.h"

namespace {
namespace fs = std::filesystem;

constexpr int kFiles = 2000;
constexpr size_t kTotalBytes = 100u << 20;

fs::path work_dir() {
  static const fs::path dir = [] {
    std::string templ = (fs::temp_directory_path() / "veldra-bench-install-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    return fs::path(templ);
  }();
  return dir;
}

// Text-like contents (words from a small vocabulary with numbers), so that deflate has
// real work on both sides, in a few nested folders.
std::vector<std::string> make_contents() {
  static const char* kWords[] = {"extension", "capability", "module", "render", "host",
                                 "bus",       "command",    "value",  "state",  "page"};
  std::mt19937 rng(7);
  std::vector<std::string> files(kFiles);
  const size_t per_file = kTotalBytes / kFiles;
  for (auto& f : files) {
    f.reserve(per_file + 64);
    while (f.size() < per_file) f += fmt::format("{} {} ", kWords[rng() % 10], rng() % 100000);
    f.resize(per_file);
  }
  return files;
}

const fs::path& package() {
  static const fs::path pkg = [] {
    const fs::path p = work_dir() / "big.opk";
    const auto contents = make_contents();
    auto za = veldra::zip::Writer::create(p);
    if (!za) std::abort();
    const std::string meta = R"({"eid": "bench.big", "version": "1.0.0"})";
    if (!za->add_file("meta.json", meta)) std::abort();
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = fmt::format("assets/d{}/s{}/file-{}.txt", i % 10, i % 7, i);
      if (!za->add_file(name, contents[i])) std::abort();
    }
    if (!za->finish()) std::abort();
    return p;
  }();
  return pkg;
}

void BM_InstallPackage(benchmark::State& state) {
  const fs::path root = work_dir() / "data";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root);
    fs::create_directories(root);
    state.ResumeTiming();
    auto r = veldra::install::install_package(root, package());
    if (!r) state.SkipWithError(r.error().c_str());
  }
  fs::remove_all(root);
}
BENCHMARK(BM_InstallPackage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_UnzipQuiet(benchmark::State& state) {
  const fs::path dest = work_dir() / "unzip";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dest);
    fs::create_directories(dest);
    state.ResumeTiming();
    pid_t child = ::fork();
    if (child == 0) {
      ::execlp("unzip", "unzip", "-q", package().c_str(), "-d", dest.c_str(), nullptr);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("unzip failed");
  }
  fs::remove_all(dest);
}
BENCHMARK(BM_UnzipQuiet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) ms_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  double ms(const std::string& prefix) const {
    for (const auto& [name, v] : ms_)
      if (name.starts_with(prefix)) return v;
    return 0;
  }

 private:
  std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  // Lines below info are not even formatted; the rest goes nowhere.
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDERR_FILENO);
  ::close(null);
  veldra::log::open_stderr_only(veldra::log::Level::info);
  benchmark::Initialize(&argc, argv);
  package();  // built before any timing
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double install = reporter.ms("BM_InstallPackage"), unzip = reporter.ms("BM_UnzipQuiet");
  if (install > 0 && unzip > 0)
    fmt::print("install_package / unzip -q ({} files, {} MiB): {:.2f}x (aim <= 1.3x)\n", kFiles,
               kTotalBytes >> 20, install / unzip);
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
  benchmark::Shutdown();
  return 0;
}
