// Installing a large package (2,000 files, 100 MiB, deflate) against `unzip -q` of the same
// archive into an empty directory, the same package signed against unsigned, and verifying
// an installed signed extension of 1,000 files, measured in the same run.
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
#include "install/signing.h"
#include "install/verify.h"
#include "log/log.h"
#include "platform/signature.h"
#include "zip/zip.h"

namespace {
namespace fs = std::filesystem;

constexpr int kFiles = 2000;
constexpr size_t kTotalBytes = 100u << 20;

// Made on the first call and shared by every benchmark here; main removes it at the end.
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
  // The fixed seed gives the same contents, and so comparable times, on every run.
  std::mt19937 rng(7);
  std::vector<std::string> files(kFiles);
  // 104,857,600 / 2000 rounds down to 52,428 bytes, so the files together fall 1,600 bytes short
  // of 100 MiB.
  const size_t per_file = kTotalBytes / kFiles;
  for (auto& f : files) {
    // The last piece can overshoot by at most 16 bytes ("capability 99999 " is 17 long), so 64
    // spare bytes avoid a reallocation; the resize below cuts every file to the same length.
    f.reserve(per_file + 64);
    while (f.size() < per_file) f += fmt::format("{} {} ", kWords[rng() % 10], rng() % 100000);
    f.resize(per_file);
  }
  return files;
}

// A package of the first `files` contents, signed the way `pack --sign` signs when `sign`.
fs::path write_package(const fs::path& p, const std::vector<std::string>& contents, int files,
                       bool sign) {
  namespace in = veldra::install;
  auto za = veldra::zip::Writer::create(p);
  if (!za) std::abort();
  const std::string meta = R"({"eid": "bench.big", "version": "1.0.0"})";
  if (!za->add_file("meta.json", meta)) std::abort();
  // The statement repeats the eid and version of meta.json and lists a hash for each file, taken
  // from the same strings that go into the archive.
  in::Statement st{"bench.big", "1.0.0", "", 1, {}};
  st.files.push_back({"meta.json", veldra::platform::sha256_hex(meta)});
  for (int i = 0; i < files; ++i) {
    // File 123 becomes assets/d3/s4/file-123.txt. The two remainders spread the files over 70
    // folders, and the index keeps each name unique.
    const std::string name = fmt::format("assets/d{}/s{}/file-{}.txt", i % 10, i % 7, i);
    if (!za->add_file(name, contents[i])) std::abort();
    if (sign) st.files.push_back({name, veldra::platform::sha256_hex(contents[i])});
  }
  if (sign) {
    // Generated once, so all signed packages of a run carry the same key.
    static const auto key = veldra::platform::generate_signing_key().value();
    in::Signature sig{key.public_der, in::render_statement(st), {}, {}};
    // The signature is made over the very string stored in sig.statement, not over a second
    // rendering that might differ in its bytes.
    sig.sig = veldra::platform::sign_es256(key, sig.statement).value();
    // Added last and not listed in the statement, which could not contain the hash of a file that
    // holds its own signature.
    if (!za->add_file(in::kSignaturePath, in::signature_json(sig))) std::abort();
  }
  if (!za->finish()) std::abort();
  return p;
}

// Built once and kept in memory, so the signed and unsigned packages hold identical files and
// their times differ by the signing alone.
const std::vector<std::string>& contents() {
  static const auto c = make_contents();
  return c;
}

const fs::path& package() {
  static const fs::path pkg = write_package(work_dir() / "big.opk", contents(), kFiles, false);
  return pkg;
}

const fs::path& signed_package() {
  static const fs::path pkg = write_package(work_dir() / "signed.opk", contents(), kFiles, true);
  return pkg;
}

// Times install_package into an empty root. The clean-up is done with the timer paused, and
// without it every iteration after the first would meet the extension already installed.
void install_loop(benchmark::State& state, const fs::path& package) {
  const fs::path root = work_dir() / "data";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root);
    fs::create_directories(root);
    state.ResumeTiming();
    auto r = veldra::install::install_package(root, package);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  fs::remove_all(root);
}

void BM_InstallSignedPackage(benchmark::State& state) {
  install_loop(state, signed_package());
}
BENCHMARK(BM_InstallSignedPackage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// `veldra-cli verify` of one installed signed extension of 1,000 files (50 MiB).
void BM_Verify1000Files(benchmark::State& state) {
  // A root of its own, since install_loop deletes the one it uses. Packing and installing happen
  // before the loop and are not timed; each iteration then checks the same installed files.
  const fs::path root = work_dir() / "verify";
  fs::create_directories(root);
  const fs::path p = write_package(work_dir() / "v1000.opk", contents(), 1000, true);
  if (auto r = veldra::install::install_package(root, p); !r) {
    state.SkipWithError(r.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto report = veldra::install::verify_installed(root, "bench.big");
    // Fails both when the check could not run and when it ran but its report is not ok.
    if (!report || !report->ok()) state.SkipWithError("verify failed");
  }
  fs::remove_all(root);
}
BENCHMARK(BM_Verify1000Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_InstallPackage(benchmark::State& state) {
  install_loop(state, package());
}
BENCHMARK(BM_InstallPackage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_UnzipQuiet(benchmark::State& state) {
  const fs::path dest = work_dir() / "unzip";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dest);
    fs::create_directories(dest);
    state.ResumeTiming();
    // package() is called in the child too, so the archive has to exist before the fork; main sees
    // to that. The time includes starting unzip, and an exec that fails ends in 127, which the
    // status check below turns into an error.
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
// The work is done in a child process, whose CPU time would not be counted here, so real time is
// needed.
BENCHMARK(BM_UnzipQuiet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Prints the results as usual and keeps each time for the ratios that main prints. The values are
// milliseconds because every benchmark here is registered with that unit.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) ms_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  // Looks up by prefix because the reported name carries suffixes for the iteration count and real
  // time. Returns 0 when the benchmark did not run.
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
  // Built here as well, or the first signed install would have the packing and signing in its
  // setup.
  signed_package();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double install = reporter.ms("BM_InstallPackage"), unzip = reporter.ms("BM_UnzipQuiet");
  // A filter on the command line can leave one side out; its time is then 0 and no ratio is
  // printed.
  if (install > 0 && unzip > 0)
    fmt::print("install_package / unzip -q ({} files, {} MiB): {:.2f}x (aim <= 1.3x)\n", kFiles,
               kTotalBytes >> 20, install / unzip);
  const double signed_install = reporter.ms("BM_InstallSignedPackage");
  if (install > 0 && signed_install > 0)
    fmt::print("signed / unsigned install ({} files, {} MiB): {:.2f}x (aim <= 1.3x)\n", kFiles,
               kTotalBytes >> 20, signed_install / install);
  // With an error code, a failed removal does not throw at the end of a finished run.
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
  benchmark::Shutdown();
  return 0;
}
