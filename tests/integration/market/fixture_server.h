#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the answers a real market never gives: scripted
// raw responses per request target, redirects, empty bodies, and a peer that accepts a
// connection and never answers. Every connection is closed after one answer.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veldra::test_support {

class FixtureServer {
 public:
  struct Reply {
    std::string raw;    // the whole response as sent (status line, headers, body)
    bool hang = false;  // accept, read the request, never answer
  };
  static Reply ok(std::string body, std::string content_type = "application/json");
  static Reply status(int code, std::string body, std::string content_type = "text/html");
  static Reply redirect(int code, std::string location);
  static Reply hang();

  FixtureServer();
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base() const;

  // The answer for one exact request target (path with query and fragment, as sent).
  // Unknown targets get a 404 page.
  void on(const std::string& target, Reply reply);
  // Request targets received so far, in order.
  std::vector<std::string> targets() const;
  // The raw header block of every request received so far.
  std::vector<std::string> heads() const;

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> targets_;
  std::vector<std::string> heads_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace veldra::test_support
