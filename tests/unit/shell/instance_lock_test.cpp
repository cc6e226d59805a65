// The instance lock and the hand-over socket, on a private runtime directory of the test.
#include "platform/instance_lock.h"
#include "platform/result.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace veldra::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InstanceLockTest : public ::testing::Test {
 protected:
  InstanceLockTest() {
    std::string t = (fs::temp_directory_path() / "veldra-rt-XXXXXX").string();
    runtime_ = ::mkdtemp(t.data());
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    root_ = runtime_ / "install";
    fs::create_directories(root_);
  }
  ~InstanceLockTest() override {
    if (saved_)
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(runtime_);
  }

  // Accepts one connection on `lock` and reads its hand-over.
  static Result<Handover> serve_one(const InstanceLock& lock) {
    int conn = ::accept(lock.listen_fd(), nullptr, nullptr);
    auto h = read_handover(conn);
    if (h) acknowledge_handover(conn);
    ::close(conn);
    return h;
  }

  fs::path runtime_;
  fs::path root_;
  std::optional<std::string> saved_;
};

TEST_F(InstanceLockTest, OneHolderPerDataRootUntilReleased) {
  auto first = try_claim_instance(root_);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(fs::is_socket(first->value().paths().socket));
  EXPECT_EQ(fs::status(first->value().paths().dir).permissions() & fs::perms::all,
            fs::perms::owner_all);

  auto second = try_claim_instance(root_);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  // The same directory named differently is the same installation.
  EXPECT_FALSE(try_claim_instance(root_ / "." / "")->has_value());
  // Another installation is independent.
  fs::create_directories(runtime_ / "other");
  EXPECT_TRUE(try_claim_instance(runtime_ / "other")->has_value());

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
}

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

TEST_F(InstanceLockTest, ClaimWithoutServingBindsNoSocketAndRefusesHandOver) {
  auto claim = try_claim_instance(root_, /*serve=*/false);
  ASSERT_TRUE(claim.has_value() && claim->has_value());
  EXPECT_EQ(claim->value().listen_fd(), -1);
  EXPECT_FALSE(fs::exists(claim->value().paths().socket));
  auto sent = hand_over(root_, {{"veldra"}, "/"}, 100ms);
  ASSERT_FALSE(sent.has_value());
  EXPECT_NE(sent.error().find("no running instance answers"), std::string::npos);
}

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

// A peer that sends its frame a byte at a time cannot keep a reader past the limit.
TEST_F(InstanceLockTest, ATricklingPeerIsCutOffAtTheReadLimit) {
  auto claim = try_claim_instance(root_);
  ASSERT_TRUE(claim.has_value() && claim->has_value());
  const std::string socket = claim->value().paths().socket.string();
  std::atomic<bool> stop{false};
  std::atomic<bool> client_done{false};
  std::thread client([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    // A header announcing a large frame, then one byte every 300 ms until told to stop.
    const std::string header = std::string("VLDR") + std::string("\0\0\1\0", 4);
    ::send(fd, header.data(), header.size(), MSG_NOSIGNAL);
    for (int i = 0; i < 200 && !stop; ++i) {
      if (::send(fd, "x", 1, MSG_NOSIGNAL) < 0) break;
      std::this_thread::sleep_for(300ms);
    }
    client_done = true;
    ::close(fd);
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
