#include "platform/instance_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/layout.h"
#include "platform/paths.h"
#include "platform/result.h"

namespace veldra::platform {
namespace fs = std::filesystem;
namespace {

// The socket path for the signal handler (only async-signal-safe calls there).
char g_signal_socket[sizeof(sockaddr_un::sun_path)];
constexpr char kAck = 1;

// FNV-1a over the data root's bytes: short, stable and collision-safe enough for a
// handful of installations per user.
std::string root_key(const fs::path& data_root) {
  std::error_code ec;
  fs::path canon = fs::weakly_canonical(fs::absolute(data_root, ec), ec);
  if (ec) canon = data_root;
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : canon.native()) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("{:016x}", h);
}

// XDG_RUNTIME_DIR when it is a private directory of this user (the session manager makes
// it, so no other user can have made it first).
std::optional<fs::path> session_runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (!xdg || *xdg != '/') return std::nullopt;
  struct stat st {};
  if (::stat(xdg, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0)
    return std::nullopt;
  return fs::path(xdg) / "veldra";
}

// Creates the per-user directory, or checks that an existing one is private to us: a
// directory (not a link) owned by this user with no access for others.
Result<> ensure_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("single_instance: mkdir {} failed: {}", display(dir),
                                       system_error_text(errno)));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(
        fmt::format("single_instance: stat {} failed: {}", display(dir), system_error_text(errno)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(
        fmt::format("single_instance: {} is not a private directory of this user", display(dir)));
  }
  return {};
}

