// The instance lock and the hand-over socket, on a private runtime directory of the test.
#include "platform/instance_lock.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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
  static std::expected<Handover, std::string> serve_one(const InstanceLock& lock) {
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
  first->reset();
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_TRUE(try_claim_instance(root_)->has_value());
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

TEST_F(InstanceLockTest, ADirectoryOthersCanEnterIsRefused) {
  const InstancePaths paths = instance_paths(root_);
  fs::create_directories(paths.dir);
  fs::permissions(paths.dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  auto claim = try_claim_instance(root_);
  ASSERT_FALSE(claim.has_value());
  EXPECT_NE(claim.error().find("is not a private directory"), std::string::npos);
}

TEST_F(InstanceLockTest, HandOverDeliversArgumentsAndWorkingDirectory) {
  auto claim = try_claim_instance(root_);
  ASSERT_TRUE(claim.has_value() && claim->has_value());
  std::expected<Handover, std::string> received = std::unexpected("none");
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
