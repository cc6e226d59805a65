// Routing of page calls: commands through the table, the shell's own operations, and the
// refusal of everything else, with a fake window and a recording event sink.
#include "shell_core/transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "fakes.h"
#include "sources/active_downloads.h"
#include "support/temp_root.h"

namespace veldra::shell {
namespace {

using test_support::FakeFinder;

// One call of the emit callback, held in owning strings because the views it receives need not
// outlive the call, while the tests look at them after the call has returned.
struct Emitted {
  std::string target, event;
  Json payload;
};

// The fixture owns everything a Transport works with: make() hands out a pointer to `windows` and
// a callback that captures `this`, so a Transport must not outlive the fixture. GoogleTest builds
// a new fixture for each test, so the recorded events and levels start empty. A test passes an
// operation name, JSON arguments and the calling window's label to call(), then checks both the
// result and what was recorded here.
class TransportTest : public ::testing::Test {
 protected:
  TransportTest() {
    table.set_handler("host_info",
                      [](const commands::Args&, commands::Context&) -> Result<commands::Json> {
                        return Json{{"name", "Veldra Desktop Shell"}};
                      });
    // Pushing the level makes the handler's run visible: a refused call must leave `levels` as it
    // was.
    table.set_handler("set_log_level",
                      [this](const commands::Args& a, commands::Context&) -> Result<commands::Json> {
                        levels.push_back(a.str("level"));
                        return Json(nullptr);
                      });
  }

  // Leaving `links` out means no start links, which deep_link.get_current reports as null; a
  // vector comes back as a JSON array. A test may call this repeatedly, since the Transports all
  // record into the same fixture.
  Transport make(std::optional<std::vector<std::string>> links = std::nullopt) {
    TransportEnv env;
    env.emit = [this](std::string_view t, std::string_view e, const Json& p) {
      emitted.push_back({std::string(t), std::string(e), p});
    };
    env.windows = &windows;
    env.start_links = std::move(links);
    // Read back through shell:app.shell_version, whereas shell:app.version is checked against the
    // VELDRA_VERSION macro.
    env.shell_version = "2.50.6";
    return Transport(table, ctx, std::move(env));
  }

