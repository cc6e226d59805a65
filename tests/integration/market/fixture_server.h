#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the answers a real market never gives: scripted
// raw responses per request target, redirects, empty bodies, a peer that accepts a
// connection and never answers, and answers that stall or trickle. Every connection is
// closed after one answer. Builds on both systems (BSD sockets or Winsock).
#include <chrono>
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
    std::string raw;    // the response as sent first (status line, headers, body)
    bool hang = false;  // after `raw` (maybe nothing), keep the connection open and silent
    // After `raw`: `drip` again and again, one each `every`, until the peer goes.
    std::string drip{};
    std::chrono::milliseconds every{0};
  };
  static Reply ok(std::string body, std::string content_type = "application/json");
  static Reply status(int code, std::string body, std::string content_type = "text/html");
  static Reply redirect(int code, std::string location);
  // Accepts and reads the request, never answers.
  static Reply hang();
  // `raw` as it is, then silence with the connection open.
  static Reply stall_after(std::string raw);
  // A 200 without a length, then `piece` every `every`, endlessly.
  static Reply trickle(std::string piece, std::chrono::milliseconds every);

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
  void serve(intptr_t fd);
  bool stopping() const;

  intptr_t listen_fd_ = -1;  // a socket (SOCKET on Windows)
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
