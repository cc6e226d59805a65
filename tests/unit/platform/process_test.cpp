#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/paths.h"

namespace veldra::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The child program is built beside this test program.
fs::path child_program() { return program_root() / VELDRA_PROCESS_CHILD_NAME; }

std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The child's output lines (Windows' text mode ends them with CR LF).
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

struct ChildRun {
  std::string output;
  ExitStatus status;
};

// Runs the child with `args` after argv[0], reading its output to the end.
ChildRun run_child(const std::vector<std::string>& args, SpawnOptions options = {}) {
  std::vector<std::string> argv = {child_program().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  options.output = Stdio::pipe;
  auto child = Process::spawn(child_program(), argv, options);
  EXPECT_TRUE(child) << child.error();
  if (!child) return {};
  auto out = child->read_output(std::chrono::steady_clock::now() + 60s, 1 << 20);
  EXPECT_TRUE(out) << out.error();
  auto status = child->wait();
  EXPECT_TRUE(status) << status.error();
  return {out ? out->text : "", status ? *status : ExitStatus{true, -1}};
}

TEST(Process, ArgumentsArriveAsGiven) {
  const std::vector<std::string> args = {
      "plain",
      "",
      "two words",
      "quote\"inside",
      "\"quoted\"",
      "trailing\\",
      "two\\\\\"slashes and a quote",
      "ends in two\\\\",
      "tab\there",
      "-opt=a b",
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac",
  };
  std::vector<std::string> argv = {"echo"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ChildRun run = run_child(argv);
  EXPECT_FALSE(run.status.killed);
  EXPECT_EQ(run.status.code, 0);
  std::vector<std::string> got;
  for (const auto& line : lines_of(run.output)) got.push_back(unhex(line));
  EXPECT_EQ(got, args);
}

TEST(Process, ExitStatus) {
  struct Case {
    std::vector<std::string> args;
    bool killed;
    int64_t code;  // for a killed child: the signal or exception status
  };
#ifdef _WIN32
  const int64_t kCrash = 0xC0000005;  // access violation
#else
  const int64_t kCrash = 11;  // SIGSEGV
#endif
  const std::vector<Case> cases = {
      {{"exit", "0"}, false, 0},
      {{"exit", "3"}, false, 3},
      {{"exit", "255"}, false, 255},
      {{"crash"}, true, kCrash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const ChildRun run = run_child(c.args);
    EXPECT_EQ(run.status.killed, c.killed);
    EXPECT_EQ(run.status.code, c.code);
  }
}

void set_variable(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value);
#else
  ::setenv(name, value, 1);
#endif
}

TEST(Process, EnvironmentIsTheParentsWithTheOptionsSet) {
  set_variable("VELDRA_PROCESS_TEST_KEPT", "kept value");
  set_variable("VELDRA_PROCESS_TEST_SET", "old");
  SpawnOptions options;
  options.environment = {{"VELDRA_PROCESS_TEST_SET", "new = value"},
                         {"VELDRA_PROCESS_TEST_ADDED", "added"}};
  struct Case {
    const char* name;
    const char* seen;
  };
  for (const Case& c : {Case{"VELDRA_PROCESS_TEST_KEPT", "kept value"},
                        Case{"VELDRA_PROCESS_TEST_SET", "new = value"},
                        Case{"VELDRA_PROCESS_TEST_ADDED", "added"}}) {
    const ChildRun run = run_child({"env", c.name}, options);
    const auto lines = lines_of(run.output);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(unhex(lines[0]), c.seen) << c.name;
  }
  // Without options the parent's own environment passes unchanged.
  const auto plain = lines_of(run_child({"env", "VELDRA_PROCESS_TEST_SET"}).output);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(unhex(plain[0]), "old");
}

// A child that says nothing is given up at the deadline and killed; its end is still seen.
TEST(Process, DeadlineThenKill) {
  auto child = Process::spawn(child_program(), {child_program().string(), "sleep"},
                              SpawnOptions{{}, Stdio::null, Stdio::pipe, Stdio::null});
  ASSERT_TRUE(child) << child.error();
  const auto start = std::chrono::steady_clock::now();
  auto out = child->read_output(start + 200ms, 100);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->text, "");
  child->kill();
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error();
#ifndef _WIN32
  EXPECT_TRUE(status->killed);
  EXPECT_EQ(status->code, 9);
#else
  EXPECT_EQ(status->code, 1);  // TerminateProcess's status
#endif
  EXPECT_FALSE(child->wait());  // waited for once only
}

// More output than kept is still read to the end, so the child is never stuck writing.
TEST(Process, OutputPastTheLimitIsDropped) {
  auto child = Process::spawn(child_program(), {child_program().string(), "flood", "300000"},
                              SpawnOptions{{}, Stdio::inherit, Stdio::pipe, Stdio::inherit});
  ASSERT_TRUE(child) << child.error();
  auto out = child->read_output(std::chrono::steady_clock::now() + 60s, 1000);
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->text, std::string(1000, 'x'));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

TEST(Process, ErrorsAreReported) {
  EXPECT_FALSE(Process::spawn(program_root() / "no-such-program", {"no-such-program"}));
  EXPECT_FALSE(Process::spawn(child_program(), {}));
  SpawnOptions piped_error;
  piped_error.error = Stdio::pipe;
  EXPECT_FALSE(Process::spawn(child_program(), {"child"}, piped_error));
  // Output that is not piped cannot be read.
  auto child = Process::spawn(child_program(), {child_program().string(), "exit", "0"},
                              SpawnOptions{{}, Stdio::null, Stdio::null, Stdio::null});
  ASSERT_TRUE(child) << child.error();
  EXPECT_FALSE(child->read_output(std::chrono::steady_clock::now() + 1s, 10));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

// The C runtime's rules: backslashes are literal except before a quote; a quote is escaped
// with a backslash; an argument with a blank or a quote, or an empty one, is quoted.
TEST(Process, WindowsArgumentQuoting) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\\b", "a\\b"},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"end\\", "end\\"},
      {"end \\", "\"end \\\\\""},
      {"tab\t", "\"tab\t\""},
  };
  for (const auto& [argument, quoted] : cases) EXPECT_EQ(quote_windows_argument(argument), quoted);
}

}  // namespace
}  // namespace veldra::platform