  veldra::test_support::TempRoot root;
  commands::CommandTable table;
  commands::Context ctx;
  FakeFinder windows;
  std::vector<Emitted> emitted;
  std::vector<std::string> levels;
};

TEST_F(TransportTest, CommandsRouteThroughTheTableWithItsErrors) {
  Transport t = make();
  // A key the command does not know, here `extra`, does not make the call fail.
  EXPECT_EQ(t.call("host_info", Json{{"extra", 1}}, "main").value(),
            (Json{{"name", "Veldra Desktop Shell"}}));
  EXPECT_EQ(t.call("host_infoo", Json::object(), "main").error(), "Command host_infoo not found");
  EXPECT_EQ(t.call("set_log_level", Json::object(), "main").error(),
            "command set_log_level missing required key level");
  // The missing key has to be noticed before the handler records anything, not after a partial
  // run.
  EXPECT_TRUE(levels.empty());
  // Arguments that are not an object count as none.
  EXPECT_EQ(t.call("set_log_level", Json::array({"debug"}), "main").error(),
            "command set_log_level missing required key level");
  EXPECT_TRUE(t.call("set_log_level", Json{{"level", "debug"}}, "main").has_value());
  EXPECT_EQ(levels, std::vector<std::string>{"debug"});
}

TEST_F(TransportTest, OperationsOutsideTheGrantAreRefusedBeforeAnythingRuns) {
  Transport t = make();
  // Besides whole operations that are not granted, the list holds near misses of granted ones: a
  // trailing space, a capital W, a suffix as in `load2`, and the bare prefix. They pass only if
  // names are compared exactly, without trimming, case folding or prefix matching.
  for (const char* name : {"shell:window.hide", "shell:window.set_focus", "shell:window.unminimize",
                           "shell:window.set_size", "shell:window.set_position", "shell:app.exit",
                           "shell:", "shell:window.show ", "shell:Window.show", "shell:store.load2",
                           "shell:fs.read_file", "shell:deep_link.register"}) {
    SCOPED_TRACE(name);
    auto r = t.call(name, Json{{"path", "x"}}, "main");
    ASSERT_FALSE(r.has_value());
    // The name is quoted back unchanged, so the trailing space of `shell:window.show ` appears
    // inside the backquotes.
    EXPECT_EQ(r.error(), std::string("shell: operation `") + name + "` is not allowed");
  }
  // An error alone would not prove that nothing ran, so the fake window and the event sink are
  // checked for side effects as well.
  EXPECT_TRUE(windows.main.calls.empty());
  EXPECT_TRUE(emitted.empty());
}

TEST_F(TransportTest, WindowActionsAndQueriesReachTheCallingWindow) {
  Transport t = make();
  const std::pair<const char*, const char*> actions[] = {
      {"shell:window.minimize", "minimize"},
      {"shell:window.toggle_maximize", "toggle_maximize"},
      {"shell:window.close", "close"},
      {"shell:window.show", "show"},
      {"shell:window.start_dragging", "start_dragging"},
  };
  for (const auto& [op, call] : actions) {
    EXPECT_EQ(t.call(op, Json::object(), "main").value(), Json(nullptr)) << op;
    // The five expected names differ, so an operation that recorded nothing would leave the
    // previous name at the back and fail here.
    EXPECT_EQ(windows.main.calls.back(), call);
  }
  EXPECT_EQ(t.call("shell:window.is_maximized", {}, "main").value(), Json(true));
  EXPECT_EQ(t.call("shell:window.is_minimized", {}, "main").value(), Json(true));
  EXPECT_EQ(t.call("shell:window.is_visible", {}, "main").value(), Json(true));
  EXPECT_EQ(t.call("shell:window.is_focused", {}, "main").value(), Json(false));
  EXPECT_EQ(t.call("shell:window.inner_size", {}, "main").value(),
            (Json{{"width", 1440}, {"height", 900}}));
  EXPECT_EQ(t.call("shell:window.outer_position", {}, "main").value(),
            (Json{{"x", 240}, {"y", 90}}));
  EXPECT_EQ(t.call("shell:window.scale_factor", {}, "main").value(), Json(2.0));
  EXPECT_EQ(t.call("shell:window.title", {}, "main").value(), Json("Veldra"));

  // From here on the fake's minimize fails with this text. It reaches the page as it is, with no
  // operation name in front, unlike the error for an unknown window below.
  windows.main.failures["minimize"] = "no window manager";
  EXPECT_EQ(t.call("shell:window.minimize", {}, "main").error(), "no window manager");
  // The last argument selects the window. An unknown label is an error and does not fall back to
  // `main`.
  EXPECT_EQ(t.call("shell:window.show", {}, "other").error(),
            "shell:window.show: window `other` not found");
}

TEST_F(TransportTest, BackgroundColourIsParsedOrRefused) {
  Transport t = make();
  // Six digits in mixed case are accepted, and a missing alpha pair means opaque. The assertion
  // also guards the dereference of `background` on the next line.
  ASSERT_TRUE(t.call("shell:window.set_background_color", Json{{"color", "#ffFFff"}}, "main"));
  EXPECT_DOUBLE_EQ(windows.main.background->r, 1.0);
  EXPECT_DOUBLE_EQ(windows.main.background->a, 1.0);
  ASSERT_TRUE(t.call("shell:window.set_background_color", Json{{"color", "#16161600"}}, "main"));
  // Each pair of hex digits is divided by 255: 0x16 is 22, so green is about 0.0863. The fourth
  // pair, 00, gives alpha 0.0.
  EXPECT_NEAR(windows.main.background->g, 0x16 / 255.0, 1e-9);
  EXPECT_DOUBLE_EQ(windows.main.background->a, 0.0);
  // In order: no leading hash, five digits, letters that are not hex, and a number where a string
  // is expected.
  for (const Json& bad : {Json("161616"), Json("#16161"), Json("#gg1616"), Json(0x161616)}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FALSE(t.call("shell:window.set_background_color", Json{{"color", bad}}, "main"));
  }
  EXPECT_EQ(t.call("shell:window.set_background_color", Json::object(), "main").error(),
            "shell:window.set_background_color: missing required key color");
}

TEST_F(TransportTest, EventsFromThePageGoToEveryPageOrToATarget) {
  Transport t = make();
  ASSERT_TRUE(t.call("shell:event.emit", Json{{"event", "ping"}, {"payload", {{"n", 1}}}}, "main"));
  ASSERT_TRUE(t.call("shell:event.emit_to", Json{{"target", "main"}, {"event", "pong"}}, "main"));
  // Has to stop the test on a mismatch, because the lines below index into the vector.
  ASSERT_EQ(emitted.size(), 2u);
  // An empty target stands for every page; emit_to fills in the name it was given.
  EXPECT_EQ(emitted[0].target, "");
  EXPECT_EQ(emitted[0].event, "ping");
  EXPECT_EQ(emitted[0].payload, (Json{{"n", 1}}));
  EXPECT_EQ(emitted[1].target, "main");
  // The second event was sent without a payload, which arrives as null and is not refused.
  EXPECT_EQ(emitted[1].payload, Json(nullptr));

  EXPECT_EQ(t.call("shell:event.emit", Json{{"payload", 1}}, "main").error(),
            "shell:event.emit: missing required key event");
  EXPECT_FALSE(t.call("shell:event.emit", Json{{"event", ""}}, "main"));
  EXPECT_FALSE(t.call("shell:event.emit_to", Json{{"event", "x"}}, "main"));
  // Still two: the missing event, the empty event name and the missing target were each refused
  // before the sink was called.
  EXPECT_EQ(emitted.size(), 2u);
}

TEST_F(TransportTest, AppIdentityAndStartLink) {
  EXPECT_EQ(make().call("shell:app.name", {}, "main").value(), Json("Veldra"));
  EXPECT_EQ(make().call("shell:app.version", {}, "main").value(), Json(VELDRA_VERSION));
  EXPECT_EQ(make().call("shell:app.shell_version", {}, "main").value(), Json("2.50.6"));
  EXPECT_EQ(make().call("shell:deep_link.get_current", {}, "main").value(), Json(nullptr));
  EXPECT_EQ(make(std::vector<std::string>{"veldra://open?x=1"})
                .call("shell:deep_link.get_current", {}, "main")
                .value(),
            Json::array({"veldra://open?x=1"}));
}

TEST_F(TransportTest, StoreOperationsKeepAJsonObjectAndSaveItWhole) {
  Transport t = make();
  const std::string path = (root.path() / "storages" / "settings.json").string();
  // The file does not exist yet, and loading it still succeeds with an empty store. The returned
  // `rid` is the handle that the later store operations need.
  const uint64_t rid = t.call("shell:store.load", Json{{"path", path}}, "main").value()["rid"];
  // Loading the same file again (spelt differently) shares the store.
  EXPECT_EQ(
      t.call("shell:store.load",
             Json{{"path", root.path().string() + "/storages/../storages/settings.json"}}, "main")
          .value()["rid"],
      rid);
  // Answers with the bare id, whereas load wraps it in an object under `rid`.
  EXPECT_EQ(t.call("shell:store.get_loaded", Json{{"path", path}}, "main").value(), Json(rid));
  // Adds the store's id to the arguments of each call. `args` is taken by value so that it can be
  // changed here.
  auto op = [&](const char* name, Json args = Json::object()) {
    args["rid"] = rid;
    return t.call(std::string("shell:store.") + name, args, "main");
  };
  // A key that is not there reads as null and is not an error.
  EXPECT_EQ(op("get", {{"key", "theme"}}).value(), Json(nullptr));
  ASSERT_TRUE(op("set", {{"key", "theme"}, {"value", "dark"}}));
  ASSERT_TRUE(op("set", {{"key", "fontBase"}, {"value", 14}}));
  EXPECT_EQ(op("get", {{"key", "theme"}}).value(), Json("dark"));
  EXPECT_EQ(op("has", {{"key", "fontBase"}}).value(), Json(true));
  // Keys keep the order in which they were set; sorted by name, `fontBase` would come first.
  EXPECT_EQ(op("keys").value(), Json::array({"theme", "fontBase"}));
  EXPECT_EQ(op("values").value(), Json::array({"dark", 14}));
  EXPECT_EQ(op("entries").value(), Json::parse(R"([["theme","dark"],["fontBase",14]])"));
  EXPECT_EQ(op("length").value(), Json(2));
  EXPECT_FALSE(std::filesystem::exists(path));  // nothing is written before save
  ASSERT_TRUE(op("save"));
  // The exact bytes matter here: two spaces of indentation, insertion order, and no newline at the
  // end.
  EXPECT_EQ(root.read("storages/settings.json"),
            "{\n  \"theme\": \"dark\",\n  \"fontBase\": 14\n}");

  // The result tells whether the key was there, so the same delete gives true and then false.
  EXPECT_EQ(op("delete", {{"key", "theme"}}).value(), Json(true));
  EXPECT_EQ(op("delete", {{"key", "theme"}}).value(), Json(false));
  // reload drops unsaved changes
  ASSERT_TRUE(op("reload"));
  // The delete was never saved, so reload brings `theme` back from the file written by the save
  // above.
  EXPECT_EQ(op("get", {{"key", "theme"}}).value(), Json("dark"));
  ASSERT_TRUE(op("clear"));
  EXPECT_EQ(op("length").value(), Json(0));
  // An explicit null is a value like any other; leaving `value` out altogether is the error
  // checked further down.
  ASSERT_TRUE(op("set", {{"key", "a"}, {"value", nullptr}}));
  ASSERT_TRUE(op("reset"));
  // Reset empties the store and does not go back to the file, which still holds both keys because
  // the clear was not saved.
  EXPECT_EQ(op("keys").value(), Json::array());

  EXPECT_EQ(op("set", {{"key", "a"}}).error(), "shell:store.set: missing required key value");
  EXPECT_EQ(t.call("shell:store.get", Json{{"key", "a"}}, "main").error(),
            "shell:store.get: missing required key rid");
  EXPECT_EQ(t.call("shell:store.get", Json{{"rid", 99}, {"key", "a"}}, "main").error(),
            "shell:store.get: no store with rid 99");
  // A negative number, a string and a fraction are refused for their form, with a different
  // message from a well-formed id such as 99 that names no store.
  for (const Json& bad : {Json(-1), Json("1"), Json(1.5)}) {
    EXPECT_EQ(t.call("shell:store.get", Json{{"rid", bad}, {"key", "a"}}, "main").error(),
              "shell:store.get: invalid `rid`: expected a resource id");
  }
}

TEST_F(TransportTest, StoresOpenOnlyUnderTheDataRoot) {
  Transport t = make();
  const auto outside = std::filesystem::temp_directory_path() / "veldra-outside-store.json";
  std::filesystem::create_directories(root.path() / "storages");
  // A path through this link looks as if it lies under the root but resolves to the temporary
  // directory, so comparing the text of the path is not enough.
  std::filesystem::create_symlink(std::filesystem::temp_directory_path(),
                                  root.path() / "storages" / "escape");
  // The root directory itself is refused too, as are paths that climb out of it:
  // `storages/../../x.json` goes down one level and up two, ending beside the root.
  for (const std::string& p :
       {outside.string(), std::string("/etc/passwd"), std::string("../settings.json"),
        root.path().string(), root.path().string() + "/storages/../../x.json",
        root.path().string() + "/storages/escape/x.json", std::string("")}) {
    SCOPED_TRACE(p);
    auto r = t.call("shell:store.load", Json{{"path", p}}, "main");
    ASSERT_FALSE(r.has_value());
    // The empty path has a message of its own; the others must name the data root as the reason.
    EXPECT_NE(r.error().find(p.empty() ? "empty" : "outside the data root"), std::string::npos)
        << r.error();
  }
  // The configuration and the pinned keys stay the program's own, however they are named.
  std::filesystem::create_symlink(root.path() / "storages" / "trust.json",
                                  root.path() / "storages" / "keys.json");
  // The reserved files are recognised after the path is resolved: through `.`, through `..`, and
  // through the link `keys.json`, which leads to `trust.json` although this test never creates
  // that file.
  for (const std::string& p :
       {std::string("storages/config.json"), root.path().string() + "/storages/./config.json",
        std::string("logs/../storages/trust.json"), std::string("storages/keys.json")}) {
    SCOPED_TRACE(p);
    auto r = t.call("shell:store.load", Json{{"path", p}}, "main");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("is reserved for the program"), std::string::npos) << r.error();
  }
  // A relative path is taken relative to the data root.
  auto rid = t.call("shell:store.load", Json{{"path", "storages/ui.json"}}, "main");
  // Shows that `storages` is not closed as a whole: an ordinary name beside the reserved ones
  // loads.
  ASSERT_TRUE(rid.has_value()) << rid.error();
  // Asking about a path outside the root gives null, the answer for a store that is not loaded,
  // and no error.
  EXPECT_EQ(t.call("shell:store.get_loaded", Json{{"path", outside.string()}}, "main").value(),
            Json(nullptr));
}

TEST_F(TransportTest, AStoreLinkPlantedAfterLoadingCannotRedirectTheSave) {
  Transport t = make();
  const auto target = root.path() / "storages" / "settings.json";
  const uint64_t rid =
      t.call("shell:store.load", Json{{"path", target.string()}}, "main").value()["rid"];
  const auto outside = std::filesystem::temp_directory_path() / "veldra-planted-target.json";
  // The target lies in the shared temporary directory, so a file left by an earlier run has to go
  // first, or the last check would prove nothing.
  std::filesystem::remove(outside);
  std::filesystem::create_directories(target.parent_path());
  // Planted after the load accepted the path, so the save has to check where the path leads again.
  // The link dangles: writing through it would create `outside`.
  std::filesystem::create_symlink(outside, target);
  auto r = t.call("shell:store.save", Json{{"rid", rid}}, "main");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("outside the data root"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(outside));
}

TEST_F(TransportTest, AMalformedStoreFileIsNotLoadedAndNotOverwritten) {
  Transport t = make();
  root.write("storages/settings.json", "{");
  auto r = t.call("shell:store.load", Json{{"path", "storages/settings.json"}}, "main");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("does not hold a JSON object"), std::string::npos);
  // Valid JSON, but an array at the top level, which a store cannot hold.
  root.write("storages/list.json", "[1]");
  EXPECT_FALSE(t.call("shell:store.load", Json{{"path", "storages/list.json"}}, "main"));
  EXPECT_EQ(root.read("storages/settings.json"), "{");
}

