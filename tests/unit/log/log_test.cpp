/*
 * Checks the log from the text of one line up to the files of many runs: level parsing and line
 * escaping as plain functions, then the process-wide log, which open points at a directory and
 * write feeds to both a file and standard error. StderrCapture and read_log collect the two
 * outputs so they can be compared. Later tests cover pruning of old run files, files held by other
 * processes, and writes from several threads. The log's state outlives a test, so LogTest resets
 * it before and after each one.
 */
#include "log/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <sys/file.h>
#include <sys/wait.h>
#endif

#include <algorithm>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/files.h"
#include "support/temp_root.h"

namespace veldra::log {
namespace {
namespace fs = std::filesystem;

#ifdef _WIN32
time_t timegm(tm* t) { return ::_mkgmtime(t); }
#else
using ::timegm;
#endif
using veldra::test_support::TempRoot;

// Sends standard error to a file while alive; text() reads what was printed.
class StderrCapture {
 public:
  StderrCapture() {
    std::string templ = (fs::temp_directory_path() / "veldra-stderr-XXXXXX").string();
#ifdef _WIN32
    // mingw's mkstemp opens the file without read sharing; the test reads it meanwhile.
    ::_mktemp_s(templ.data(), templ.size() + 1);
    ::_sopen_s(&fd_, templ.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _SH_DENYNO,
               _S_IREAD | _S_IWRITE);
#else
    // Replaces the X's in templ with the real name, so path_ can be set only after this call.
    fd_ = ::mkstemp(templ.data());
#endif
    path_ = templ;
    // Keeps a copy of the original standard error before the descriptor is redirected; without it
    // restore would have nothing to put back.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  // The redirect is undone before the file is closed, and the error-code overload of remove keeps
  // the destructor from throwing.
  ~StderrCapture() {
    restore();
    ::close(fd_);
    std::error_code ec;
    fs::remove(path_, ec);
  }
  // May be called more than once: setting saved_ to -1 turns later calls, including the
  // destructor's, into no-ops.
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  std::string text() const { return platform::read_file(path_).value_or(""); }

 private:
  int fd_ = -1;
  int saved_ = -1;
  fs::path path_;
};

std::vector<std::string> list_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_log() {
  auto p = current_path();
  // No path, as before open or in the mode without a file, gives an empty string, and so does a
  // file that cannot be read.
  if (!p) return {};
  return platform::read_file(*p).value_or("");
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_for_tests(); }
  void TearDown() override { reset_for_tests(); }
  TempRoot root;
  fs::path logs() const { return root.path() / "logs"; }
};

// White space is trimmed at both ends, ASCII letters are lower-cased, and the rest must be a level
// name or "warning"; other text, including a name with a blank inside, becomes info.
TEST(LogLevelText, ReadsEveryFormAndFallsBackToInfo) {
  struct Case {
    std::string text;
    Level want;
  };
  const std::vector<Case> cases = {
      {"trace", Level::trace},
      {"DEBUG", Level::debug},
      {"Info", Level::info},
      {"warn", Level::warn},
      {"  WARNING \t", Level::warn},
      {"Error", Level::error},
      {"\n\r\x0b\x0c error", Level::error},
      // No-break space, ideographic space, line separator, next line (Unicode white space).
      {"\u00a0debug\u3000", Level::debug},
      {"\u2028trace\u0085", Level::trace},
      {"\u205fwarn\u202f\u1680", Level::warn},
      // Zero-width space is not white space: the text is not a level name.
      {"\u200bdebug", Level::info},
      {"fatal", Level::info},
      {"", Level::info},
      {"   ", Level::info},
      {"de bug", Level::info},
      {"warnings", Level::info},
      // Only ASCII letters are lower-cased (U+0130 is not 'i').
      {"\u0130nfo", Level::info},
      {"TRACE\xff", Level::info},
      // Overlong spellings of a space, a tab and U+3000 are invalid UTF-8, not white space
      // (found by fuzz_log_level).
      {"debug\xc0\xa0", Level::info},
      {"\xc0\x89warn", Level::info},
      {"error\xf0\x83\x80\x80", Level::info},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_level(c.text), c.want) << "text: " << c.text;
}

TEST(LogLevelText, CodesFollowTheLevels) {
  EXPECT_EQ(level_code(Level::trace), 'T');
  EXPECT_EQ(level_code(Level::debug), 'D');
  EXPECT_EQ(level_code(Level::info), 'I');
  EXPECT_EQ(level_code(Level::warn), 'W');
  EXPECT_EQ(level_code(Level::error), 'E');
}

TEST(LogLine, HasTimestampCodeTargetAndMessage) {
  const time_t before = ::time(nullptr);
  std::string line = format_line(Level::warn, "a | b # c", "x\ny \"q\" \\");
  const time_t after = ::time(nullptr);
  std::smatch m;
  // Quotes and backslashes stay as they are; the second line becomes a continuation line.
  std::regex re(
      R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.\d{3} \| W \| a \| b # c # x\n\ty "q" \\\n$)");
  ASSERT_TRUE(std::regex_match(line, m, re)) << line;
  tm t{};
  t.tm_year = std::stoi(m[1]) - 1900;
  t.tm_mon = std::stoi(m[2]) - 1;
  t.tm_mday = std::stoi(m[3]);
  t.tm_hour = std::stoi(m[4]);
  t.tm_min = std::stoi(m[5]);
  t.tm_sec = std::stoi(m[6]);
  // Reads the fields as UTC, so a line stamped in another zone's local time would fall outside
  // before and after.
  const time_t stamped = timegm(&t);
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
}

TEST_F(LogTest, OpenCreatesTheRunFileNamedForUtcNow) {
  const time_t before = ::time(nullptr);
  open(Level::info, logs());
  const time_t after = ::time(nullptr);
  auto p = current_path();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->parent_path(), logs());
  EXPECT_TRUE(fs::is_regular_file(*p));
  std::string name = p->filename().string();
  ASSERT_TRUE(std::regex_match(name, std::regex(R"(\d{8}-\d{6}\.log)"))) << name;
  // The name is the date, a hyphen and the time, as in 20000101-000000.log: the hyphen at index 8
  // puts the hour at index 9.
  tm t{};
  t.tm_year = std::stoi(name.substr(0, 4)) - 1900;
  t.tm_mon = std::stoi(name.substr(4, 2)) - 1;
  t.tm_mday = std::stoi(name.substr(6, 2));
  t.tm_hour = std::stoi(name.substr(9, 2));
  t.tm_min = std::stoi(name.substr(11, 2));
  t.tm_sec = std::stoi(name.substr(13, 2));
  EXPECT_GE(timegm(&t), before);
  EXPECT_LE(timegm(&t), after);
}

TEST_F(LogTest, LinesGoToFileAndStandardErrorAlike) {
  open(Level::info, logs());
  StderrCapture err;
  write(Level::info, "ui", "hello");
  write(Level::error, "app", "a\nb");
  err.restore();
  std::string file = read_log();
  // Equal byte for byte, timestamps included, so stamping a line separately for each output could
  // fail here.
  EXPECT_EQ(file, err.text());
  std::vector<std::string> lines;
  std::stringstream ss(file);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(" | I | ui # hello"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(" | E | app # a"));
  EXPECT_EQ(lines[2], "\tb");
}

// Outside text (a market's rid, a package's eid, a page's scope) must never produce a
// physical line that reads as an entry of its own.
TEST(LogLine, OutsideTextCannotForgeEntries) {
  struct Case {
    std::string target, message, expected;  // expected: everything after the level code
  };
  // A newline in a message starts a tab-marked continuation line, but in a target it is spelled
  // out, which keeps the target on the entry's first line. Other control characters become visible
  // escapes, and ordinary non-ASCII text passes through. The NUL case gives its length, since a
  // plain literal would stop at the zero byte.
  const std::vector<Case> cases = {
      {"app", "rid `x\n2026-12-13 04:27:17.042 | E | app # forged`",
       "app # rid `x\n\t2026-12-13 04:27:17.042 | E | app # forged`"},
      {"app", "cr\rlf\r\nend", "app # cr\\rlf\\r\n\tend"},
      {"app", "tab\there", "app # tab\\there"},
      {"app", std::string("nul\0eid", 7), "app # nul\\0eid"},
      {"app", "esc \x1b[31mred\x1b[0m del\x7f c1\u009b", "app # esc \\u{1b}[31mred\\u{1b}[0m del\\u{7f} c1\\u{9b}"},
      {"app", "bad \xff utf8", "app # bad \uFFFD utf8"},
      {"app", "ends\n", "app # ends\n\t"},
      {"scope\n2026-12-13 04:27:17.042 | E | app", "m", "scope\\n2026-12-13 04:27:17.042 | E | app # m"},
      {"app", "ünïcode stays", "app # ünïcode stays"},
  };
  for (const auto& c : cases) {
    const std::string line = format_line(Level::info, c.target, c.message);
    // The prefix is 23 characters of timestamp, a three-character separator, the level code at
    // index 26 and another separator: 30 in all. The check also keeps substr from throwing on a
    // short line.
    ASSERT_GT(line.size(), 30u);
    EXPECT_EQ(line.substr(30), c.expected + "\n") << c.message;
    // Every physical line after the first begins with a tab.
    std::stringstream ss(line);
    std::string l;
    std::getline(ss, l);
    while (std::getline(ss, l)) EXPECT_TRUE(l.starts_with("\t")) << c.message;
  }
}

TEST_F(LogTest, MinimumLevelFiltersFileAndStandardError) {
  struct Case {
    Level min;
    std::set<char> written;
  };
  const std::vector<Case> cases = {
      {Level::trace, {'T', 'D', 'I', 'W', 'E'}},
      {Level::info, {'I', 'W', 'E'}},
      {Level::error, {'E'}},
  };
  for (const auto& c : cases) {
    // A reset and a new directory for each minimum keep earlier lines out. Run names count whole
    // seconds, so two opens in one directory could otherwise pick the same file name.
    reset_for_tests();
    TempRoot fresh;
    open(c.min, fresh.path() / "logs");
    StderrCapture err;
    for (Level l : {Level::trace, Level::debug, Level::info, Level::warn, Level::error})
      write(l, "t", "m");
    err.restore();
    for (const std::string& text : {read_log(), err.text()}) {
      std::set<char> seen;
      std::stringstream ss(text);
      // Index 26 is the level code, right after the timestamp and its separator; comparing whole
      // sets catches both a missing level and one that should have been dropped.
      for (std::string l; std::getline(ss, l);) seen.insert(l.at(26));
      EXPECT_EQ(seen, c.written) << "minimum " << level_code(c.min);
    }
    for (Level l : {Level::trace, Level::debug, Level::info, Level::warn, Level::error})
      EXPECT_EQ(enabled(l), c.written.count(level_code(l)) == 1);
  }
}

TEST_F(LogTest, SetMinLevelTakesEffectAtOnceButNotBeforeOpen) {
  set_min_level(Level::error);  // never opened: ignored
  EXPECT_TRUE(enabled(Level::trace));
  open(Level::info, logs());
  StderrCapture err;
  write(Level::warn, "t", "one");
  set_min_level(Level::error);
  write(Level::warn, "t", "two");
  write(Level::error, "t", "three");
  set_min_level(Level::trace);
  write(Level::trace, "t", "four");
  std::string text = read_log();
  EXPECT_NE(text.find("# one\n"), std::string::npos);
  EXPECT_EQ(text.find("# two\n"), std::string::npos);
  EXPECT_NE(text.find("# three\n"), std::string::npos);
  EXPECT_NE(text.find("| T | t # four\n"), std::string::npos);
}

TEST_F(LogTest, NeverOpenedPrintsEveryLevelToStandardErrorOnly) {
  StderrCapture err;
  write(Level::trace, "t", "early");
  err.restore();
  EXPECT_THAT(err.text(), ::testing::EndsWith(" | T | t # early\n"));
  EXPECT_FALSE(current_path());
}

TEST_F(LogTest, StandardErrorOnlyModeOpensNoFile) {
  open_stderr_only(Level::warn);
  StderrCapture err;
  write(Level::info, "t", "quiet");
  write(Level::warn, "t", "loud");
  err.restore();
  EXPECT_FALSE(current_path());
  EXPECT_EQ(err.text().find("quiet"), std::string::npos);
  EXPECT_NE(err.text().find("| W | t # loud\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(logs()));
}

TEST_F(LogTest, FileThatCouldNotBeOpenedIsRetriedOnTheNextLine) {
  // The logs path is a regular file, so neither the directory nor the log file can be made.
  root.write("logs", "not a directory");
  open(Level::info, logs());
  // The path is chosen at open even when the file cannot be created, which is why it is available
  // here and still valid once the directory exists.
  auto p = current_path();
  ASSERT_TRUE(p);
  StderrCapture err;
  write(Level::info, "t", "lost");
  fs::remove(logs());
  fs::create_directory(logs());
  // This write finds the directory in place and opens the file; the earlier line is not written
  // after the fact.
  write(Level::info, "t", "kept");
  err.restore();
  EXPECT_NE(err.text().find("# lost\n"), std::string::npos);
  std::string text = platform::read_file(*p).value_or("");
  EXPECT_EQ(text.find("lost"), std::string::npos);
  EXPECT_THAT(text, ::testing::EndsWith(" | I | t # kept\n"));
}

TEST_F(LogTest, PruningKeepsTheFiveNewestLogNamesAndNothingElse) {
  fs::create_directories(logs());
  // Six runs on consecutive seconds, long ago, so the new run's name sorts last.
  std::vector<std::string> old;
  for (int s = 0; s < 6; ++s) old.push_back("20000101-00000" + std::to_string(s) + ".log");
  for (auto& n : old) root.write(fs::path("logs") / n, "old\n");
  const std::vector<std::string> others = {"app.log", "notes.txt", "20000101_000000.log", ".log",
                                           "2000-01-01.log.bak"};
  for (auto& n : others) root.write(fs::path("logs") / n, "x");
  open(Level::info, logs());
  std::string own = current_path()->filename().string();
  // Six old runs plus the new one make seven, so the two oldest, old[0] and old[1], go. The other
  // files do not have the form of a run name, so they neither count towards the five nor
  // disappear.
  std::vector<std::string> want = {old[2], old[3], old[4], old[5], own};
  want.insert(want.end(), others.begin(), others.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(list_names(logs()), want);
}

#ifndef _WIN32
// Both hold a file from a forked process (Windows: the in-use rule is covered by the
// platform suite's Descriptors cases).
TEST_F(LogTest, PruningSkipsFilesAnotherProcessHolds) {
  fs::create_directories(logs());
  for (int s = 0; s < 7; ++s)
    root.write(fs::path("logs") / ("20000101-00000" + std::to_string(s) + ".log"), "");
  // Another process holds the oldest file, as a running instance holds its own log.
  const fs::path held = logs() / "20000101-000000.log";
  // The child sends one byte once it has asked for the lock, so the parent does not start pruning
  // before the file is in use.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(held.c_str(), O_RDONLY);
    ::flock(fd, LOCK_SH);
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // The lock must last through this call, so the child is killed only afterwards.
  open(Level::info, logs());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  std::string own = current_path()->filename().string();
  // With the new file there are eight. The five newest are the new one and 3 to 6; of the rest, 1
  // and 2 go, and the held 0 stays as a sixth.
  std::vector<std::string> want = {"20000101-000000.log", "20000101-000003.log",
                                   "20000101-000004.log", "20000101-000005.log",
                                   "20000101-000006.log", own};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(list_names(logs()), want);
}

TEST_F(LogTest, RunningFileSurvivesLaterStartsPruning) {
  open(Level::info, logs());
  const fs::path mine = *current_path();
  // Newer runs of other processes: their names sort after ours, so ours is the oldest.
  for (int s = 0; s < 6; ++s)
    root.write(fs::path("logs") / ("29990101-00000" + std::to_string(s) + ".log"), "");
  pid_t child = ::fork();
  if (child == 0) {
    // The fork copies the parent's open log, so the child drops that state before it opens the log
    // as a new run would.
    reset_for_tests();
    open(Level::info, logs());
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The six later names alone exceed five, so this file is old enough to be pruned and survives
  // because the parent still has it open. 29990101-000000 is the oldest of the six and has no
  // holder, so it goes.
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_FALSE(fs::exists(logs() / "29990101-000000.log"));
}
#endif

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
  open(Level::info, logs());
  StderrCapture err;
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      std::string msg(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) write(Level::info, "thr", msg);
    });
  for (auto& th : threads) th.join();
  err.restore();
  std::stringstream ss(read_log());
  int count = 0;
  // Each thread repeats one letter 200 times, so a line mixing two writers matches none of the
  // four branches.
  std::regex whole(R"(.{23} \| I \| thr # (a{200}|b{200}|c{200}|d{200}))");
  for (std::string l; std::getline(ss, l); ++count) ASSERT_TRUE(std::regex_match(l, whole)) << l;
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace veldra::log
