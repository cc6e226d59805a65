#include "fixture_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace veldra::test_support {
namespace {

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

void send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    sent += static_cast<size_t>(n);
  }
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

FixtureServer::FixtureServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error(std::string("fixture server: ") + std::strerror(errno));
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  acceptor_ = std::thread([this] { accept_loop(); });
}

FixtureServer::~FixtureServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  char b = 1;
  (void)!::write(wake_pipe_[1], &b, 1);
  acceptor_.join();
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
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

void FixtureServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FixtureServer::serve(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    if (r <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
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
    if (auto it = replies_.find(target); it != replies_.end()) reply = it->second;
    if (reply.hang) {
      stopping_cv_.wait(lock, [this] { return stopping_; });
      lock.unlock();
      ::close(fd);
      return;
    }
  }
  send_all(fd, reply.raw);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace veldra::test_support
