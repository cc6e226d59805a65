// The instance lock and the hand-over channel: on Linux a socket in a private runtime
// directory of the test, on Windows a named pipe of this user.
#include "platform/instance_lock.h"
#include "platform/result.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "support/temp_root.h"

namespace veldra::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InstanceLockTest : public ::testing::Test {
 protected:
  InstanceLockTest() {
#ifdef _WIN32
    runtime_ = temp_.path();
#else
    std::string t = (fs::temp_directory_path() / "veldra-rt-XXXXXX").string();
    runtime_ = ::mkdtemp(t.data());
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
#endif
    root_ = runtime_ / "install";
    fs::create_directories(root_);
  }
  ~InstanceLockTest() override {
#ifndef _WIN32
    if (saved_)
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(runtime_);
#endif
  }

  // Accepts one connection on `lock` and reads its hand-over.
  static Result<Handover> serve_one(InstanceLock& lock) {
    auto conn = lock.accept_handover(10s);
    if (!conn) return std::unexpected(conn.error());
    if (!*conn) return std::unexpected("nobody connected");
    auto h = (*conn)->read();
    if (h) (*conn)->acknowledge();
    return h;
  }

#ifdef _WIN32
  test_support::TempRoot temp_;
#endif
  fs::path runtime_;
  fs::path root_;
  std::optional<std::string> saved_;
};

// A client that talks to the hand-over channel byte by byte, as a hostile peer would.
class RawClient {
 public:
  explicit RawClient(const InstancePaths& paths) {
#ifdef _WIN32
    handle_ = ::CreateFileW(paths.socket.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
#else
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, paths.socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
#endif
  }
  ~RawClient() {
#ifdef _WIN32
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
#else
    if (fd_ >= 0) ::close(fd_);
#endif
  }
  bool connected() const {
#ifdef _WIN32
    return handle_ != INVALID_HANDLE_VALUE;
#else
    return fd_ >= 0;
#endif
  }
  bool send(std::string_view bytes) {
#ifdef _WIN32
    DWORD n = 0;
    return ::WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) &&
           n == bytes.size();
#else
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
#endif
  }

 private:
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
};

TEST_F(InstanceLockTest, OneHolderPerDataRootUntilReleased) {
  auto first = try_claim_instance(root_);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(first->value().serving()) << first->value().serve_error();
#ifndef _WIN32
  EXPECT_TRUE(fs::is_socket(first->value().paths().socket));
  EXPECT_EQ(fs::status(first->value().paths().dir).permissions() & fs::perms::all,
            fs::perms::owner_all);
#endif

  auto second = try_claim_instance(root_);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  // The same directory named differently is the same installation.
  EXPECT_FALSE(try_claim_instance(root_ / "." / "")->has_value());
  // Another installation is independent.
  fs::create_directories(runtime_ / "other");
  EXPECT_TRUE(try_claim_instance(runtime_ / "other")->has_value());

#ifdef _WIN32
  // A moved-from lock gives nothing up; the holder's end does, and the next start claims.
  {
    InstanceLock moved = std::move(**first);
    InstanceLock again = std::move(moved);
    EXPECT_FALSE(try_claim_instance(root_, /*serve=*/false)->has_value());
  }
  auto next = try_claim_instance(root_);
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_TRUE(next->value().serving()) << next->value().serve_error();
  EXPECT_FALSE(try_claim_instance(root_, /*serve=*/false)->has_value());
  next->reset();
  EXPECT_TRUE(try_claim_instance(root_, /*serve=*/false)->has_value());
#else
  const fs::path socket = first->value().paths().socket;
  const fs::path lock = root_ / "caches" / "instance.lock";
  // A refused claim and a moved-from lock leave the holder's file alone.
  EXPECT_TRUE(fs::is_regular_file(lock));
  {
    InstanceLock moved = std::move(**first);
    InstanceLock again = std::move(moved);
    EXPECT_TRUE(fs::is_regular_file(lock));
  }
  // The holder's end removes the socket and the lock file; the next start makes both again.
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_FALSE(fs::exists(lock));
  auto next = try_claim_instance(root_);
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_TRUE(fs::is_regular_file(lock));
  EXPECT_FALSE(try_claim_instance(root_, /*serve=*/false)->has_value());
  next->reset();
  EXPECT_FALSE(fs::exists(lock));
#endif
}

#ifdef _WIN32
// The file system ignores case: every spelling of the data root is one installation.
TEST_F(InstanceLockTest, TheRootInAnotherCaseIsTheSameInstallation) {
  auto first = try_claim_instance(root_);
  ASSERT_TRUE(first.has_value() && first->has_value());
  std::wstring upper = root_.native();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::towupper);
  auto second = try_claim_instance(fs::path(upper) / "");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_FALSE(second->has_value());
}

