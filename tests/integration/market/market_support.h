#pragma once
// Test helpers for the market suites: packages built on the fly, the reference server run
// as a child process, a test CA with a server certificate, and the run's log lines.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace veldra::test_support {

// Builds an `.opk` (ZIP) from name -> content, entries in map order.
std::string make_opk(const std::map<std::string, std::string>& entries);
// A minimal valid meta.json.
std::string manifest_json(const std::string& eid, const std::string& version,
                          const std::string& names_json = R"({"default":"Sample"})",
                          const std::string& descriptions_json = "{}");
void write_bytes(const std::filesystem::path& path, const std::string& bytes);
std::string read_bytes(const std::filesystem::path& path);

// A market folder for veldra-market (rid "local-test"):
//   notes-1.0.opk   `notes` 1.0.0, no native library        -> target "any"
//   notes-1.1.opk   `notes` 1.1.0, linux and windows native  -> two targets
//   clock.opk       `clock` 2.0
//   broken.opk      not a ZIP archive (skipped)
//   nameless.opk    meta.json without "name" (skipped)
// Answers the bytes of each valid package by file name.
std::map<std::string, std::string> write_sample_market(const std::filesystem::path& dir);

// `veldra-market --root <root> --port 0` as a child process, stopped on destruction.
class MarketProcess {
 public:
  explicit MarketProcess(const std::filesystem::path& root);
  // With `stderr_fd` >= 0 the server's standard error is that descriptor (stderr_text()
  // then answers "").
  MarketProcess(const std::filesystem::path& root, int stderr_fd);
  ~MarketProcess();
  MarketProcess(const MarketProcess&) = delete;
  MarketProcess& operator=(const MarketProcess&) = delete;
  bool running() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // What the server printed on standard error so far (its log lines).
  std::string stderr_text() const;
  // stderr_text() once it holds `needle`, or as it is after `limit`. Access lines are
  // written by the server's log thread a moment after the answer.
  std::string stderr_text_with(const std::string& needle,
                               std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  void reload() const;
  // Sends SIGTERM and waits up to `limit` for the server to exit; false if it is still
  // running (the destructor then kills it, so a test never hangs on a stuck server).
  bool stop(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::filesystem::path err_file_;
};

// A certificate authority of the test's own and a certificate for 127.0.0.1 and localhost
// that it signed, made with the openssl tool in `dir`.
struct TestCa {
  std::filesystem::path ca_pem, server_pem, server_key;
  static TestCa make(const std::filesystem::path& dir);
};

// Opens the log (all levels) into `dir` and reads this run's lines back.
class LogCapture {
 public:
  explicit LogCapture(const std::filesystem::path& dir);
  ~LogCapture();
  std::string text() const;
  // The lines holding `needle`.
  std::vector<std::string> lines_with(const std::string& needle) const;
};

}  // namespace veldra::test_support
