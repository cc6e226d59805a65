// Close behaviour, tray menu, second starts and deep links against a fake window, with
// the log lines they write.
#include "shell_core/handlers.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "support/temp_root.h"
#include "platform/result.h"

namespace veldra::shell {
namespace {

using test_support::FakeFinder;
using test_support::LogCapture;

// Member order matters: `log` is built from `root.path()`, so `root` must come first. Destruction
// runs in reverse, which resets the log before the directory object goes away.
class HandlersTest : public ::testing::Test {
 protected:
  veldra::test_support::TempRoot root;
  LogCapture log{root.path()};
  FakeFinder windows;
  std::vector<std::pair<std::string, std::string>> sent;
  std::optional<std::string> emit_failure;

  // The returned function notes the event before it looks at `emit_failure`, so a failed send
  // still counts in `sent`. It reads the failure at call time, so a test may set it after calling
  // emit(). It holds `this` and must not outlive the fixture.
  PageEmit emit() {
    return [this](std::string_view event,
                  const std::string& payload) -> Result<> {
      sent.emplace_back(std::string(event), payload);
      if (emit_failure) return std::unexpected(*emit_failure);
      return {};
    };
  }
  // Searches everything logged since the test began, so a line from an earlier step matches too.
  // Steps that must stay silent compare the full text before and after instead.
  bool logged(std::string_view line) const { return log.text().find(line) != std::string::npos; }
};

// The fallback is exit in each odd case, but only two kinds warn: a string that is not a known
// action, and text that is not JSON. A wrong type, a missing key or a missing file is silent. The
// value is matched by case, so "Tray" counts as unknown, and it is quoted with escapes in the
// warning so that a line break in it can't split the log line.
TEST_F(HandlersTest, CloseActionIsReadAfreshWithTheWarningsForOddFiles) {
  const auto path = platform::display(root.path() / "storages" / "settings.json");
  struct Case {
    const char* file;  // nullptr: no file
    CloseAction expected;
    std::string warning;  // empty: nothing logged
  };
  const Case cases[] = {
      {nullptr, CloseAction::exit, ""},
      {R"({"closeAction":"tray"})", CloseAction::tray, ""},
      {R"({"closeAction":"exit","theme":"dark"})", CloseAction::exit, ""},
      {R"({"closeAction":"minimize"})", CloseAction::exit,
       R"(close-to-tray: unknown closeAction value "minimize"; defaulting to exit)"},
      {R"({"closeAction":"Tray"})", CloseAction::exit,
       R"(close-to-tray: unknown closeAction value "Tray"; defaulting to exit)"},
      {R"({"closeAction":"say \"hi\"\n"})", CloseAction::exit,
       R"(close-to-tray: unknown closeAction value "say \"hi\"\n"; defaulting to exit)"},
      {"{", CloseAction::exit,
       "close-to-tray: settings.json at " + path + " is malformed; defaulting to exit"},
      {R"({"closeAction":1})", CloseAction::exit, ""},
      {R"(["tray"])", CloseAction::exit, ""},
      {"{}", CloseAction::exit, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(no file)");
    // Removing a file that is not there is no error, so the first row works on an empty root.
    // Without this step a row with no file would read the one left by the row before it.
    std::filesystem::remove(root.path() / "storages" / "settings.json");
    if (c.file) root.write("storages/settings.json", c.file);
    const std::string before = log.text();
    EXPECT_EQ(read_close_action(root.path()), c.expected);
    // The log only grows within the test, so cutting off the earlier length leaves what this row
    // added. A quiet row then fails on any new output, not just on a known warning.
    const std::string added = log.text().substr(before.size());
    if (c.warning.empty()) {
      EXPECT_EQ(added, "");
    } else {
      EXPECT_NE(added.find(c.warning), std::string::npos) << added;
    }
  }
}

TEST_F(HandlersTest, CloseWithTrayHidesTheWindowAndCancels) {
  root.write("storages/settings.json", R"({"closeAction":"tray"})");
  windows.main.visible = true;
  // True means the close is cancelled and the window stays alive; false lets it go ahead.
  EXPECT_TRUE(on_close_requested(windows, root.path()));
  EXPECT_FALSE(windows.main.visible);
  EXPECT_TRUE(logged("close-to-tray: window hidden"));

  // A failed hide is only logged. The close stays cancelled, so the program does not end because
  // hiding went wrong.
  windows.main.failures["hide"] = "gone";
  EXPECT_TRUE(on_close_requested(windows, root.path()));
  EXPECT_TRUE(logged("close-to-tray: win.hide failed: gone"));

  // Exit lets the close go ahead; a missing window keeps a tray close cancelled, silently.
  root.write("storages/settings.json", R"({"closeAction":"exit"})");
  EXPECT_FALSE(on_close_requested(windows, root.path()));
  root.write("storages/settings.json", R"({"closeAction":"tray"})");
  windows.has_main = false;
  const std::string before = log.text();
  EXPECT_TRUE(on_close_requested(windows, root.path()));
  EXPECT_EQ(log.text(), before);
}

// Hidden with no tray host, the window could never be brought back: it is minimised, and
// the warning is written once however often it happens.
TEST_F(HandlersTest, CloseWithTrayButNoTrayHostMinimisesAndWarnsOnce) {
  root.write("storages/settings.json", R"({"closeAction":"tray"})");
  windows.main.visible = true;
  // The last argument tells the handler that no tray host is present.
  EXPECT_TRUE(on_close_requested(windows, root.path(), false));
  EXPECT_TRUE(on_close_requested(windows, root.path(), false));
  EXPECT_TRUE(windows.main.visible);
  EXPECT_TRUE(windows.main.minimized);
  // The exact list also proves that hide was not tried first.
  EXPECT_EQ(windows.main.calls, (std::vector<std::string>{"minimize", "minimize"}));
  const std::string text = log.text();
  const std::string warning = "close-to-tray: no tray host to show the icon; minimising instead of hiding";
  ASSERT_NE(text.find(warning), std::string::npos) << text;
  // The first and the last match being at the same place means the warning occurs once, although
  // the close was requested twice.
  EXPECT_EQ(text.find(warning), text.rfind(warning));
  // "exit" is not affected.
  root.write("storages/settings.json", R"({"closeAction":"exit"})");
  EXPECT_FALSE(on_close_requested(windows, root.path(), false));
}

// The order is show, unminimize, set_focus. Each step logs its own failure and the next one runs
// regardless, so a window that can't be shown is still asked to take focus.
TEST_F(HandlersTest, TrayShowRunsEveryStepEvenAfterFailures) {
  windows.main.failures = {{"show", "e1"}, {"unminimize", "e2"}};
  on_tray_menu(kTrayShowId, windows, [] { FAIL() << "no quit"; });
  EXPECT_EQ(windows.main.calls, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  EXPECT_TRUE(logged("tray: win.show failed: e1"));
  EXPECT_TRUE(logged("tray: win.unminimize failed: e2"));

  windows.has_main = false;
  show_main_window(windows);
  EXPECT_TRUE(logged("tray: webview window `main` not found, can't show"));
}

// The quit callback is counted, so the second half can show that an unknown id neither quits nor
// touches the window: the count stays at 1 and no window call is recorded.
TEST_F(HandlersTest, TrayQuitLogsAndExitsAndUnknownIdsWarn) {
  int quits = 0;
  on_tray_menu(kTrayQuitId, windows, [&] { ++quits; });
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(logged("tray: user requested quit"));
  on_tray_menu("quarn.tray.other", windows, [&] { ++quits; });
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(logged("tray: unknown menu id `quarn.tray.other`"));
  EXPECT_TRUE(windows.main.calls.empty());
}

TEST_F(HandlersTest, SecondStartFocusesThenShowsAndSendsEveryArgumentWithScheme) {
  std::vector<std::vector<std::string>> announced;
  windows.main.minimized = true;
  on_second_instance({"/opt/veldra/veldra", "--flag", "/home/u/file.opk", "other-scheme://item",
                      "veldra://open?x=1"},
                     windows, emit(), [&](const auto& argv) { announced.push_back(argv); });
  ASSERT_EQ(announced.size(), 1u);
  // The callback gets the full list, program name included, not just the links.
  EXPECT_EQ(announced[0].size(), 5u);
  EXPECT_EQ(windows.main.calls, (std::vector<std::string>{"set_focus", "show"}));
  EXPECT_TRUE(windows.main.minimized);  // no unminimize step here
  EXPECT_TRUE(logged(
      R"(second instance launched, argv=["/opt/veldra/veldra", "--flag", "/home/u/file.opk", "other-scheme://item", "veldra://open?x=1"])"));
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{
                      {"quarn://deep-link", "other-scheme://item"},
                      {"quarn://deep-link", "veldra://open?x=1"}}));
}

TEST_F(HandlersTest, SecondStartWithoutArgumentsOrWindow) {
  // The announce callback may be null, and a lone program name sends nothing.
  on_second_instance({"/opt/veldra/veldra"}, windows, emit(), nullptr);
  EXPECT_TRUE(logged(R"(second instance launched, argv=["/opt/veldra/veldra"])"));
  EXPECT_TRUE(sent.empty());

  // Both things go wrong at once here: the missing window is logged but does not stop the links
  // from being tried, and each failed link gets its own line.
  windows.has_main = false;
  emit_failure = "no page";
  on_second_instance({"x", "a://1", "b://2"}, windows, emit(), nullptr);
  EXPECT_TRUE(logged("single_instance: webview window `main` not found; deep-link will be lost"));
  EXPECT_EQ(sent.size(), 2u);  // the second link is still sent after the first failed
  EXPECT_TRUE(logged(R"(single_instance: emit deep-link "a://1" failed: no page)"));
  EXPECT_TRUE(logged(R"(single_instance: emit deep-link "b://2" failed: no page)"));

  windows.has_main = true;
  // A failed focus must not keep the window from being shown, so both failures have to appear.
  windows.main.failures = {{"set_focus", "f"}, {"show", "s"}};
  on_second_instance({"x"}, windows, emit(), nullptr);
  EXPECT_TRUE(logged("single_instance: win.set_focus failed: f"));
  EXPECT_TRUE(logged("single_instance: win.show failed: s"));
}

// The payload is a JSON array of links. Each is normalised before it is sent and logged: the
// scheme becomes lower case and a blank becomes %20.
TEST_F(HandlersTest, DeepLinkEventsAreNormalisedOrDroppedWhole) {
  on_deep_link_event(R"(["VELDRA://open?x=1","veldra:plain path"])", emit());
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{
                      {"quarn://deep-link", "veldra://open?x=1"},
                      {"quarn://deep-link", "veldra:plain%20path"}}));
  EXPECT_TRUE(logged("deep-link: veldra://open?x=1"));

  sent.clear();
  const std::string before = log.text();
  // Two of these lists begin with a good link. If links were sent while the list was still being
  // checked, that link would turn up in `sent`; the check has to finish first. Nothing is logged
  // for a dropped list either.
  for (const char* bad : {"not json", R"("veldra://x")", R"(["veldra://ok", "no scheme"])",
                          R"(["veldra://ok", 5])", R"(["1abc://x"])"}) {
    on_deep_link_event(bad, emit());
  }
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(log.text(), before);

  emit_failure = "closed";
  on_deep_link_event(R"(["veldra://a","veldra://b"])", emit());
  // The first failure does not end the loop: both links were tried.
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_TRUE(logged("deep_link: emit veldra://a failed: closed"));
}

// A link counts only when it is the one argument after the program name, so a trailing flag makes
// the result empty. The whole scheme is compared, ignoring case: `Veldra` matches and comes back
// in lower case, `veldrax` does not. The two slashes are not required.
TEST(DeepLinkParsing, LinksAreRecognisedOnlyAsTheSingleArgument) {
  const std::pair<std::vector<std::string>, std::optional<std::string>> cases[] = {
      {{"veldra", "veldra://open?x=1"}, "veldra://open?x=1"},
      {{"veldra", "Veldra://open"}, "veldra://open"},
      {{"veldra", "veldra:open"}, "veldra:open"},
      {{"veldra", "veldra://open", "--flag"}, std::nullopt},
      {{"veldra", "other://open"}, std::nullopt},
      {{"veldra", "veldrax://open"}, std::nullopt},
      {{"veldra", "--flag"}, std::nullopt},
      {{"veldra", "/tmp/file"}, std::nullopt},
      {{"veldra"}, std::nullopt},
  };
  for (const auto& [argv, expected] : cases) {
    SCOPED_TRACE(argv.size() > 1 ? argv[1] : "(none)");
    EXPECT_EQ(deep_link_in(argv), expected);
  }
}

// Outer white space is trimmed and the scheme put in lower case, while the host keeps its case.
// Blanks, quotes, angle brackets, backticks and non-ASCII bytes in the path are percent-encoded,
// so é, two bytes in UTF-8, gives %C3%A9. A blank inside the host is refused rather than encoded.
// A scheme must start with a letter and may then hold digits, plus, dot and minus.
TEST(DeepLinkParsing, UrlNormalisation) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"veldra://open?x=1", "veldra://open?x=1"},
      {"  HTTPS://Example.org/a b\n", "https://Example.org/a%20b"},
      {"veldra://x/\"<é>`", "veldra://x/%22%3C%C3%A9%3E%60"},
      {"a+b.c-d:rest", "a+b.c-d:rest"},
      {"no-colon", std::nullopt},
      {":empty-scheme", std::nullopt},
      {"1st://x", std::nullopt},
      {"bad scheme://x", std::nullopt},
      {"veldra://ho st/", std::nullopt},
  };
  for (const auto& [in, expected] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normalize_url(in), expected);
  }
}

TEST(Quoting, ListsAreQuotedWithEscapes) {
  EXPECT_EQ(quoted_list({}), "[]");
  EXPECT_EQ(quoted_list({"a", "b c"}), R"(["a", "b c"])");
  // Arguments are outside input: escapes, and invalid UTF-8 shown as U+FFFD.
  EXPECT_EQ(quoted_list({"a\"b\\c\td\x01", "\xff"}),
            "[\"a\\\"b\\\\c\\td\\u{1}\", \"\xEF\xBF\xBD\"]");
}

}  // namespace
}  // namespace veldra::shell
