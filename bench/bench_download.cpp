// Market transfer speed on loopback, against veldra-market:
//  - a 50 MiB package fetched with download(), as a ratio against `curl -s -o /dev/null`
//    of the same URL measured in the same run (counters: ours_ms, curl_ms, ratio);
//  - search_market over 3 sources answering 200 results each (time per search).
// veldra-market is looked up beside the build's programs (../veldra-market from here).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.h"
#include "zip/zip.h"
#include "log/log.h"
#include "platform/paths.h"
#include "http/http_client.h"
#include "sources/search.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// mkdtemp replaces the X's in place, so the template has to be a writable string, which then holds
// the final path.
fs::path make_temp_dir() {
  std::string templ = (fs::temp_directory_path() / "veldra-bench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  return templ;
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A package with meta.json and one stored entry of `payload` random bytes.
void write_package(const fs::path& file, const std::string& eid, size_t payload) {
  // The eid is pasted in without escaping, so it must not contain quotes or backslashes.
  std::string meta = R"({"eid":")" + eid + R"(","version":"1.0.0","name":{"default":"Bench )" +
                     eid + R"("},"description":{"default":"A package for the benchmark"}})";
  std::string data(payload, '\0');
  // The fixed seed gives the same bytes on every run. The loop fills whole 8-byte words, so a
  // payload that is not a multiple of 8 would keep up to 7 zero bytes at its end.
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  auto z = veldra::zip::Writer::create(file);
  // The chain stops at the first failure. With a payload of 0 the package holds meta.json alone,
  // which is what the search benchmark uses.
  if (!z || !z->add_file("meta.json", meta) ||
      (payload > 0 && !z->add_file("payload.bin", data, {.deflate = false})) || !z->finish())
    throw std::runtime_error("writing the package failed");
}

// Runs veldra-market as a child process over `root` for as long as the object lives. The
// constructor returns only once the server has announced its port.
class Market {
 public:
  explicit Market(const fs::path& root) {
    fs::path exe = veldra::platform::program_root().parent_path() / "veldra-market";
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      // The child's standard error is dropped so that its messages do not mix with the benchmark's
      // output.
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDERR_FILENO);
      ::execl(exe.c_str(), exe.c_str(), "--root", root.c_str(), "--port", "0", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent's write end is closed by now, so if the child exits early (127 when exec fails)
    // the read returns 0 and the loop breaks instead of sitting out the timeout.
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos) {
      pollfd p{out[0], POLLIN, 0};
      // The 30 s limit applies to each byte, not to the whole line.
      if (::poll(&p, 1, 30'000) <= 0 || ::read(out[0], &c, 1) != 1) break;
      line += c;
    }
    ::close(out[0]);
    size_t colon = line.rfind(':');
    if (line.find("serving") == std::string::npos || colon == std::string::npos)
      throw std::runtime_error("veldra-market did not start (looked for " + exe.string() + ")");
    // The port is what follows the last colon of the line, and stoi stops at the first non-digit,
    // so a line ending in ":40123" and a newline gives 40123.
    base_ = "http://127.0.0.1:" + std::to_string(std::stoi(line.substr(colon + 1)));
  }
  // Waiting after SIGTERM leaves no zombie and makes sure that the server is gone before the
  // caller deletes its directory.
  ~Market() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& base() const { return base_; }

 private:
  pid_t pid_ = -1;
  std::string base_;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_Download50MiB_VsCurl(benchmark::State& state) {
  veldra::log::open_stderr_only(veldra::log::Level::warn);
  fs::path dir = make_temp_dir();
  write_text(dir / "market.json", R"({"rid":"bench"})");
  write_package(dir / "big.opk", "big", 50u << 20);
  const auto size = fs::file_size(dir / "big.opk");
  {
    // The inner block ends the server before the directory under it is removed.
    Market market(dir);
    // The eid and version must match those that write_package put in meta.json.
    const std::string url = market.base() + "/pull?channel=stable&eid=big&version=1.0.0&target=any";
    // The quotes keep the shell from taking each & in the URL as the end of a command.
    const std::string curl = "curl -s -o /dev/null '" + url + "'";
    double ours = 0, theirs = 0;
    for (auto _ : state) {
      // Both transfers run in every iteration, so a change in the machine's load touches both
      // sums. The benchmark's own time covers the pair; only the counters tell them apart. The
      // curl side includes starting the shell and curl.
      auto start = Clock::now();
      auto body = veldra::sources::download(url);
      ours += seconds_since(start);
      if (!body || body->size() != size) {
        state.SkipWithError("download failed or short");
        break;
      }
      benchmark::DoNotOptimize(body->data());
      start = Clock::now();
      if (std::system(curl.c_str()) != 0) {
        state.SkipWithError("curl failed");
        break;
      }
      theirs += seconds_since(start);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours / n * 1e3;
    state.counters["curl_ms"] = theirs / n * 1e3;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
    // Package size over mean seconds: 50 MiB in a mean of 0.1 s gives 500.
    state.counters["MiB/s"] = static_cast<double>(size) / (1 << 20) / (ours / n);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_Download50MiB_VsCurl)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Search3Sources200Results(benchmark::State& state) {
  veldra::log::open_stderr_only(veldra::log::Level::warn);
  fs::path root = make_temp_dir();
  std::vector<fs::path> dirs;
  std::vector<std::unique_ptr<Market>> markets;
  veldra::config::ShellConfig cfg;
  for (int s = 0; s < 3; ++s) {
    fs::path dir = root / ("market" + std::to_string(s));
    fs::create_directories(dir);
    write_text(dir / "market.json", R"({"rid":"bench)" + std::to_string(s) + R"("})");
    for (int i = 0; i < 200; ++i) {
      char eid[32];
      // Gives ext000 to ext199 in each market, all of which start with the "ext" that is searched
      // for.
      std::snprintf(eid, sizeof eid, "ext%03d", i);
      write_package(dir / (std::string(eid) + ".opk"), eid, 0);
    }
    // Held by pointer because a growing vector would otherwise copy the Market and destroy the old
    // one, whose destructor stops the server.
    markets.push_back(std::make_unique<Market>(dir));
    cfg.sources.push_back({"bench" + std::to_string(s), {}, markets.back()->base()});
  }
  fs::path data = root / "data";
  // The override and the save below must name the same directory, so that the search finds these
  // three sources.
  veldra::platform::DataRootOverride here(data);
  if (!veldra::config::save_shell_config(data, cfg)) {
    state.SkipWithError("config save failed");
    return;
  }
  size_t rows = 0;
  for (auto _ : state) {
    rows = veldra::sources::search_market("ext", "en").size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
  // Stops the servers before the directories they serve are deleted.
  markets.clear();
  fs::remove_all(root);
}
BENCHMARK(BM_Search3Sources200Results)->Unit(benchmark::kMillisecond);

}  // namespace
