// The single-instance claim on Windows: a named mutex in this user's session, and a named
// pipe on which later starts hand over the same frame as on Linux. Both carry a security
// descriptor that admits this user alone; the pipe refuses remote clients; each side checks
// the other process's user as well.
#include <windows.h>

#include <sddl.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "platform/files.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "platform/result.h"
#include "platform/win32.h"

namespace veldra::platform {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;
constexpr char kAck = 1;
constexpr DWORD kPipeBuffer = 64 * 1024;

std::string error_text(DWORD code) {
  return fmt::format("{} (os error {})", system_error_text(errno_from_win32(code)), code);
}

// The string SID of the user a token belongs to; empty when it cannot be read.
std::wstring token_user(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::string buffer(size, '\0');
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return {};
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

// The user a process runs as; empty when it cannot be told.
std::wstring process_user(DWORD pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {};
  HANDLE token = nullptr;
  std::wstring sid;
  if (::OpenProcessToken(process, TOKEN_QUERY, &token)) {
    sid = token_user(token);
    ::CloseHandle(token);
  }
  ::CloseHandle(process);
  return sid;
}

const std::wstring& this_user() {
  static const std::wstring sid = process_user(::GetCurrentProcessId());
  return sid;
}

// FNV-1a over the data root's full path, lower-cased (the file system ignores case there),
// so that every spelling of one installation gives the same names.
std::string root_key(const fs::path& data_root) {
  std::error_code ec;
  fs::path canon = fs::weakly_canonical(fs::absolute(data_root, ec), ec);
  if (ec) canon = data_root;
  std::wstring text = canon.native();
  while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
  if (!text.empty()) ::CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
  uint64_t h = 1469598103934665603ull;
  for (wchar_t c : text) {
    for (int shift = 0; shift < 16; shift += 8) {
      h ^= static_cast<unsigned char>((static_cast<uint16_t>(c) >> shift) & 0xff);
      h *= 1099511628211ull;
    }
  }
  return fmt::format("{:016x}", h);
}

struct Names {
  std::wstring mutex;
  std::wstring pipe;
};

Result<Names> names_for(const fs::path& data_root) {
  const std::wstring& sid = this_user();
  if (sid.empty())
    return std::unexpected("single_instance: the user of this process cannot be read: " +
                           error_text(::GetLastError()));
  const std::wstring tail = sid + L"-" + widen(root_key(data_root));
  return Names{L"Local\\veldra-" + tail, L"\\\\.\\pipe\\veldra-" + tail};
}

// A security descriptor whose DACL admits this user alone (nobody else, administrators
// included); freed on destruction.
class OwnUserOnly {
 public:
  OwnUserOnly() {
    const std::wstring sddl = L"D:P(A;;GA;;;" + this_user() + L")";
    if (!this_user().empty())
      ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                             &descriptor_, nullptr);
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  ~OwnUserOnly() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
  }
  OwnUserOnly(const OwnUserOnly&) = delete;
  OwnUserOnly& operator=(const OwnUserOnly&) = delete;
  bool ok() const { return descriptor_ != nullptr; }
  SECURITY_ATTRIBUTES* get() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// A pipe instance for the next start. The first one is made with FILE_FLAG_FIRST_PIPE_INSTANCE:
// it fails when the name exists already, i.e. when someone else made it.
HANDLE new_pipe_instance(const std::wstring& name, bool first) {
  OwnUserOnly security;
  if (!security.ok()) return INVALID_HANDLE_VALUE;
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  return ::CreateNamedPipeW(name.c_str(), open_mode,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, security.get());
}

// One overlapped operation on `handle` that must finish by `deadline`; a late one is
// cancelled. Answers the bytes moved, or nothing on an error, the end of the stream or
// the deadline.
std::optional<DWORD> overlapped_io(HANDLE handle, bool write, char* data, DWORD size,
                                   Clock::time_point deadline) {
  OVERLAPPED op{};
  op.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (op.hEvent == nullptr) return std::nullopt;
  DWORD moved = 0;
  const BOOL done = write ? ::WriteFile(handle, data, size, &moved, &op)
                          : ::ReadFile(handle, data, size, &moved, &op);
  std::optional<DWORD> result;
  if (!done && ::GetLastError() != ERROR_IO_PENDING) {
    ::CloseHandle(op.hEvent);
    return std::nullopt;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  const DWORD wait_ms = static_cast<DWORD>(std::clamp<long long>(left.count(), 0, 0x7fffffff));
  if (::WaitForSingleObject(op.hEvent, wait_ms) != WAIT_OBJECT_0) ::CancelIoEx(handle, &op);
  // Waits for the operation (or its cancellation) to finish: the buffer is in use till then.
  if (::GetOverlappedResult(handle, &op, &moved, TRUE)) result = moved;
  ::CloseHandle(op.hEvent);
  if (result && *result == 0 && size != 0) return std::nullopt;  // end of stream
  return result;
}

bool read_exact(HANDLE handle, char* out, size_t n, Clock::time_point deadline) {
  while (n > 0) {
    if (Clock::now() >= deadline) return false;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, kPipeBuffer));
    auto got = overlapped_io(handle, false, out, chunk, deadline);
    if (!got) return false;
    out += *got;
    n -= *got;
  }
  return true;
}

bool write_all(HANDLE handle, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), kPipeBuffer));
    auto sent = overlapped_io(handle, true, const_cast<char*>(bytes.data()), chunk, deadline);
    if (!sent) return false;
    bytes.remove_prefix(*sent);
  }
  return true;
}

