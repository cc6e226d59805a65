// Crash and hang attribution through veldra-cli as a child process: a library that brings
// the program down is named at the next start, counted in storages/crashes.json, disabled
// after its second crash in a row, and the user's configuration and the other extension
// are left as they were.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "example_root.h"

namespace veldra {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::shell_quote;

// A data root with a copy of veldra-cli, the sample extension and the crashing fixture
// (fx.crash 1.2.3), both enabled, and a configuration with settings of the user's own.
class CrashThroughCli : public test_support::ExampleRootTest {
 protected:
  void SetUp() override {
    ExampleRootTest::SetUp();
    install_fixture("fx.crash", "1.2.3", "crash", "fx_crash");
    write_config(user_config());
  }

  static Json user_config(std::vector<std::string> eids = {"example.hello", "fx.crash"}) {
    return Json{{"version", 1},
                {"extensions", eids},
                {"home", "example.hello"},
                {"log_level", "debug"},
                {"my_own_setting", {{"kept", true}}}};
  }

  test_support::ProcessResult run(const std::string& crash, const std::string& args) const {
    // Under AddressSanitizer the tool keeps fatal signals to itself unless told to let the
    // program install its own handler (other builds ignore the variable).
    return test_support::run_shell("FX_CRASH=" + crash +
                                   " ASAN_OPTIONS=\"${ASAN_OPTIONS:-} allow_user_segv_handler=1\" " +
                                   cli() + " -v " + args + " 2>&1");
  }

  Json crashes_file() const {
    return Json::parse(test_support::slurp(root_.path() / "storages" / "crashes.json"));
  }
};

std::string invoke_args(const std::string& command, const Json& args) {
  return "invoke " + command + " " + shell_quote(args.dump());
}

const std::string kInvokeCrash =
    invoke_args("capability_invoke", {{"capId", "fx.crash"}, {"cmd", "x"}, {"args", nullptr}});
const std::string kGreet =
    invoke_args("capability_invoke", {{"capId", "example.hello"}, {"cmd", "greet"}, {"args", nullptr}});

TEST_F(CrashThroughCli, EachStepIsNamedCountedAndDisabledAfterTheSecondCrash) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer takes segmentation faults for itself (and exits 1), so the program's
  // own crash handling is checked by the plain build only.
  GTEST_SKIP() << "fatal signals belong to AddressSanitizer in this build";
#endif
  struct Case {
    std::string crash;    // where the fixture faults
    std::string command;  // what makes it run there
    std::string step, phrase;
    int signal;
  } cases[] = {
      {"ctor", kInvokeCrash, "load", "loading its native library", SIGSEGV},
      {"boot", kInvokeCrash, "boot", "booting its native library", SIGSEGV},
      {"invoke", kInvokeCrash, "invoke", "handling a capability call", SIGSEGV},
      {"abort", kInvokeCrash, "invoke", "handling a capability call", SIGABRT},
      {"bus", invoke_args("bus_publish", {{"subject", "fx.crash.topic"}, {"payloadJson", "{}"}}),
       "bus_callback", "handling a bus message", SIGSEGV},
      {"command", invoke_args("cmd_dispatch", {{"name", "fx.crash.cmd"}, {"argsJson", "{}"}}),
       "command_handler", "handling a command", SIGSEGV},
      {"thread", kInvokeCrash, "own_thread", "running a thread of its own", SIGSEGV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.crash);
    // Each case starts from the user's configuration and no crash history.
    write_config(user_config());
    fs::remove(root_.path() / "storages" / "crashes.json");
    fs::remove_all(root_.path() / "crash");

    const auto first = run(c.crash, c.command);
    EXPECT_EQ(first.code, 128 + c.signal) << first.out;

    // The second start names the extension and the step, then crashes again.
    const auto second = run(c.crash, c.command);
    EXPECT_EQ(second.code, 128 + c.signal) << second.out;
    EXPECT_NE(second.out.find("while fx.crash 1.2.3 was " + c.phrase + " (step " + c.step + ")"),
              std::string::npos)
        << second.out;
    EXPECT_NE(second.out.find("veldra-cli: Veldra stopped unexpectedly while fx.crash was " +
                              c.phrase + ".\n"),
              std::string::npos)
        << second.out;
    EXPECT_EQ(config()["extensions"], Json::parse(R"(["example.hello","fx.crash"])"));

    // The third start counts the second crash in a row: disabled before its code runs; the
    // other extension answers in the same run.
    const auto third = run(c.crash, kGreet);
    EXPECT_EQ(third.code, 0) << third.out;
    EXPECT_NE(third.out.find("crashed the program 2 times in a row; it is disabled"),
              std::string::npos)
        << third.out;
    EXPECT_NE(third.out.find("has been disabled."), std::string::npos);
    EXPECT_NE(third.out.find("\"greeting\":\"Hello from example.hello\""), std::string::npos);
    EXPECT_EQ(config(), user_config({"example.hello"}));

    const Json counted = crashes_file();
    ASSERT_EQ(counted["crashes"].size(), 2u) << counted.dump();
    for (const auto& entry : counted["crashes"]) {
      EXPECT_EQ(entry["eid"], "fx.crash");
      EXPECT_EQ(entry["step"], c.step);
      EXPECT_EQ(entry["version"], "1.2.3");
      EXPECT_EQ(entry["signal"], c.signal);
      EXPECT_GT(entry["time"].get<int64_t>(), 1700000000);
    }
    EXPECT_EQ(counted["automatic"], Json::parse(R"([{"eid":"fx.crash","version":"1.2.3"}])"));
    // The other extension's files are untouched.
    EXPECT_TRUE(fs::exists(root_.path() / "extensions" / "example.hello" / "meta.json"));
  }
}

