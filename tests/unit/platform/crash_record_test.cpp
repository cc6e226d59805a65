// The crash record: what a run leaves behind for the next start to read.
#include "platform/crash_record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "support/temp_root.h"

namespace veldra::platform::crash {
namespace {

namespace fs = std::filesystem;

// Every test opens the record in a fresh root and closes it again.
class CrashRecord : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(open(root_.path(), "test")); }
  void TearDown() override { close_clean(); }

  LeftBehind left() const {
    auto read = read_left_behind(root_.path(), "test");
    EXPECT_TRUE(read.has_value()) << read.error();
    EXPECT_TRUE(read->has_value());
    return read->value_or(LeftBehind{});
  }

  test_support::TempRoot root_;
};

TEST_F(CrashRecord, NamesTheInnermostMarkAndRestoresTheOuterOne) {
  const uint16_t a = register_extension("ext.a", "1.0.0");
  const uint16_t b = register_extension("ext.b", "2.0.0");
  ASSERT_NE(a, 0);
  ASSERT_NE(b, a);
  EXPECT_EQ(register_extension("ext.a", "1.0.0"), a);  // one number per extension

  // Running, nothing marked: the run is not over, no extension to blame.
  LeftBehind now = left();
  EXPECT_FALSE(now.crashed);
  EXPECT_EQ(now.eid, "");
  {
    Scope outer(a, Step::invoke);
    EXPECT_EQ(left().eid, "ext.a");
    {
      Scope inner(b, Step::bus_callback);
      now = left();
      EXPECT_EQ(now.eid, "ext.b");
      EXPECT_EQ(now.version, "2.0.0");
      EXPECT_EQ(now.step, Step::bus_callback);
      mark_crashed_for_test(SIGSEGV);
    }
    now = left();
    EXPECT_TRUE(now.crashed);
    EXPECT_EQ(now.signal, SIGSEGV);
    EXPECT_EQ(now.eid, "ext.b");  // the mark at the crash, not the one after
    EXPECT_EQ(left().step, Step::bus_callback);
  }
  Scope nobody(0, Step::invoke);  // no extension: nothing marked
  mark_crashed_for_test(SIGABRT);
  EXPECT_EQ(left().eid, "");
  EXPECT_EQ(left().signal, SIGABRT);
}

TEST_F(CrashRecord, ACleanExitLeavesNothingAndTheNextOpenStartsAfresh) {
  const uint16_t a = register_extension("ext.a", "1");
  Scope scope(a, Step::boot);
  close_clean();
  auto read = read_left_behind(root_.path(), "test");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
  // Opened again: a new run, nothing marked.
  auto again = open(root_.path(), "test");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(left().eid, "");
}

TEST_F(CrashRecord, EveryThreadHasItsOwnMarkAndTheKilledRunBlamesAMarkedOne) {
  const uint16_t a = register_extension("ext.a", "1");
  std::mutex m;
  std::unique_lock hold(m);
  std::thread worker([&] {
    Scope scope(a, Step::command_handler);
    std::lock_guard wait(m);  // stays in "extension code" until released
  });
  // The main thread is outside extension code; the worker is inside.
  LeftBehind seen;
  for (int i = 0; i < 200 && seen.eid.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen = left();
  }
  EXPECT_EQ(seen.eid, "ext.a");
  EXPECT_EQ(seen.step, Step::command_handler);
  // A crash on this thread, which runs no extension code, blames nobody.
  mark_crashed_for_test(SIGSEGV);
  EXPECT_EQ(left().eid, "");
  hold.unlock();
  worker.join();
}