// A pipe of the hand-over name that was there before the claim (somebody else's) is never
// served over: the claim stands, later starts cannot hand over.
TEST_F(InstanceLockTest, APipeSomebodyMadeFirstIsNotServedOver) {
  const InstancePaths paths = instance_paths(root_);
  HANDLE squatter = ::CreateNamedPipeW(paths.socket.c_str(), PIPE_ACCESS_DUPLEX,
                                       PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                                       4096, 4096, 0, nullptr);
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
  auto claim = try_claim_instance(root_);
  ::CloseHandle(squatter);
  ASSERT_TRUE(claim.has_value()) << claim.error();
  ASSERT_TRUE(claim->has_value());
  EXPECT_FALSE(claim->value().serving());
  EXPECT_NE(claim->value().serve_error().find("cannot be served"), std::string::npos)
      << claim->value().serve_error();
  auto conn = claim->value().accept_handover(10ms);
  ASSERT_TRUE(conn.has_value());
  EXPECT_FALSE(conn->has_value());
}
#else
TEST_F(InstanceLockTest, AStaleSocketFromACrashIsTakenOver) {
  const InstancePaths paths = instance_paths(root_);
  fs::create_directories(paths.dir);
  fs::permissions(paths.dir, fs::perms::owner_all);
  std::ofstream(paths.socket) << "stale";
  auto claim = try_claim_instance(root_);
  ASSERT_TRUE(claim.has_value()) << claim.error();
  ASSERT_TRUE(claim->has_value());
  EXPECT_TRUE(fs::is_socket(paths.socket));
}
#endif

TEST_F(InstanceLockTest, ClaimWithoutServingBindsNoSocketAndRefusesHandOver) {
  auto claim = try_claim_instance(root_, /*serve=*/false);
  ASSERT_TRUE(claim.has_value() && claim->has_value());
  EXPECT_FALSE(claim->value().serving());
#ifndef _WIN32
  EXPECT_EQ(claim->value().listen_fd(), -1);
  EXPECT_FALSE(fs::exists(claim->value().paths().socket));
#endif
  auto sent = hand_over(root_, {{"veldra"}, "/"}, 100ms);
  ASSERT_FALSE(sent.has_value());
  EXPECT_NE(sent.error().find("no running instance answers"), std::string::npos);
}