TEST_F(CrashThroughCli, CrashesVerbListsThemAndEnableForgivesTheAutomaticDisable) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer takes segmentation faults for itself (and exits 1), so the program's
  // own crash handling is checked by the plain build only.
  GTEST_SKIP() << "fatal signals belong to AddressSanitizer in this build";
#endif
  EXPECT_EQ(test_support::run_shell(cli() + " crashes").out, "no crashes recorded\n");
  run("invoke", kInvokeCrash);
  run("invoke", kInvokeCrash);
  run("", kGreet);
  ASSERT_EQ(config()["extensions"], Json::parse(R"(["example.hello"])"));

  const auto listed = test_support::run_shell(cli() + " crashes --json");
  ASSERT_EQ(listed.code, 0) << listed.err;
  const Json rows = Json::parse(listed.out);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["eid"], "fx.crash");
  EXPECT_EQ(rows[1]["step"], "invoke");
  const auto text = test_support::run_shell(cli() + " crashes");
  EXPECT_NE(text.out.find("fx.crash 1.2.3"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("signal 11"), std::string::npos) << text.out;

  const auto enabled = test_support::run_shell(cli() + " enable fx.crash");
  ASSERT_EQ(enabled.code, 0) << enabled.err;
  EXPECT_NE(enabled.out.find("`fx.crash` is no longer disabled for its crashes"), std::string::npos)
      << enabled.out;
  EXPECT_EQ(config()["extensions"], Json::parse(R"(["example.hello","fx.crash"])"));
  EXPECT_FALSE(crashes_file().contains("automatic") && !crashes_file()["automatic"].empty());
  EXPECT_TRUE(crashes_file()["streak"].is_null());
  // Forgiven: its next crash is the first of a new streak, it stays enabled.
  run("invoke", kInvokeCrash);
  const auto after = run("", kGreet);
  EXPECT_EQ(after.code, 0);
  EXPECT_EQ(config()["extensions"], Json::parse(R"(["example.hello","fx.crash"])"));
  EXPECT_EQ(crashes_file()["crashes"].size(), 3u);
  // The list survives the counting (history is kept).
  EXPECT_EQ(Json::parse(test_support::run_shell(cli() + " crashes --json").out).size(), 3u);
}

TEST_F(CrashThroughCli, ACleanRunBetweenCrashesEndsTheStreak) {
  run("invoke", kInvokeCrash);
  const auto clean = run("", kInvokeCrash);  // attributes the crash, then runs cleanly
  EXPECT_EQ(clean.code, 0) << clean.out;
  run("invoke", kInvokeCrash);
  const auto next = run("", kGreet);
  EXPECT_EQ(next.code, 0) << next.out;
  EXPECT_NE(next.out.find("while fx.crash 1.2.3 was handling a capability call"), std::string::npos);
  EXPECT_EQ(next.out.find("in a row"), std::string::npos) << next.out;
  EXPECT_EQ(config()["extensions"], Json::parse(R"(["example.hello","fx.crash"])"));
  EXPECT_EQ(crashes_file()["streak"]["count"], 1);
}

TEST_F(CrashThroughCli, ACrashOutsideExtensionCodeBlamesNobody) {
  // A clean run leaves a cleared record; a record marked running with no extension marked
  // is what a crash in the program's own code leaves.
  ASSERT_EQ(run("", kGreet).code, 0);
  const fs::path record = root_.path() / "crash" / "veldra-cli.record";
  ASSERT_TRUE(fs::exists(record));
  {
    std::fstream f(record, std::ios::in | std::ios::out | std::ios::binary);
    const uint32_t crashed = 2, signal = SIGSEGV;
    f.seekp(8);
    f.write(reinterpret_cast<const char*>(&crashed), 4);
    f.write(reinterpret_cast<const char*>(&signal), 4);
  }
  const auto next = run("", kGreet);
  EXPECT_EQ(next.code, 0) << next.out;
  EXPECT_NE(next.out.find("the last run of veldra-cli crashed (SIGSEGV) outside any extension's code"),
            std::string::npos)
      << next.out;
  const Json counted = crashes_file();
  ASSERT_EQ(counted["crashes"].size(), 1u);
  EXPECT_EQ(counted["crashes"][0]["eid"], "");
  EXPECT_TRUE(counted["streak"].is_null());
  EXPECT_EQ(config(), user_config());
}

TEST_F(CrashThroughCli, AMinuteLongInvokeIsLoggedAfterTenSecondsAndBlamedWhenKilled) {
  const fs::path err = root_.path() / "hang.log";
  const auto started = test_support::run_shell("FX_CRASH=hang " + cli() + " -v " + kInvokeCrash +
                                          " >/dev/null 2>" + shell_quote(err.string()) +
                                          " & echo $!");
  const pid_t pid = std::stoi(started.out);
  const std::string waiting = "still waiting for fx.crash invoke after 10 s";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (test_support::slurp(err).find(waiting) == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string log = test_support::slurp(err);
  ::kill(pid, SIGKILL);
  ASSERT_NE(log.find(waiting), std::string::npos) << log;
  EXPECT_EQ(log.find(waiting), log.rfind(waiting)) << "logged once";  // once only

  // Killed without a signal it could catch: still blamed on the call it was stuck in.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto next = run("", kGreet);
  EXPECT_EQ(next.code, 0) << next.out;
  EXPECT_NE(next.out.find("ended without a clean exit (killed, or the machine stopped) while "
                          "fx.crash 1.2.3 was handling a capability call (step invoke)"),
            std::string::npos)
      << next.out;
  EXPECT_EQ(crashes_file()["crashes"][0]["signal"], 0);
}

}  // namespace
}  // namespace veldra
