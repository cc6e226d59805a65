/*
 * Serves scripted HTTP answers on a loopback port. An accept thread hands each connection to a
 * worker thread, which reads one request head, looks up the reply registered for that exact
 * target, sends it and closes. One mutex guards the replies, the recorded requests and the stop
 * flag, while a condition variable wakes workers that hold a connection open on purpose. Replies
 * have to be registered before the client asks, since a target without an entry gets the 404 page.
 */
#include "fixture_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace veldra::test_support {
namespace {

// The few socket calls that differ between the systems.
#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
constexpr int kSendFlags = 0;
constexpr int kShutWrite = SD_SEND;
void close_socket(Socket s) { ::closesocket(s); }
int poll_sockets(pollfd* fds, unsigned long count, int ms) { return ::WSAPoll(fds, count, ms); }
bool interrupted() { return false; }
void start_sockets() {
  // One WSAStartup serves any number of servers; if it throws, the flag stays unset and the next
  // constructor tries again.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
  });
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
// Without this flag, a send to a client that has hung up would raise SIGPIPE and end the test
// process; with it, send_all just returns false.
constexpr int kSendFlags = MSG_NOSIGNAL;
constexpr int kShutWrite = SHUT_WR;
void close_socket(Socket s) { ::close(s); }
int poll_sockets(pollfd* fds, nfds_t count, int ms) { return ::poll(fds, count, ms); }
bool interrupted() { return errno == EINTR; }
void start_sockets() {}
#endif

Socket as_socket(intptr_t fd) { return static_cast<Socket>(fd); }

std::string reason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// False once the peer is gone.
bool send_all(Socket fd, std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // Winsock's send takes an int length, so a call gets 1 MiB at most: a body of 2.5 MiB needs at
    // least three rounds.
    const int chunk = static_cast<int>(std::min<size_t>(data.size() - sent, 1 << 20));
    const auto n = ::send(fd, data.data() + sent, chunk, kSendFlags);
    if (n <= 0) {
      if (n < 0 && interrupted()) continue;
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

FixtureServer::Reply FixtureServer::status(int code, std::string body, std::string content_type) {
  std::string raw = "HTTP/1.1 " + std::to_string(code) + " " + reason(code) + "\r\n";
  raw += "Content-Type: " + content_type + "\r\n";
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  raw += body;
  return {raw, false};
}

FixtureServer::Reply FixtureServer::ok(std::string body, std::string content_type) {
  return status(200, std::move(body), std::move(content_type));
}

FixtureServer::Reply FixtureServer::redirect(int code, std::string location) {
  std::string body = "moved";
  std::string raw = "HTTP/1.1 " + std::to_string(code) + " " + reason(code) + "\r\n";
  raw += "Location: " + location + "\r\nContent-Type: text/plain\r\n";
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return {raw, false};
}

FixtureServer::Reply FixtureServer::hang() {
  return {"", true};
}

FixtureServer::Reply FixtureServer::stall_after(std::string raw) {
  return {std::move(raw), true};
}

FixtureServer::Reply FixtureServer::trickle(std::string piece, std::chrono::milliseconds every) {
  Reply r;
  // With no length given, the client must read until the connection closes, which serve does only
  // once a send fails or the server stops.
  r.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
  r.drip = std::move(piece);
  r.every = every;
  return r;
}

FixtureServer::FixtureServer() {
  start_sockets();
  const Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == kNoSocket) throw std::runtime_error("socket failed");
  listen_fd_ = static_cast<intptr_t>(s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname reads it back for base().
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close_socket(s);
    throw std::runtime_error(std::string("fixture server: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  // Started last, when listen_fd_ and port_ are set. The socket already listens, so a client may
  // connect before the loop first runs.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FixtureServer::~FixtureServer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so that a worker between testing the flag and falling asleep cannot
    // miss the notification.
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  // The acceptor ends first, because until then it may still append to workers_ while the loop
  // below walks it.
  acceptor_.join();
  for (auto& w : workers_) w.join();
  close_socket(as_socket(listen_fd_));
}

bool FixtureServer::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

std::string FixtureServer::base() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FixtureServer::on(const std::string& target, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[target] = std::move(reply);
}

std::vector<std::string> FixtureServer::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

std::vector<std::string> FixtureServer::heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

// Polls with a short period so that the destructor's flag is seen without a wake-up
// descriptor of its own.
void FixtureServer::accept_loop() {
  const Socket listener = as_socket(listen_fd_);
  while (!stopping()) {
    pollfd p{};
    p.fd = listener;
    p.events = POLLIN;
    // A timeout and an error both lead back to the stop check.
    if (poll_sockets(&p, 1, 50) <= 0) continue;
    const Socket fd = ::accept(listener, nullptr, nullptr);
    if (fd == kNoSocket) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { serve(static_cast<intptr_t>(fd)); });
  }
}

void FixtureServer::serve(intptr_t handle) {
  const Socket fd = as_socket(handle);
  std::string head;
  char buf[4096];
  // Reads up to the blank line after the headers. A stop, a closed peer or an error leaves the
  // loop early with a partial or empty head, which the code below accepts.
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    int r = poll_sockets(&p, 1, 100);
    if (stopping()) break;
    if (r <= 0) continue;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  // For "GET /new HTTP/1.1" the spaces are at 3 and 8, so the target is substr(4, 4), "/new". A
  // proxied request carries the whole URL here.
  size_t sp1 = head.find(' ');
  size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
  std::string target = sp2 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
  Reply reply = status(404, "<html><body><h1>404 Not Found</h1></body></html>");
  {
    std::unique_lock lock(mutex_);
    if (!head.empty()) {
      targets_.push_back(target);
      heads_.push_back(head);
    }
    // Copied under the lock, so the sending below needs no mutex and a slow reply holds up no
    // other connection.
    if (auto it = replies_.find(target); it != replies_.end()) reply = it->second;
  }
  bool open = send_all(fd, reply.raw);
  if (open && reply.hang) {
    std::unique_lock lock(mutex_);
    stopping_cv_.wait(lock, [this] { return stopping_; });
  }
  while (open && !reply.drip.empty()) {
    {
      std::unique_lock lock(mutex_);
      // True only when the server is stopping; a plain timeout gives false and the next piece goes
      // out.
      if (stopping_cv_.wait_for(lock, reply.every, [this] { return stopping_; })) break;
    }
    open = send_all(fd, reply.drip);
  }
  ::shutdown(fd, kShutWrite);
  close_socket(fd);
}

}  // namespace veldra::test_support