#ifndef _WIN32
TEST_F(InstanceLockTest, ATerminationSignalBeforeTheEventLoopRemovesTheSocket) {
  const fs::path socket = instance_paths(root_).socket;
  const pid_t child = ::fork();
  if (child == 0) {
    auto claim = try_claim_instance(root_);
    if (!claim || !*claim) ::_exit(3);
    (*claim)->remove_socket_on_signal();
    ::raise(SIGTERM);
    ::_exit(4);  // not reached: the signal ends the process
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
  EXPECT_TRUE(try_claim_instance(root_)->has_value());
}

// A runtime directory that is not private to this user (another user made it first, or
// opened it up) is passed over: the socket goes to a directory inside the data root, and
// the claim itself, a lock inside the data root, holds all the same.
TEST_F(InstanceLockTest, ADirectoryOthersCanEnterIsPassedOver) {
  const fs::path shared = runtime_ / "veldra";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  auto claim = try_claim_instance(root_);
  ASSERT_TRUE(claim.has_value()) << claim.error();
  ASSERT_TRUE(claim->has_value());
  const InstancePaths& paths = claim->value().paths();
  EXPECT_EQ(paths.dir, root_ / "caches" / "instance");
  EXPECT_TRUE(fs::is_socket(paths.socket));
  EXPECT_EQ(fs::status(paths.dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(shared));
  EXPECT_EQ(claim->value().serve_error(), "");

  // A later start finds the lock held and hands over through the directory in use.
  Result<Handover> received = std::unexpected("none");
  std::thread server([&] { received = serve_one(claim->value()); });
  auto sent = hand_over(root_, {{"veldra", "veldra://x"}, "/"}, 2s);
  server.join();
  ASSERT_TRUE(sent.has_value()) << sent.error();
  ASSERT_TRUE(received.has_value()) << received.error();
  EXPECT_EQ(received->argv, (std::vector<std::string>{"veldra", "veldra://x"}));
}

// Two starts that see different runtime directories (one from a desktop session, one
// from elsewhere) still share one claim: it lives in the data root.
TEST_F(InstanceLockTest, TheClaimDoesNotDependOnTheRuntimeDirectory) {
  auto first = try_claim_instance(root_);
  ASSERT_TRUE(first.has_value() && first->has_value());
  ::unsetenv("XDG_RUNTIME_DIR");
  auto second = try_claim_instance(root_, /*serve=*/false);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_FALSE(second->has_value());
  EXPECT_TRUE(fs::is_regular_file(root_ / "caches" / "instance.lock"));
}

// Fail closed: a claim that cannot be made is an error, never a silent second owner.
TEST_F(InstanceLockTest, AnUnusableLockFileIsAnError) {
  fs::create_directories(root_ / "caches" / "instance.lock");
  auto claim = try_claim_instance(root_);
  ASSERT_FALSE(claim.has_value());
  EXPECT_NE(claim.error().find("instance.lock"), std::string::npos) << claim.error();
}

#endif

// A peer that sends its frame a byte at a time cannot keep a reader past the limit.
TEST_F(InstanceLockTest, ATricklingPeerIsCutOffAtTheReadLimit) {
  auto claim = try_claim_instance(root_);
  ASSERT_TRUE(claim.has_value() && claim->has_value());
  const InstancePaths paths = claim->value().paths();
  std::atomic<bool> stop{false};
  std::atomic<bool> client_done{false};
  std::thread client([&] {
    RawClient raw(paths);
    if (!raw.connected()) return;
    // A header announcing a large frame, then one byte every 300 ms until told to stop.
    raw.send(std::string("VLDR") + std::string("\0\0\1\0", 4));
    for (int i = 0; i < 200 && !stop; ++i) {
      if (!raw.send("x")) break;
      std::this_thread::sleep_for(300ms);
    }
    client_done = true;
  });
  // The reader gives up while the client still trickles (it would go on for a minute).
  auto received = serve_one(claim->value());
  const bool client_still_sending = !client_done;
  stop = true;
  client.join();
  ASSERT_FALSE(received.has_value());
  EXPECT_EQ(received.error(), "truncated hand-over");
  EXPECT_TRUE(client_still_sending);
}

TEST_F(InstanceLockTest, HandOverDeliversArgumentsAndWorkingDirectory) {
  auto claim = try_claim_instance(root_);
  ASSERT_TRUE(claim.has_value() && claim->has_value());
  Result<Handover> received = std::unexpected("none");
  std::thread server([&] { received = serve_one(claim->value()); });
  const Handover sent{{"/opt/veldra/veldra", "veldra://open?x=1", "", "ünï"}, "/home/u"};
  auto ok = hand_over(root_, sent, 2s);
  server.join();
  ASSERT_TRUE(ok.has_value()) << ok.error();
  ASSERT_TRUE(received.has_value()) << received.error();
  EXPECT_EQ(received->argv, sent.argv);
  EXPECT_EQ(received->cwd, sent.cwd);
}

// A frame that announces more than the limit is dropped from its header on.
TEST_F(InstanceLockTest, AnOversizedFrameIsRefusedFromItsHeader) {
  auto claim = try_claim_instance(root_);
  ASSERT_TRUE(claim.has_value() && claim->has_value());
  const InstancePaths paths = claim->value().paths();
  std::thread client([&] {
    RawClient raw(paths);
    if (raw.connected()) raw.send(std::string("VLDR") + std::string("\0\0\x7f\0", 4));
    std::this_thread::sleep_for(200ms);
  });
  auto received = serve_one(claim->value());
  client.join();
  ASSERT_FALSE(received.has_value());
  EXPECT_EQ(received.error(), "malformed hand-over");
}

#ifndef _WIN32
TEST_F(InstanceLockTest, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  auto claim = try_claim_instance(root_);
  ASSERT_TRUE(claim.has_value() && claim->has_value());
  const InstancePaths& paths = claim->value().paths();
  // Open the file permissions so that only the peer check stands in the way.
  fs::permissions(runtime_, fs::perms::all);
  fs::permissions(paths.dir, fs::perms::all);
  fs::permissions(paths.socket, fs::perms::all);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, paths.socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    const std::string frame = encode_handover({{"veldra", "veldra://evil"}, "/"});
    // The server may refuse before the frame is written: a failed write is fine too.
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) ::_exit(0);
    char ack = 0;
    ::_exit(::read(fd, &ack, 1) == 1 ? 6 : 0);
  }
  auto received = serve_one(claim->value());
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the client connected and must get no acknowledgement";
  ASSERT_FALSE(received.has_value());
  EXPECT_EQ(received.error(), "refused a connection from uid 65534");
}

#endif

TEST(HandoverFrames, RoundTripAndMalformedFrames) {
  const Handover cases[] = {
      {{}, ""},
      {{"veldra"}, "/"},
      {{"a", "", "b c", "veldra://x?y=1"}, "/tmp/dir with blanks"},
  };
  for (const auto& h : cases) {
    auto back = decode_handover(encode_handover(h));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->argv, h.argv);
    EXPECT_EQ(back->cwd, h.cwd);
  }
  const std::string good = encode_handover({{"a"}, "/"});
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  std::string no_nul = good.substr(0, good.size() - 1);
  no_nul[4] = static_cast<char>(no_nul.size() - 8);
  std::string huge = good;
  huge[7] = 0x7f;  // length far beyond the limit
  for (const std::string& frame : {std::string(), good.substr(0, 7), bad_magic, no_nul, huge,
                                   good + "x", std::string("VLDR\0\0\0\0", 8)}) {
    EXPECT_FALSE(decode_handover(frame).has_value());
  }
}

}  // namespace
}  // namespace veldra::platform