TEST_F(CrashRecord, TheHangWatchReportsAStuckMarkOnce) {
  const uint16_t a = register_extension("ext.slow", "1");
  std::mutex m;
  std::vector<std::string> reports;
  start_hang_watch(std::chrono::milliseconds(100), [&](std::string_view eid, std::string_view step) {
    std::lock_guard lock(m);
    reports.push_back(std::string(eid) + " " + std::string(step));
  });
  {
    Scope quick(a, Step::boot);  // returns at once: never reported
  }
  {
    Scope stuck(a, Step::invoke);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard lock(m);
  EXPECT_EQ(reports, std::vector<std::string>{"ext.slow invoke"});
}

TEST(CrashRecordFile, RefusesWhatIsNotARecordAndCleansTextFromTheFile) {
  test_support::TempRoot root;
  EXPECT_FALSE(read_left_behind(root.path(), "none").value().has_value());  // never ran
  root.write("crash/short.record", "VLDREC1");
  EXPECT_FALSE(read_left_behind(root.path(), "short"));
  root.write("crash/other.record", std::string(70000, 'x'));
  EXPECT_FALSE(read_left_behind(root.path(), "other"));

  // A record whose eid holds a terminal escape: shown harmless.
  ASSERT_TRUE(open(root.path(), "evil"));
  // A name that does not fit is not cut short (it would blame another extension).
  EXPECT_EQ(register_extension(std::string(300, 'e'), "1"), 0);
  EXPECT_EQ(register_extension("fits", std::string(60, '1')), 0);
  const uint16_t e = register_extension("bad\x1b[2Jeid", "1");
  Scope scope(e, Step::load);
  auto read = read_left_behind(root.path(), "evil");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->eid.find('\x1b'), std::string::npos) << (*read)->eid;
  EXPECT_NE((*read)->eid.find("bad"), std::string::npos);
  close_clean();
}

// A real fault or abort, not the test seam: the handler marks the record in the dying
// process and the next start reads who was running. The dying process is a copy of this
// test program (on Windows always a new process), so the data root comes through the
// environment.
// Read at run time, so the compiler cannot see the store is through null and drop it.
int* volatile g_nowhere = nullptr;
__attribute__((noinline)) void fault() {
  *g_nowhere = 1;
}

void die_in_marked_code(const fs::path& root, bool by_abort) {
#ifdef _WIN32
  // No crash dialog or debugger for the copy that is meant to die.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
#endif
  if (!open(root, "dies")) std::_Exit(5);
  Scope scope(register_extension("ext.faulty", "3.1.0"), Step::command_handler);
  if (by_abort) std::abort();
  fault();
}

TEST(CrashRecordDeath, AFaultOrAbortInMarkedCodeIsPutDownToItsExtension) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer takes segmentation faults for itself (and exits 1), so the record's
  // own fault handling is checked by the plain build only.
  GTEST_SKIP() << "fatal signals belong to AddressSanitizer in this build";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kRootVariable = "VELDRA_CRASH_DEATH_ROOT";
  const char* inherited = std::getenv(kRootVariable);
  std::optional<test_support::TempRoot> own;
  fs::path root;
  if (inherited != nullptr) {
    root = inherited;
  } else {
    own.emplace();
    root = own->path();
#ifdef _WIN32
    ::_putenv_s(kRootVariable, root.string().c_str());
#else
    ::setenv(kRootVariable, root.c_str(), 1);
#endif
  }
  const struct {
    bool by_abort;
    int signal;
  } cases[] = {{false, SIGSEGV}, {true, SIGABRT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    EXPECT_DEATH(die_in_marked_code(root, c.by_abort), "");
    auto read = read_left_behind(root, "dies");
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_TRUE(read->has_value());
    const LeftBehind& left = **read;
    EXPECT_TRUE(left.crashed);
    EXPECT_EQ(left.signal, c.signal);
    EXPECT_EQ(left.eid, "ext.faulty");
    EXPECT_EQ(left.version, "3.1.0");
    EXPECT_EQ(left.step, Step::command_handler);
  }
#ifdef _WIN32
  ::_putenv_s(kRootVariable, "");
#else
  ::unsetenv(kRootVariable);
#endif
}

TEST(CrashRecordSteps, KeysAndPhrasesRoundTrip) {
  for (uint8_t i = 1; i <= kLastStep; ++i) {
    const auto step = static_cast<Step>(i);
    EXPECT_EQ(step_from_key(step_key(step)), step) << step_key(step);
    EXPECT_FALSE(step_phrase(step).empty());
  }
  EXPECT_EQ(step_from_key("nonsense"), Step::none);
}

}  // namespace
}  // namespace veldra::platform::crash