HANDLE as_handle(void* h) { return static_cast<HANDLE>(h); }

}  // namespace

InstancePaths instance_paths(const fs::path& data_root) {
  InstancePaths p;
  p.dir = L"\\\\.\\pipe\\";
  if (auto names = names_for(data_root)) {
    p.lock = names->mutex;
    p.socket = names->pipe;
  }
  return p;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : paths_(std::move(other.paths_)),
      mutex_(std::exchange(other.mutex_, nullptr)),
      pipe_(std::exchange(other.pipe_, nullptr)),
      serve_error_(std::move(other.serve_error_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    release();
    paths_ = std::move(other.paths_);
    mutex_ = std::exchange(other.mutex_, nullptr);
    pipe_ = std::exchange(other.pipe_, nullptr);
    serve_error_ = std::move(other.serve_error_);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  release();
}

void InstanceLock::remove_socket() {
  // The pipe's name goes with its last handle.
  if (pipe_ == nullptr) return;
  ::CloseHandle(as_handle(pipe_));
  pipe_ = nullptr;
}

// A pipe leaves nothing behind when the process ends, however it ends.
void InstanceLock::remove_socket_on_signal() const {}

void InstanceLock::release() {
  remove_socket();
  if (mutex_ != nullptr) {
    ::CloseHandle(as_handle(mutex_));
    mutex_ = nullptr;
  }
}

bool InstanceLock::serving() const {
  return pipe_ != nullptr;
}

Result<std::optional<HandoverConnection>> InstanceLock::accept_handover(
    std::chrono::milliseconds wait) {
  if (pipe_ == nullptr) return std::optional<HandoverConnection>{};
  HANDLE pipe = as_handle(pipe_);
  OVERLAPPED op{};
  op.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (op.hEvent == nullptr)
    return std::unexpected("single_instance: CreateEventW failed: " + error_text(::GetLastError()));
  bool connected = false;
  if (::ConnectNamedPipe(pipe, &op)) {
    connected = true;
  } else {
    switch (::GetLastError()) {
      case ERROR_PIPE_CONNECTED:  // the client came between the two calls
        connected = true;
        break;
      case ERROR_IO_PENDING: {
        const DWORD ms = static_cast<DWORD>(std::clamp<long long>(wait.count(), 0, 0x7fffffff));
        if (::WaitForSingleObject(op.hEvent, ms) != WAIT_OBJECT_0) ::CancelIoEx(pipe, &op);
        DWORD unused = 0;
        connected = ::GetOverlappedResult(pipe, &op, &unused, TRUE) != 0;
        break;
      }
      default: {
        const DWORD code = ::GetLastError();
        ::CloseHandle(op.hEvent);
        return std::unexpected("single_instance: ConnectNamedPipe failed: " + error_text(code));
      }
    }
  }
  ::CloseHandle(op.hEvent);
  if (!connected) return std::optional<HandoverConnection>{};
  // The next instance exists before this one is handed out, so the name is never free
  // for anyone else to take.
  HANDLE next = new_pipe_instance(paths_.socket.native(), false);
  pipe_ = next == INVALID_HANDLE_VALUE ? nullptr : next;
  if (pipe_ == nullptr)
    serve_error_ = "single_instance: no further pipe instance: " + error_text(::GetLastError());
  return std::optional<HandoverConnection>(HandoverConnection(reinterpret_cast<intptr_t>(pipe)));
}

HandoverConnection::HandoverConnection(HandoverConnection&& other) noexcept
    : native_(std::exchange(other.native_, -1)) {}

HandoverConnection& HandoverConnection::operator=(HandoverConnection&& other) noexcept {
  if (this != &other) {
    if (native_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

HandoverConnection::~HandoverConnection() {
  if (native_ == -1) return;
  HANDLE pipe = reinterpret_cast<HANDLE>(native_);
  ::DisconnectNamedPipe(pipe);
  ::CloseHandle(pipe);
}

Result<Handover> HandoverConnection::read() {
  HANDLE pipe = reinterpret_cast<HANDLE>(native_);
  ULONG pid = 0;
  if (!::GetNamedPipeClientProcessId(pipe, &pid))
    return std::unexpected("peer credentials unavailable: " + error_text(::GetLastError()));
  const std::wstring peer = process_user(pid);
  if (peer.empty() || peer != this_user())
    return std::unexpected(fmt::format("refused a connection from {}",
                                       peer.empty() ? "an unknown user" : narrow(peer)));
  return read_handover_frame([pipe](char* out, size_t n, Clock::time_point deadline) {
    return read_exact(pipe, out, n, deadline);
  });
}

void HandoverConnection::acknowledge() {
  write_all(reinterpret_cast<HANDLE>(native_), std::string_view(&kAck, 1),
            Clock::now() + kHandoverReadLimit);
}

Result<std::optional<InstanceLock>> try_claim_instance(const fs::path& data_root, bool serve) {
  auto names = names_for(data_root);
  if (!names) return std::unexpected(names.error());
  InstancePaths paths;
  paths.dir = L"\\\\.\\pipe\\";
  paths.lock = names->mutex;
  OwnUserOnly security;
  if (!security.ok())
    return std::unexpected("single_instance: no security descriptor for this user: " +
                           error_text(::GetLastError()));
  // The mutex exists while its first maker holds it open: a later start that finds it
  // there steps back.
  HANDLE mutex = ::CreateMutexW(security.get(), FALSE, names->mutex.c_str());
  const DWORD made = ::GetLastError();
  if (mutex == nullptr) {
    return std::unexpected(fmt::format("single_instance: mutex {} failed: {}",
                                       narrow(names->mutex), error_text(made)));
  }
  if (made == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return std::optional<InstanceLock>{};
  }
  HANDLE pipe = nullptr;
  std::string serve_error;
  if (serve) {
    // Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE: a pipe that answers to the
    // name already is refused before the flag is relied on.
    HANDLE first = INVALID_HANDLE_VALUE;
    if (::WaitNamedPipeW(names->pipe.c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND)
      ::SetLastError(ERROR_ALREADY_EXISTS);
    else
      first = new_pipe_instance(names->pipe, true);
    if (first == INVALID_HANDLE_VALUE) {
      // Someone made a pipe of this name first: it is not ours to serve on. The claim
      // stands; later starts only cannot hand over.
      serve_error = fmt::format("single_instance: pipe {} cannot be served: {}",
                                narrow(names->pipe), error_text(::GetLastError()));
    } else {
      pipe = first;
      paths.socket = names->pipe;
    }
  }
  InstanceLock lock(std::move(paths), mutex, pipe);
  lock.serve_error_ = std::move(serve_error);
  return std::optional<InstanceLock>(std::move(lock));
}

namespace {

enum class Attempt { delivered, refused, absent };

Attempt try_pipe(const std::wstring& name, const std::string& frame, DWORD& last_error) {
  // Identification only: a server may learn who connects, never act as this user.
  HANDLE pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                              nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    last_error = ::GetLastError();
    if (last_error == ERROR_PIPE_BUSY) ::WaitNamedPipeW(name.c_str(), 100);
    return Attempt::absent;
  }
  // Only a server of this user gets the command line.
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid) || process_user(pid) != this_user()) {
    last_error = ERROR_ACCESS_DENIED;
    ::CloseHandle(pipe);
    return Attempt::absent;
  }
  // The running instance answers once its handler ran on its main thread; a long
  // command there can hold it up, so wait generously.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  char ack = 0;
  const bool ok = write_all(pipe, frame, deadline) && read_exact(pipe, &ack, 1, deadline) &&
                  ack == kAck;
  ::CloseHandle(pipe);
  return ok ? Attempt::delivered : Attempt::refused;
}

}  // namespace

Result<> hand_over(const fs::path& data_root, const Handover& handover,
                   std::chrono::milliseconds wait) {
  auto names = names_for(data_root);
  if (!names) return std::unexpected(names.error());
  const std::string frame = encode_handover(handover);
  // The holder creates its pipe right after taking the claim; a veldra-cli command holds
  // the claim without one. Retry for a while, then give up.
  const auto deadline = Clock::now() + wait;
  DWORD last_error = ERROR_FILE_NOT_FOUND;
  for (;;) {
    switch (try_pipe(names->pipe, frame, last_error)) {
      case Attempt::delivered:
        return {};
      case Attempt::refused:
        return std::unexpected("single_instance: the running instance did not acknowledge");
      case Attempt::absent:
        break;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return std::unexpected(fmt::format("single_instance: no running instance answers on {}: {}",
                                     narrow(names->pipe), error_text(last_error)));
}

}  // namespace veldra::platform