// Resetting a store that does not hold an object: the file is copied aside first, then the
// store starts empty; the file itself is replaced only by the save that follows.
TEST_F(TransportTest, AStoreThatIsNotAnObjectIsKeptAsideWhenReset) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {{"truncated", "{"}, {"array", "[1,2]"}, {"number", "7"}, {"not UTF-8", "\"\xff\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Transport for each case keeps the store loaded in the previous round from being
    // shared, and removing the directory clears the links and copies.
    Transport t = make();
    std::filesystem::remove_all(root.path() / "storages");
    root.write("storages/settings.json", c.text);
    // A name already taken (a link to outside included) is passed over, never written.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    const std::filesystem::path outside = root.path() / "outside.txt";
    // Takes the names for this second and the next, in case the clock moves on before the load. At
    // second 100, `broken-100` and `broken-101` are both occupied.
    for (auto s : {seconds, seconds + 1}) {
      std::filesystem::create_symlink(
          outside, root.path() / "storages" / ("settings.json.broken-" + std::to_string(s)));
    }
    // Without `keepBroken` the load is refused, as for any malformed file.
    EXPECT_FALSE(t.call("shell:store.load", Json{{"path", "storages/settings.json"}}, "main"));
    EXPECT_EQ(t.call("shell:store.load",
                     Json{{"path", "storages/settings.json"}, {"keepBroken", "yes"}}, "main")
                  .error(),
              "shell:store.load: invalid `keepBroken`: expected a boolean");
    auto r = t.call("shell:store.load",
                    Json{{"path", "storages/settings.json"}, {"keepBroken", true}}, "main");
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(r->contains("brokenCopy"));
    const std::filesystem::path copy = r->at("brokenCopy").get<std::string>();
    EXPECT_EQ(copy.parent_path(), root.path() / "storages");
    EXPECT_TRUE(copy.filename().string().starts_with("settings.json.broken-")) << copy;
    // symlink_status does not follow links, so a copy written through a planted link would show up
    // here as a link and fail.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(copy))) << copy;
    // The copy must match byte for byte, including the text that is not valid UTF-8.
    EXPECT_EQ(root.read(copy.lexically_relative(root.path()).string()), c.text);
    EXPECT_FALSE(std::filesystem::exists(outside));
    // Nothing written yet; the empty store saved replaces the file.
    EXPECT_EQ(root.read("storages/settings.json"), c.text);
    const uint64_t rid = (*r)["rid"];
    EXPECT_EQ(t.call("shell:store.length", Json{{"rid", rid}}, "main").value(), Json(0));
    ASSERT_TRUE(t.call("shell:store.save", Json{{"rid", rid}}, "main"));
    EXPECT_EQ(root.read("storages/settings.json"), "{}");
  }
}

