#pragma once
// One running instance per data root.
//
// The first start claims an exclusive lock on a file inside the data root (no other user
// can make or replace it there) and holds it until the process ends; with it goes a
// Unix-domain socket on which later starts hand over their argument list and working
// directory. The socket lives in a private directory of this user (0700, owned by the
// user): $XDG_RUNTIME_DIR/veldra when the session has one, else a directory inside the data
// root, else /tmp/veldra-<uid>; a directory another user made first is never used. The
// running instance accepts only peers of its own user (SO_PEERCRED), and a later start
// hands over only to a listener of its own user.
//
// On Windows the claim is a named mutex of this user's session and the hand-over goes
// through a named pipe (both named after the user's SID and a hash of the data root). The
// pipe admits only this user (its DACL names nobody else), refuses remote clients, and the
// running instance checks the connecting process's user as well; a later start hands over
// only to a pipe served by a process of its own user. A pipe of that name that someone
// else made first is never served over.
//
// Start-up applies pending markers only with the lock held, so a second start never
// touches extension directories that the running instance has loaded; when the lock
// cannot be taken at all, markers wait. veldra-cli claims it (without a socket) around
// commands that change files.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "platform/result.h"

namespace veldra::platform {

// What a later start hands to the running instance.
struct Handover {
  std::vector<std::string> argv;
  std::string cwd;
};

// Where the lock and the socket of one data root live. On Windows: `lock` is the mutex's
// name, `socket` the pipe's (`\\.\pipe\...`) and `dir` the pipe namespace.
struct InstancePaths {
  std::filesystem::path dir;     // the socket's directory
  std::filesystem::path lock;    // `<data root>/caches/instance.lock`
  std::filesystem::path socket;  // empty when no socket is served
};

class InstanceLock;

// A later start's connection to the running instance, from InstanceLock::accept_handover.
// Closed on destruction.
class HandoverConnection {
 public:
  HandoverConnection(HandoverConnection&& other) noexcept;
  HandoverConnection& operator=(HandoverConnection&& other) noexcept;
  HandoverConnection(const HandoverConnection&) = delete;
  HandoverConnection& operator=(const HandoverConnection&) = delete;
  ~HandoverConnection();

  // Checks that the peer runs as this user and reads one frame within kHandoverReadLimit
  // (as read_handover does); the error is the reason to drop the connection.
  [[nodiscard]] Result<Handover> read();
  // Tells the later start that its hand-over was handled.
  void acknowledge();

 private:
  friend class InstanceLock;
  explicit HandoverConnection(intptr_t native) : native_(native) {}
  intptr_t native_;  // a socket descriptor, or a pipe HANDLE on Windows
};

// Computes (does not create) the paths for `data_root`: the socket in the first candidate
// directory whose socket path fits sockaddr_un (its name is a hash of the data root).
InstancePaths instance_paths(const std::filesystem::path& data_root);

// The claimed lock. Destroying it removes the socket and the lock file (while the lock is
// still held) and releases the lock; a claim that finds its locked file no longer at the
// path opens the path again, so removing the file never lets two starts both hold it.
class InstanceLock {
 public:
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

#ifndef _WIN32
  // The listening socket (already bound and listening), or -1 when claimed without one.
  // The lock keeps owning it; the event loop only watches it.
  int listen_fd() const { return listen_fd_; }
#endif
  // Whether later starts can hand over to this claim.
  bool serving() const;
  // Waits up to `wait` for a later start to connect; nothing when none did (or nothing is
  // served). Blocks: the window waits on a thread of its own.
  [[nodiscard]] Result<std::optional<HandoverConnection>> accept_handover(
      std::chrono::milliseconds wait);
  const InstancePaths& paths() const { return paths_; }
  // Why no socket is served although one was asked for ("" when it is, or was not asked).
  const std::string& serve_error() const { return serve_error_; }
  // Removes the socket file and closes the listening socket (the lock stays held).
  // Safe to call more than once; used on SIGTERM and before exit.
  void remove_socket();
  // Until the event loop takes SIGTERM and SIGINT over, these signals remove the socket
  // file and end the process as they would have.
  void remove_socket_on_signal() const;

 private:
  friend Result<std::optional<InstanceLock>> try_claim_instance(
      const std::filesystem::path&, bool);
  void release();

  InstancePaths paths_;
#ifdef _WIN32
  InstanceLock(InstancePaths paths, void* mutex, void* pipe)
      : paths_(std::move(paths)), mutex_(mutex), pipe_(pipe) {}
  void* mutex_ = nullptr;  // the named mutex: its existence is the claim
  void* pipe_ = nullptr;   // the pipe instance waiting for the next start
#else
  InstanceLock(InstancePaths paths, int lock_fd, int listen_fd)
      : paths_(std::move(paths)), lock_fd_(lock_fd), listen_fd_(listen_fd) {}
  int lock_fd_ = -1;
  int listen_fd_ = -1;
#endif
  std::string serve_error_;
};

// Claims the instance lock of `data_root`.
//   - a lock: this process is the only instance; with `serve` the socket is bound and
//     listening (a stale socket left by a crashed instance is replaced);
//   - std::nullopt: another process holds the lock (a running instance, or veldra-cli
//     in the middle of a command that changes files);
//     A claim whose socket cannot be served (no private directory) still stands:
//     serve_error() says why, and later starts end without handing over;
//   - an error: the lock file could not be opened or locked.
[[nodiscard]] Result<std::optional<InstanceLock>> try_claim_instance(
    const std::filesystem::path& data_root, bool serve = true);

// Hands `handover` to the running instance of `data_root` and waits for its
// acknowledgement (the instance has then run its second-instance handler). Retries for
// up to `wait` while no socket answers (the instance may still be binding it).
[[nodiscard]] Result<> hand_over(
    const std::filesystem::path& data_root, const Handover& handover,
    std::chrono::milliseconds wait = std::chrono::seconds(5));

// The wire format of a hand-over: "VLDR", payload length (u32, little endian), payload
// (cwd, then each argument, each followed by NUL).
inline constexpr size_t kMaxHandoverBytes = 1 << 20;
std::string encode_handover(const Handover& handover);
// Decodes one whole frame; nothing for a malformed or oversized one.
std::optional<Handover> decode_handover(std::string_view frame);

// Reads one hand-over from an accepted connection: checks that the peer runs as this
// user, then reads one frame, all of which must arrive within kHandoverReadLimit. The
// error is the reason to drop the connection. After handling the hand-over the server
// sends the acknowledgement. It blocks: the window reads on a thread of its own.
inline constexpr std::chrono::seconds kHandoverReadLimit{2};
#ifndef _WIN32
[[nodiscard]] Result<Handover> read_handover(int conn_fd);
void acknowledge_handover(int conn_fd);
#endif

// The payload length a frame's 8-byte header announces; nothing for a wrong magic or a
// length beyond kMaxHandoverBytes.
std::optional<uint32_t> handover_payload_length(std::string_view header);

// Reads one whole frame, header then the payload it announces, within kHandoverReadLimit.
// `read_exact` is the system's read of exactly n bytes by the deadline (false otherwise).
using ReadExact = std::function<bool(char* out, size_t n,
                                     std::chrono::steady_clock::time_point deadline)>;
[[nodiscard]] Result<Handover> read_handover_frame(const ReadExact& read_exact);

}  // namespace veldra::platform