bool fill_sockaddr(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

Result<int> bind_socket(const fs::path& path) {
  sockaddr_un addr{};
  if (!fill_sockaddr(path, addr)) {
    return std::unexpected(fmt::format("single_instance: socket path too long: {}", display(path)));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("single_instance: socket failed: " + system_error_text(errno));
  // We hold the lock, so a socket file here was left by an instance that is gone.
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(
        fmt::format("single_instance: bind {} failed: {}", display(path), system_error_text(err)));
  }
  ::chmod(path.c_str(), 0600);
  return fd;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void set_receive_timeout(int fd, std::chrono::microseconds left) {
  const auto us = std::max<long long>(left.count(), 1000);
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Reads exactly `n` bytes; false on end of stream, error or time-out. With a deadline, a
// peer that trickles bytes cannot stretch the read beyond it.
bool read_exact(int fd, char* out, size_t n,
                std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  while (n > 0) {
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      set_receive_timeout(fd, std::chrono::duration_cast<std::chrono::microseconds>(left));
    }
    ssize_t got = ::recv(fd, out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

namespace {

// Where the hand-over socket may live, best first: the session's runtime directory; a
// directory inside the data root (no other user can make it first); the per-user
// directory under /tmp, used only when it turns out private to this user.
std::vector<fs::path> socket_dir_candidates(const fs::path& data_root) {
  std::vector<fs::path> dirs;
  if (auto session = session_runtime_dir()) dirs.push_back(*session);
  dirs.push_back(instance_socket_dir(data_root));
  dirs.push_back(fs::path("/tmp") / fmt::format("veldra-{}", ::geteuid()));
  return dirs;
}

}  // namespace

InstancePaths instance_paths(const fs::path& data_root) {
  InstancePaths p;
  p.lock = instance_lock_path(data_root);
  const std::string key = root_key(data_root);
  for (const auto& dir : socket_dir_candidates(data_root)) {
    sockaddr_un addr{};
    if (!fill_sockaddr(dir / (key + ".sock"), addr)) continue;
    p.dir = dir;
    p.socket = dir / (key + ".sock");
    break;
  }
  return p;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : paths_(std::move(other.paths_)),
      lock_fd_(other.lock_fd_),
      listen_fd_(other.listen_fd_),
      serve_error_(std::move(other.serve_error_)) {
  other.lock_fd_ = -1;
  other.listen_fd_ = -1;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    release();
    paths_ = std::move(other.paths_);
    lock_fd_ = other.lock_fd_;
    listen_fd_ = other.listen_fd_;
    serve_error_ = std::move(other.serve_error_);
    other.lock_fd_ = -1;
    other.listen_fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  release();
}

void InstanceLock::remove_socket() {
  if (listen_fd_ < 0) return;
  // Unlink while still holding the lock, so no new instance's socket can be removed.
  g_signal_socket[0] = '\0';
  ::unlink(paths_.socket.c_str());
  ::close(listen_fd_);
  listen_fd_ = -1;
}

namespace {

void unlink_and_die(int sig) {
  ::unlink(g_signal_socket);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void InstanceLock::remove_socket_on_signal() const {
  if (listen_fd_ < 0) return;
  const std::string& s = paths_.socket.native();
  if (s.size() >= sizeof g_signal_socket) return;
  std::memcpy(g_signal_socket, s.c_str(), s.size() + 1);
  struct sigaction sa {};
  sa.sa_handler = unlink_and_die;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

void InstanceLock::release() {
  remove_socket();
  if (lock_fd_ >= 0) {
    // The file goes while the lock is still held, so no other holder's file is removed.
    // A start that opened it meanwhile and takes the lock next finds its file gone from
    // the path and opens the path again (try_claim_instance).
    ::unlink(paths_.lock.c_str());
    ::close(lock_fd_);  // closing the last descriptor releases the flock
    lock_fd_ = -1;
  }
}

namespace {

// Opens the lock file inside the data root. The data root is the user's own directory, so
// no other user can have made or replaced it; a root we may only read still takes a lock
// on an existing file.
Result<int> open_lock_file(const fs::path& lock) {
  std::error_code ec;
  fs::create_directories(lock.parent_path(), ec);
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
    fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return std::unexpected(fmt::format("single_instance: open {} failed: {}", display(lock),
                                       system_error_text(errno)));
  return fd;
}

// Binds the hand-over socket in the first candidate directory that is private to this
// user; a directory another user made first is passed over and reported.
Result<std::pair<fs::path, int>> serve_socket(const fs::path& data_root) {
  const std::string key = root_key(data_root);
  std::string refused;
  for (const auto& dir : socket_dir_candidates(data_root)) {
    const fs::path socket = dir / (key + ".sock");
    sockaddr_un addr{};
    if (!fill_sockaddr(socket, addr)) continue;
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    auto ok = ensure_private_dir(dir);
    if (!ok) {
      refused += (refused.empty() ? "" : "; ") + ok.error();
      continue;
    }
    auto bound = bind_socket(socket);
    if (bound) return std::pair{socket, *bound};
    refused += (refused.empty() ? "" : "; ") + bound.error();
  }
  if (refused.empty()) refused = "single_instance: no directory for the hand-over socket";
  return std::unexpected(refused);
}

}  // namespace

Result<std::optional<InstanceLock>> try_claim_instance(
    const fs::path& data_root, bool serve) {
  InstancePaths paths = instance_paths(data_root);
  int fd = -1;
  // The holder removes the file when it ends: a lock taken on a file that is no longer the
  // one at the path guards nothing, so the path is opened again.
  for (int attempt = 0;; ++attempt) {
    auto opened = open_lock_file(paths.lock);
    if (!opened) return std::unexpected(opened.error());
    fd = *opened;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return std::optional<InstanceLock>{};
      return std::unexpected(fmt::format("single_instance: lock {} failed: {}",
                                         display(paths.lock), system_error_text(err)));
    }
    struct stat held {}, at_path {};
    if (::fstat(fd, &held) == 0 && ::lstat(paths.lock.c_str(), &at_path) == 0 &&
        held.st_dev == at_path.st_dev && held.st_ino == at_path.st_ino)
      break;
    ::close(fd);
    if (attempt == 100)
      return std::unexpected(fmt::format("single_instance: lock {} keeps being replaced",
                                         display(paths.lock)));
  }
  int listen_fd = -1;
  std::string serve_error;
  if (serve) {
    auto served = serve_socket(data_root);
    if (served) {
      paths.socket = served->first;
      paths.dir = served->first.parent_path();
      listen_fd = served->second;
    } else {
      // The claim stands: later starts find the lock held and end without touching
      // anything, they only cannot hand their command line over.
      paths.socket.clear();
      serve_error = served.error();
    }
  }
  InstanceLock lock(std::move(paths), fd, listen_fd);
  lock.serve_error_ = std::move(serve_error);
  return std::optional<InstanceLock>(std::move(lock));
}

Result<Handover> read_handover(int conn_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected("peer credentials unavailable: " + system_error_text(errno));
  }
  if (cred.uid != ::geteuid()) {
    return std::unexpected(fmt::format("refused a connection from uid {}", cred.uid));
  }
  set_timeouts(conn_fd, 2);
  return read_handover_frame([conn_fd](char* out, size_t n, auto deadline) {
    return read_exact(conn_fd, out, n, deadline);
  });
}

void acknowledge_handover(int conn_fd) {
  write_all(conn_fd, std::string_view(&kAck, 1));
}

bool InstanceLock::serving() const {
  return listen_fd_ >= 0;
}

Result<std::optional<HandoverConnection>> InstanceLock::accept_handover(
    std::chrono::milliseconds wait) {
  if (listen_fd_ < 0) return std::optional<HandoverConnection>{};
  pollfd p{listen_fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(wait.count(), 0, INT_MAX)));
  if (ready < 0 && errno != EINTR)
    return std::unexpected("single_instance: poll failed: " + system_error_text(errno));
  if (ready <= 0) return std::optional<HandoverConnection>{};
  const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) {
    // The peer may have given up between the two calls.
    if (errno == EAGAIN || errno == ECONNABORTED || errno == EINTR)
      return std::optional<HandoverConnection>{};
    return std::unexpected("single_instance: accept failed: " + system_error_text(errno));
  }
  return std::optional<HandoverConnection>(HandoverConnection(conn));
}

HandoverConnection::HandoverConnection(HandoverConnection&& other) noexcept
    : native_(std::exchange(other.native_, -1)) {}

HandoverConnection& HandoverConnection::operator=(HandoverConnection&& other) noexcept {
  if (this != &other) {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

HandoverConnection::~HandoverConnection() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
}

Result<Handover> HandoverConnection::read() {
  return read_handover(static_cast<int>(native_));
}

void HandoverConnection::acknowledge() {
  acknowledge_handover(static_cast<int>(native_));
}

namespace {

// The listening side runs as this user: a socket someone else bound never gets the
// command line.
bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

enum class Attempt { delivered, refused, absent };

Attempt try_socket(const fs::path& socket, const std::string& frame, int& last_err) {
  sockaddr_un addr{};
  if (!fill_sockaddr(socket, addr)) return Attempt::absent;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    last_err = errno;
    return Attempt::absent;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    last_err = errno;
    ::close(fd);
    return Attempt::absent;
  }
  if (!peer_is_this_user(fd)) {
    ::close(fd);
    return Attempt::absent;
  }
  // The running instance answers once its handler ran on its main thread; a long
  // command there can hold it up, so wait generously.
  set_timeouts(fd, 60);
  char ack = 0;
  const bool ok = write_all(fd, frame) && ::shutdown(fd, SHUT_WR) == 0 &&
                  read_exact(fd, &ack, 1) && ack == kAck;
  ::close(fd);
  return ok ? Attempt::delivered : Attempt::refused;
}

}  // namespace

Result<> hand_over(const fs::path& data_root, const Handover& handover,
                                           std::chrono::milliseconds wait) {
  const std::string key = root_key(data_root);
  const std::string frame = encode_handover(handover);
  // The lock holder binds its socket right after taking the lock; a veldra-cli command
  // holds the lock without one. Retry for a while, then give up. The holder may have
  // found another directory usable than this process does, so every candidate is tried.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int last_err = ENOENT;
  for (;;) {
    for (const auto& dir : socket_dir_candidates(data_root)) {
      switch (try_socket(dir / (key + ".sock"), frame, last_err)) {
        case Attempt::delivered:
          return {};
        case Attempt::refused:
          return std::unexpected("single_instance: the running instance did not acknowledge");
        case Attempt::absent:
          break;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const InstancePaths paths = instance_paths(data_root);
  return std::unexpected(fmt::format("single_instance: no running instance answers on {}: {}",
                                     display(paths.socket), system_error_text(last_err)));
}

}  // namespace veldra::platform