TEST_F(TransportTest, AFailedSaveIsReportedAndKeepsThePreviousFile) {
  Transport t = make();
  root.write("storages/settings.json", R"({"closeAction":"exit"})");
  const uint64_t rid =
      t.call("shell:store.load", Json{{"path", "storages/settings.json"}}, "main").value()["rid"];
  ASSERT_TRUE(t.call("shell:store.set",
                     Json{{"rid", rid}, {"key", "closeAction"}, {"value", "tray"}}, "main"));
  // Created after the load and the set, so the save is what meets it. It stays in force until the
  // end of the test and answers ENOSPC for whichever path is written.
  platform::WriteFaultInjection fault([](const std::filesystem::path&) { return ENOSPC; });
  auto r = t.call("shell:store.save", Json{{"rid", rid}}, "main");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("cannot be saved"), std::string::npos);
  // The old compact text is intact; a completed save would have changed the value and the
  // indentation.
  EXPECT_EQ(root.read("storages/settings.json"), R"({"closeAction":"exit"})");
}

}  // namespace
}  // namespace veldra::shell

namespace veldra::shell {
namespace {

// The choice is made from the name alone, through a static function. The `shell:` prefix is
// enough, even for `shell:anything`, which is no known operation. The other names must match in
// full, so `cmd_reply2` waits although `cmd_reply` does not. Having cancel_download on the main
// thread means a cancel does not queue behind commands waiting for the command thread.
TEST_F(TransportTest, WhatRunsOnTheMainThreadAndWhatWaitsForTheCommandThread) {
  struct Case {
    const char* name;
    bool main;
  } cases[] = {
      {"shell:app.name", true},   {"shell:anything", true},   {"cmd_reply", true},
      {"cancel_download", true},  {"host_info", false},       {"cmd_dispatch", false},
      {"search_market", false},   {"install_extension", false}, {"cmd_reply2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Transport::runs_on_main_thread(c.name), c.main);
  }
}

TEST_F(TransportTest, CancelDownloadStopsTheNamedDownloadOrAll) {
  Transport t = make();
  EXPECT_EQ(t.call("cancel_download", Json::object(), "main").value(), Json(false));
  // Constructing these is what makes them known as active: nothing is passed to the Transport, yet
  // the same call that gave false above can now find them.
  sources::ActiveDownload a("http://m/pull?eid=a"), b("http://m/pull?eid=b");
  EXPECT_EQ(t.call("cancel_download", Json{{"url", "http://m/pull?eid=b"}}, "main").value(),
            Json(true));
  EXPECT_FALSE(a.cancelled());
  EXPECT_TRUE(b.cancelled());
  EXPECT_EQ(t.call("cancel_download", Json{{"url", "http://other"}}, "main").value(), Json(false));
  // A `url` of the wrong type is an error and must not be read as no url, which would cancel
  // everything; `a` is still running afterwards.
  EXPECT_EQ(t.call("cancel_download", Json{{"url", 5}}, "main").error(),
            "invalid args `url` for command `cancel_download`: invalid type, expected a string");
  EXPECT_FALSE(a.cancelled());
  // A null url names no download and so stops all of them, here `a`, which the calls before had
  // left running.
  EXPECT_EQ(t.call("cancel_download", Json{{"url", nullptr}}, "main").value(), Json(true));
  EXPECT_TRUE(a.cancelled());
}

}  // namespace
}  // namespace veldra::shell
