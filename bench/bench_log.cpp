// Log write cost: a logged line (format + lock + standard error + file) against a bare loop
// that only does the same two writes of an already formatted line, measured in the same
// run; and the cost of a call below the minimum level.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "log/log.h"

namespace {
namespace fs = std::filesystem;

const std::string kMessage =
    "install.swap: `com.example.notes` swapped in -> extensions/com.example.notes";

fs::path bench_dir() {
  static const fs::path dir = [] {
    std::string templ = (fs::temp_directory_path() / "veldra-bench-log-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    return fs::path(templ);
  }();
  return dir;
}

void BM_LogWrite(benchmark::State& state) {
  veldra::log::reset_for_tests();
  veldra::log::open(veldra::log::Level::info, bench_dir() / "logs");
  for (auto _ : state) veldra::log::write(veldra::log::Level::info, "app", kMessage);
  state.SetItemsProcessed(state.iterations());
  veldra::log::reset_for_tests();
}
BENCHMARK(BM_LogWrite);

void BM_BareTwoWrites(benchmark::State& state) {
  const std::string line = veldra::log::format_line(veldra::log::Level::info, "app", kMessage);
  const fs::path path = bench_dir() / "bare.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    state.SkipWithError("cannot open the bare file");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(STDERR_FILENO, line.data(), line.size()));
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareTwoWrites);

void BM_BelowMinimumLevel(benchmark::State& state) {
  veldra::log::reset_for_tests();
  veldra::log::open(veldra::log::Level::info, bench_dir() / "logs");
  for (auto _ : state) veldra::log::write(veldra::log::Level::trace, "app", kMessage);
  veldra::log::reset_for_tests();
}
BENCHMARK(BM_BelowMinimumLevel);

// Prints every result as usual and keeps the times to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  double ns(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  // The standard-error copy goes to /dev/null in both loops; results print on stdout.
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDERR_FILENO);
  ::close(null);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double logged = reporter.ns("BM_LogWrite"), bare = reporter.ns("BM_BareTwoWrites");
  if (logged > 0 && bare > 0)
    fmt::print(
        "log write / bare two writes: {:.2f}x (aim <= 1.3x); below minimum: {:.2f} ns/call\n",
        logged / bare, reporter.ns("BM_BelowMinimumLevel"));
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  benchmark::Shutdown();
  return 0;
}
