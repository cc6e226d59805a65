/*
 * Builds what the market tests run against: zip packages, a sample market directory, a running
 * market program and a short-lived certificate authority. The packages are real archives whose
 * bytes are also returned, so that tests can compare them with what was installed. The market
 * program runs as a child process that reports its port on its first output line and is then
 * steered by signals. Most setup failures throw, but a market that does not come up only leaves
 * the port unassigned by the constructor.
 */
#include "market_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "log/log.h"
#include "support/process.h"
#include "zip/zip.h"

namespace veldra::test_support {
namespace fs = std::filesystem;
namespace {

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

}  // namespace

std::string make_opk(const std::map<std::string, std::string>& entries) {
  char templ[] = "/tmp/veldra-opk-XXXXXX";
  int fd = ::mkstemp(templ);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  // mkstemp only reserves a unique name; the writer opens the path itself. The map hands over the
  // entries sorted by name.
  auto zip = veldra::zip::Writer::create(templ);
  if (!zip) throw std::runtime_error("create zip: " + zip.error());
  for (const auto& [name, content] : entries) {
    if (auto ok = zip->add_file(name, content); !ok)
      throw std::runtime_error("add " + name + ": " + ok.error());
  }
  if (auto ok = zip->finish(); !ok) throw std::runtime_error("finish zip: " + ok.error());
  std::string bytes = slurp(templ);
  fs::remove(templ);
  return bytes;
}

std::string manifest_json(const std::string& eid, const std::string& version,
                          const std::string& names_json, const std::string& descriptions_json) {
  // The eid and version go between quotes unescaped, while the name and description must already
  // be complete JSON values.
  return R"({"eid":")" + eid + R"(","version":")" + version + R"(","name":)" + names_json +
         R"(,"description":)" + descriptions_json + "}";
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_bytes(const fs::path& path) {
  return slurp(path);
}

std::map<std::string, std::string> write_sample_market(const fs::path& dir) {
  fs::create_directories(dir);
  write_bytes(
      dir / "market.json",
      R"({"rid":"local-test","name":{"default":"Local test market","de":"Lokaler Testmarkt"}})");
  const std::string notes_names = R"({"default":"Notes","de":"Notizen","zh":"\u7b14\u8bb0"})";
  const std::string notes_texts = R"({"default":"Take notes","de":"Notizen machen"})";
  std::map<std::string, std::string> packages = {
      {"notes-1.0.opk",
       make_opk({{"meta.json", manifest_json("notes", "1.0.0", notes_names, notes_texts)},
                 {"index.js", "export default {}"}})},
      {"notes-1.1.opk",
       make_opk({{"meta.json", manifest_json("notes", "1.1.0", notes_names, notes_texts)},
                 {"native/linux-x86_64/libnotes.so", "ELF"},
                 {"native/windows-x86_64/notes.dll", "MZ"}})},
      {"clock.opk",
       make_opk({{"meta.json", manifest_json("clock", "2.0", R"({"default":"World Clock"})")}})},
  };
  for (const auto& [name, bytes] : packages) write_bytes(dir / name, bytes);
  // These two files lie in the market directory but are missing from the returned map.
  write_bytes(dir / "broken.opk", "this is not a zip archive");
  write_bytes(dir / "nameless.opk",
              make_opk({{"meta.json", R"({"eid":"nameless","version":"1"})"}}));
  return packages;
}

MarketProcess::MarketProcess(const fs::path& root) : MarketProcess(root, -1) {}

MarketProcess::MarketProcess(const fs::path& root, int stderr_fd) {
  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the market program; the copy dup2 makes
  // for stdout does not inherit the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  err_file_ = root / "market-stderr.txt";
  std::string port_arg = "0";
  pid_ = ::fork();
  // The child leaves through execl or, if that fails, _exit, so it never runs on as a second copy
  // of the test.
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    int err = stderr_fd >= 0 ? stderr_fd
                             : ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    ::execl(VELDRA_MARKET_EXE, VELDRA_MARKET_EXE, "--root", root.c_str(), "--port", "0",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The first line names the address: "veldra-market: serving http://127.0.0.1:<port>/".
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    // The ten seconds apply to each byte. A child that exits early closes the pipe, and the read
    // of 0 ends the loop.
    if (::poll(&p, 1, 10'000) <= 0 || ::read(out[0], &c, 1) != 1) break;
    line += c;
  }
  ::close(out[0]);
  size_t colon = line.rfind(':');
  if (line.find("serving") != std::string::npos && colon != std::string::npos)
    port_ = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
}

// Returns false if the process outlives the limit; pid_ then stays set, so the destructor can try
// again. Once the child is reaped, pid_ is -1 and another call returns true without sending a
// signal.
bool MarketProcess::stop(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return true;
  ::kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

MarketProcess::~MarketProcess() {
  if (pid_ > 0 && !stop(std::chrono::seconds(30))) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string MarketProcess::stderr_text() const {
  return slurp(err_file_);
}

// Returns the latest text even when the needle never came, so the caller still has to check for
// it.
std::string MarketProcess::stderr_text_with(const std::string& needle,
                                            std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string text = stderr_text();
    if (text.find(needle) != std::string::npos || std::chrono::steady_clock::now() >= until)
      return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Returns as soon as the signal is sent; the effect has to be waited for separately.
void MarketProcess::reload() const {
  ::kill(pid_, SIGHUP);
}

// Makes a self-signed CA, then a server key with a signing request, and lets the CA sign that
// request.
TestCa TestCa::make(const fs::path& dir) {
  fs::create_directories(dir);
  TestCa ca{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const std::string d = dir.string();
  const std::string quiet = " >/dev/null 2>&1";
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj '/CN=Veldra Test CA' -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
      d + "/ca.key -out " + d + "/ca.pem" + quiet);
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=127.0.0.1'"
      " -keyout " +
      d + "/server.key -out " + d + "/server.csr" + quiet);
  // Clients check the host against these names, so both the address and `localhost` must be
  // listed.
  write_bytes(dir / "ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
      "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + d + "/server.pem" +
      quiet);
  return ca;
}

}  // namespace veldra::test_support
