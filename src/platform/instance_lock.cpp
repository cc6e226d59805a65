#include "platform/instance_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/files.h"
#include "platform/paths.h"

namespace veldra::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kMagic = "VLDR";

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

fs::path runtime_base() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') {
    struct stat st {};
    if (::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
      return fs::path(xdg) / "veldra";
    }
  }
  return fs::path("/tmp") / fmt::format("veldra-{}", ::geteuid());
}

// Creates the per-user directory, or checks that an existing one is private to us: a
// directory (not a link) owned by this user with no access for others.
std::expected<void, std::string> ensure_private_dir(const fs::path& dir) {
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

std::expected<int, std::string> bind_socket(const fs::path& path) {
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

// Reads exactly `n` bytes; false on end of stream, error or time-out.
bool read_exact(int fd, char* out, size_t n) {
  while (n > 0) {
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

uint32_t read_le32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

}  // namespace

InstancePaths instance_paths(const fs::path& data_root) {
  InstancePaths p;
  p.dir = runtime_base();
  const std::string key = root_key(data_root);
  p.lock = p.dir / (key + ".lock");
  p.socket = p.dir / (key + ".sock");
  return p;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : paths_(std::move(other.paths_)), lock_fd_(other.lock_fd_), listen_fd_(other.listen_fd_) {
  other.lock_fd_ = -1;
  other.listen_fd_ = -1;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    release();
    paths_ = std::move(other.paths_);
    lock_fd_ = other.lock_fd_;
    listen_fd_ = other.listen_fd_;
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
    ::close(lock_fd_);  // closing the last descriptor releases the flock
    lock_fd_ = -1;
  }
}

std::expected<std::optional<InstanceLock>, std::string> try_claim_instance(
    const fs::path& data_root, bool serve) {
  InstancePaths paths = instance_paths(data_root);
  if (auto ok = ensure_private_dir(paths.dir); !ok) return std::unexpected(ok.error());
  int fd = ::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(fmt::format("single_instance: open {} failed: {}", display(paths.lock),
                                       system_error_text(errno)));
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<InstanceLock>{};
    return std::unexpected(fmt::format("single_instance: lock {} failed: {}", display(paths.lock),
                                       system_error_text(err)));
  }
  int listen_fd = -1;
  if (serve) {
    auto bound = bind_socket(paths.socket);
    if (!bound) {
      ::close(fd);
      return std::unexpected(bound.error());
    }
    listen_fd = *bound;
  }
  return std::optional<InstanceLock>(InstanceLock(std::move(paths), fd, listen_fd));
}

std::string encode_handover(const Handover& handover) {
  std::string payload = handover.cwd;
  payload.push_back('\0');
  for (const auto& a : handover.argv) {
    payload += a;
    payload.push_back('\0');
  }
  std::string frame(kMagic);
  const auto n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return frame + payload;
}

std::optional<Handover> decode_handover(std::string_view frame) {
  if (frame.size() < 8 || frame.substr(0, 4) != kMagic) return std::nullopt;
  const uint32_t n = read_le32(frame.data() + 4);
  if (n > kMaxHandoverBytes || frame.size() - 8 != n || n == 0) return std::nullopt;
  std::string_view payload = frame.substr(8);
  if (payload.back() != '\0') return std::nullopt;
  Handover h;
  bool first = true;
  while (!payload.empty()) {
    const size_t end = payload.find('\0');
    std::string item(payload.substr(0, end));
    if (first) {
      h.cwd = std::move(item);
      first = false;
    } else {
      h.argv.push_back(std::move(item));
    }
    payload.remove_prefix(end + 1);
  }
  return h;
}

std::expected<Handover, std::string> read_handover(int conn_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected("peer credentials unavailable: " + system_error_text(errno));
  }
  if (cred.uid != ::geteuid()) {
    return std::unexpected(fmt::format("refused a connection from uid {}", cred.uid));
  }
  set_timeouts(conn_fd, 2);
  char header[8];
  if (!read_exact(conn_fd, header, sizeof header)) return std::unexpected("truncated hand-over");
  const uint32_t n = read_le32(header + 4);
  if (std::string_view(header, 4) != kMagic || n > kMaxHandoverBytes) {
    return std::unexpected("malformed hand-over");
  }
  std::string frame(header, sizeof header);
  frame.resize(sizeof header + n);
  if (!read_exact(conn_fd, frame.data() + sizeof header, n)) {
    return std::unexpected("truncated hand-over");
  }
  auto h = decode_handover(frame);
  if (!h) return std::unexpected("malformed hand-over");
  return *h;
}

void acknowledge_handover(int conn_fd) {
  write_all(conn_fd, std::string_view(&kAck, 1));
}

std::expected<void, std::string> hand_over(const fs::path& data_root, const Handover& handover,
                                           std::chrono::milliseconds wait) {
  const InstancePaths paths = instance_paths(data_root);
  sockaddr_un addr{};
  if (!fill_sockaddr(paths.socket, addr)) {
    return std::unexpected("single_instance: socket path too long");
  }
  const std::string frame = encode_handover(handover);
  // The lock holder binds its socket right after taking the lock; a veldra-cli command
  // holds the lock without one. Retry for a while, then give up.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int last_err = 0;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return std::unexpected("single_instance: socket failed: " + system_error_text(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // The running instance answers once its handler ran on its main thread; a long
      // command there can hold it up, so wait generously.
      set_timeouts(fd, 60);
      char ack = 0;
      const bool ok = write_all(fd, frame) && ::shutdown(fd, SHUT_WR) == 0 &&
                      read_exact(fd, &ack, 1) && ack == kAck;
      ::close(fd);
      if (ok) return {};
      return std::unexpected("single_instance: the running instance did not acknowledge");
    }
    last_err = errno;
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return std::unexpected(fmt::format("single_instance: no running instance answers on {}: {}",
                                     display(paths.socket), system_error_text(last_err)));
}

}  // namespace veldra::platform
