// The page's path, image, menu and tray operations: the path rules, the resources and
// their checks, with a fake menu host standing in for the display.
#include "shell_core/operations.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "shell_core/transport.h"
#include "support/temp_root.h"
#include "platform/result.h"

namespace veldra::shell {
namespace {

namespace fs = std::filesystem;

// Keeps what it was last asked to show. Menus are stored through menu_json, the form the tests
// also get from `shell:menu.items`, so the two can be compared directly.
class FakeMenus : public MenuHost {
 public:
  struct Popup {
    uint64_t rid;
    Json items;
    // Empty when the page gave no position.
    std::optional<std::pair<int, int>> at;
  };
  std::vector<Popup> popups;
  // By tray rid, the latest state and menu. A later show_tray for the same rid replaces the entry,
  // which is how tests see an update.
  std::map<uint64_t, std::pair<TrayState, Json>> trays;
  // Kept apart from `trays`, since an erased entry alone would not show that removal was asked
  // for, or how often.
  std::vector<uint64_t> removed;
  // While set, popup and show_tray return this text and record nothing. Removing a tray has no way
  // to fail.
  std::optional<std::string> fail;

  Result<> popup(uint64_t rid, const std::vector<MenuItem>& items,
                                         std::optional<std::pair<int, int>> at) override {
    if (fail) return std::unexpected(*fail);
    popups.push_back({rid, menu_json(items), at});
    return {};
  }
  // The image is not recorded, so icons can't be checked through this fake.
  Result<> show_tray(uint64_t rid, const TrayState& state,
                                             const std::vector<MenuItem>& menu,
                                             const Image*) override {
    if (fail) return std::unexpected(*fail);
    trays[rid] = {state, menu_json(menu)};
    return {};
  }
  void remove_tray(uint64_t rid) override {
    trays.erase(rid);
    removed.push_back(rid);
  }
};

// The app directories are derived from the data root, the others come from the user's list. The
// empty music entry stands for a directory the system does not report.
KnownDirs dirs() {
  KnownDirs d;
  d.data_root = "/data";
  d.home = "/home/u";
  d.user = {{"desktop", "/home/u/Desktop"}, {"download", "/home/u/Downloads"}, {"music", ""}};
  return d;
}

// Fixes the known directories and the working directory, `/work/cwd`, from which relative
// `resolve` calls start. The paths need not exist on the machine running the tests.
Result<Json> path(std::string_view op, const Json& args) {
  return path_operation(op, args, dirs(), "/work/cwd");
}

// The page's names map onto one data root: appData and appLocalData are the root itself, while
// settings, caches and logs are directories inside it.
TEST(PathOperations, WellKnownDirectories) {
  const std::pair<const char*, const char*> cases[] = {
      {"appData", "/data"},          {"appLocalData", "/data"},   {"appConfig", "/data/storages"},
      {"appCache", "/data/caches"},  {"appLog", "/data/logs"},    {"home", "/home/u"},
      {"desktop", "/home/u/Desktop"}, {"download", "/home/u/Downloads"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(path("shell:path.resolve_directory", Json{{"directory", name}}).value(), expected)
        << name;
  }
  // Three different errors: a valid name with no directory, a name that is not known, and no name
  // at all.
  EXPECT_EQ(path("shell:path.resolve_directory", Json{{"directory", "music"}}).error(),
            "shell:path.resolve_directory: the system reports no music directory");
  // rfind with position 0 checks only the start, so the list of names that follows can change
  // without breaking the test.
  EXPECT_EQ(path("shell:path.resolve_directory", Json{{"directory", "root"}}).error().rfind(
                "shell:path.resolve_directory: invalid `directory`: expected one of appData", 0),
            0u);
  EXPECT_EQ(path("shell:path.resolve_directory", Json::object()).error(),
            "shell:path.resolve_directory: missing required key directory");
}

// The rules work on text alone. For extname only the last dot of the last part counts:
// `archive.tar.gz` gives `.gz`, the dot in `dir.d` is ignored, and a name that merely starts with
// a dot has no extension. dirname and basename ignore a trailing slash, so `/a/b/` has the
// directory `/a`. basename also strips `ext` when the name ends with it.
TEST(PathOperations, LexicalRules) {
  struct Case {
    const char* op;
    Json args;
    Json expected;
  };
  // In the first row `.` and the empty part are dropped and `..` undoes `b`, leaving `/a/c/d`.
  // Leading `..` parts stay in a relative path but vanish at the root. join treats `/b` as one
  // more piece: a/b/../c gives `a/c`. resolve starts again at an absolute piece, so `x`, `/abs`,
  // `z` gives `/abs/z`; with none it starts at the working directory, and /work/cwd/x/../y gives
  // `/work/cwd/y`.
  const Case cases[] = {
      {"normalize", {{"path", "/a/./b/../c//d/"}}, "/a/c/d"},
      {"normalize", {{"path", "../../x/.."}}, "../.."},
      {"normalize", {{"path", "/../.."}}, "/"},
      {"normalize", {{"path", ""}}, "."},
      {"join", {{"paths", {"a", "", "/b", "../c"}}}, "a/c"},
      {"join", {{"paths", Json::array()}}, "."},
      {"resolve", {{"paths", {"x", "../y"}}}, "/work/cwd/y"},
      {"resolve", {{"paths", {"x", "/abs", "z"}}}, "/abs/z"},
      {"dirname", {{"path", "/a/b/"}}, "/a"},
      {"dirname", {{"path", "/a"}}, "/"},
      {"dirname", {{"path", "file"}}, "."},
      {"extname", {{"path", "dir.d/archive.tar.gz"}}, ".gz"},
      {"extname", {{"path", "/a/.bashrc"}}, ""},
      {"extname", {{"path", "dir.d/noext"}}, ""},
      {"basename", {{"path", "/a/b.txt/"}}, "b.txt"},
      {"basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, "b"},
      {"basename", {{"path", "/"}}, ""},
      {"is_absolute", {{"path", "/x"}}, true},
      {"is_absolute", {{"path", "x/y"}}, false},
  };
  for (const auto& c : cases) {
    const std::string op = std::string("shell:path.") + c.op;
    auto r = path(op, c.args);
    // Must be an assert: reading `*r` below is not allowed when the result holds an error.
    ASSERT_TRUE(r) << op << " " << c.args.dump() << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << op << " " << c.args.dump();
  }
  // One element of the wrong type refuses the whole list; it is not skipped or turned into text.
  EXPECT_EQ(path("shell:path.join", Json{{"paths", {"a", 1}}}).error(),
            "shell:path.join: invalid `paths`: expected an array of strings");
  EXPECT_EQ(path("shell:path.basename", Json::object()).error(),
            "shell:path.basename: missing required key path");
}

// A 2x1 PNG: one opaque red pixel, one half-transparent blue one.
const std::vector<int> kPng = {
    137, 80, 78, 71, 13, 10, 26, 10, 0,   0,   0,   13,  73,  72,  68,  82,  0,   0,  0,
    2,   0,  0,  0,  1,  8,  6,  0,  0,   0,   244, 34,  127, 138, 0,   0,   0,   14, 73,
    68,  65, 84, 120, 156, 99, 248, 207, 192, 0, 66, 13, 0, 15,  122, 3,   126, 119, 233,
    127, 151, 0, 0,  0,  0,  73, 69, 78, 68, 174, 66, 96, 130};

// `res` keeps a pointer to `host`, so `host` is declared first and destroyed last.
class ResourcesTest : public ::testing::Test {
 protected:
  veldra::test_support::TempRoot root;
  FakeMenus host;
  Resources res{&host};
};

TEST_F(ResourcesTest, ImagesFromPixelsAndFromEncodedBytes) {
  // One by two pixels at four bytes each needs exactly the eight values given. The reply carries a
  // rid, and later calls name the image by it.
  auto made = res.image_operation("shell:image.new",
                                  Json{{"width", 1}, {"height", 2}, {"rgba", {1, 2, 3, 4, 5, 6, 7, 8}}},
                                  root.path());
  ASSERT_TRUE(made) << made.error();
  const uint64_t rid = (*made)["rid"];
  EXPECT_EQ(res.image_operation("shell:image.size", Json{{"rid", rid}}, root.path()).value(),
            (Json{{"width", 1}, {"height", 2}}));
  EXPECT_EQ(res.image_operation("shell:image.rgba", Json{{"rid", rid}}, root.path()).value(),
            Json({1, 2, 3, 4, 5, 6, 7, 8}));

  auto png = res.image_operation("shell:image.from_bytes", Json{{"bytes", kPng}}, root.path());
  ASSERT_TRUE(png) << png.error();
  const uint64_t png_rid = (*png)["rid"];
  // Each image gets its own rid, even with the first still open.
  EXPECT_NE(png_rid, rid);
  EXPECT_EQ(res.image_operation("shell:image.size", Json{{"rid", png_rid}}, root.path()).value(),
            (Json{{"width", 2}, {"height", 1}}));
  // Four values a pixel, in the order red, green, blue, alpha. Alpha is not multiplied in: the
  // half-transparent pixel keeps its full blue of 255 beside an alpha of 128.
  EXPECT_EQ(res.image_operation("shell:image.rgba", Json{{"rid", png_rid}}, root.path()).value(),
            Json({255, 0, 0, 255, 0, 0, 255, 128}));

  // The same bytes as a file under the data root.
  std::string bytes(kPng.begin(), kPng.end());
  // The path sent below is relative and is looked up under the data root given with the call.
  root.write("icons/dot.png", bytes);
  auto from_file =
      res.image_operation("shell:image.from_path", Json{{"path", "icons/dot.png"}}, root.path());
  ASSERT_TRUE(from_file) << from_file.error();
  EXPECT_EQ(res.image_operation("shell:image.size", Json{{"rid", (*from_file)["rid"]}}, root.path())
                .value(),
            (Json{{"width", 2}, {"height", 1}}));
}

// Sizes and byte values are checked before an image is made: 2x1 needs 2 * 1 * 4 = 8 bytes and
// gets 3, a width of 0 is below the range, and 256 does not fit a byte. A path outside the data
// root is refused by name.
TEST_F(ResourcesTest, BadImagesAreRefused) {
  struct Case {
    const char* op;
    Json args;
    // Only the start is compared. For bytes that are no image, just the operation's prefix is
    // fixed, not the reason after it.
    const char* error_start;
  };
  const Case cases[] = {
      {"shell:image.new", {{"width", 2}, {"height", 1}, {"rgba", {1, 2, 3}}},
       "shell:image.new: `rgba` holds 3 bytes, 2x1 needs 8"},
      {"shell:image.new", {{"width", 0}, {"height", 1}, {"rgba", Json::array()}},
       "shell:image.new: invalid `width`: expected an integer in 1..4096"},
      {"shell:image.new", {{"width", 1}, {"height", 1}, {"rgba", {1, 2, 3, 256}}},
       "shell:image.new: invalid `rgba`: expected an array of bytes"},
      {"shell:image.from_bytes", {{"bytes", {1, 2, 3, 4}}}, "shell:image.from_bytes: "},
      {"shell:image.from_path", {{"path", "/etc/passwd"}},
       "shell:image.from_path: path /etc/passwd is outside the data root"},
      {"shell:image.size", {{"rid", 99}}, "shell:image.size: no image with rid 99"},
  };
  for (const auto& c : cases) {
    auto r = res.image_operation(c.op, c.args, root.path());
    ASSERT_FALSE(r) << c.op << " " << c.args.dump();
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
  }
}

TEST_F(ResourcesTest, MenusAreBuiltChangedAndPoppedUp) {
  // One of each kind: a plain item, a separator, a check item and a submenu. `checked` set to
  // false still makes a check item; leaving it out makes a plain one.
  const Json items = Json::parse(R"([
    {"id": "open", "text": "Open", "accelerator": "Ctrl+O"},
    {"separator": true},
    {"id": "wrap", "text": "Wrap lines", "checked": false},
    {"text": "More", "items": [{"id": "about", "text": "About", "enabled": false}]}
  ])");
  auto made = res.menu_operation("shell:menu.new", Json{{"items", items}});
  ASSERT_TRUE(made) << made.error();
  const uint64_t rid = (*made)["rid"];
  Json read = res.menu_operation("shell:menu.items", Json{{"rid", rid}}).value();
  EXPECT_EQ(read[0]["accelerator"], "Ctrl+O");
  // A separator reads back as that one key, without the fields other items carry.
  EXPECT_EQ(read[1], (Json{{"separator", true}}));
  EXPECT_EQ(read[2]["checked"], false);
  EXPECT_EQ(read[3]["items"][0]["enabled"], false);

  // An item nested in a submenu is found by id; fields not given stay.
  ASSERT_TRUE(res.menu_operation("shell:menu.set_item",
                                 Json{{"rid", rid}, {"id", "about"}, {"enabled", true}}));
  ASSERT_TRUE(res.menu_operation("shell:menu.set_item",
                                 Json{{"rid", rid}, {"id", "wrap"}, {"checked", true}}));
  read = res.menu_operation("shell:menu.items", Json{{"rid", rid}}).value();
  // The full form of an item. Only `enabled` was changed, so id and text are as declared, and
  // fields that were not given read back as null or as an empty string. A null `checked` means no
  // check mark at all, unlike the false of "Wrap lines".
  EXPECT_EQ(read[3]["items"][0], (Json{{"id", "about"}, {"text", "About"}, {"enabled", true},
                                       {"checked", nullptr}, {"accelerator", ""}, {"icon", nullptr}}));
  EXPECT_EQ(read[2]["checked"], true);
  EXPECT_EQ(res.menu_operation("shell:menu.set_item", Json{{"rid", rid}, {"id", "nope"}}).error(),
            "shell:menu.set_item: no item with id `nope`");

  ASSERT_TRUE(res.menu_operation("shell:menu.popup", Json{{"rid", rid}, {"at", {{"x", 10}, {"y", 20}}}}));
  ASSERT_TRUE(res.menu_operation("shell:menu.popup", Json{{"rid", rid}}));
  ASSERT_EQ(host.popups.size(), 2u);
  EXPECT_EQ(host.popups[0].at, (std::pair{10, 20}));
  EXPECT_FALSE(host.popups[1].at);
  // `read` was taken after both changes, so this shows that a popup uses the current menu and not
  // the one first declared.
  EXPECT_EQ(host.popups[1].items, read);
  // A failure of the host reaches the page with the operation's name put in front.
  host.fail = "the window is not shown";
  EXPECT_EQ(res.menu_operation("shell:menu.popup", Json{{"rid", rid}}).error(),
            "shell:menu.popup: the window is not shown");
}

TEST_F(ResourcesTest, MenuDeclarationsAreChecked) {
  // One leaf list wrapped nine times gives ten nested lists, past the limit of 8.
  Json deep = Json::array({{{"text", "leaf"}}});
  for (int i = 0; i < 9; ++i) deep = Json::array({{{"text", "level"}, {"items", deep}}});
  Json many = Json::array();
  // 1001 items, one more than the limit.
  for (int i = 0; i < 1001; ++i) many.push_back({{"text", "x"}});
  const std::pair<Json, const char*> cases[] = {
      {Json{{"items", {{{"id", "a"}}}}}, "shell:menu.new: missing required key text"},
      {Json{{"items", {{{"text", "a"}, {"enabled", "yes"}}}}},
       "shell:menu.new: invalid `enabled`: expected a boolean"},
      {Json{{"items", "a"}}, "shell:menu.new: invalid `items`: expected an array of menu items"},
      {Json{{"items", deep}}, "shell:menu.new: menus nest deeper than 8"},
      {Json{{"items", many}}, "shell:menu.new: more than 1000 menu items"},
  };
  for (const auto& [args, error] : cases) {
    auto r = res.menu_operation("shell:menu.new", args);
    // The text is cut because the nested and the long declarations would flood the output.
    ASSERT_FALSE(r) << args.dump().substr(0, 80);
    EXPECT_EQ(r.error(), error);
  }
}

TEST_F(ResourcesTest, TraysFollowTheirMenuAndAreRemovedWithTheirResource) {
  // The menu comes first because the tray refers to it by rid.
  const uint64_t menu = res.menu_operation("shell:menu.new",
                                           Json{{"items", {{{"id", "a"}, {"text", "A"}}}}})
                            .value()["rid"];
  auto made = res.tray_operation("shell:tray.new",
                                 Json{{"tooltip", "tip"}, {"title", "T"}, {"menu", menu}});
  ASSERT_TRUE(made) << made.error();
  const uint64_t tray = (*made)["rid"];
  ASSERT_TRUE(host.trays.contains(tray));
  EXPECT_EQ(host.trays[tray].first.tooltip, "tip");
  EXPECT_EQ(host.trays[tray].second[0]["text"], "A");

  // A change of the menu reaches the tray showing it.
  ASSERT_TRUE(res.menu_operation("shell:menu.set_item", Json{{"rid", menu}, {"id", "a"}, {"text", "B"}}));
  // The host was given the tray again under the same rid, with the new text, without any tray
  // operation from the page.
  EXPECT_EQ(host.trays[tray].second[0]["text"], "B");
  ASSERT_TRUE(res.tray_operation("shell:tray.set_visible", Json{{"rid", tray}, {"visible", false}}));
  EXPECT_FALSE(host.trays[tray].first.visible);
  ASSERT_TRUE(res.tray_operation("shell:tray.set_title", Json{{"rid", tray}, {"title", "U"}}));
  EXPECT_EQ(host.trays[tray].first.title, "U");
  // A null menu detaches it: the tray stays and is shown with an empty menu.
  ASSERT_TRUE(res.tray_operation("shell:tray.set_menu", Json{{"rid", tray}, {"menu", nullptr}}));
  EXPECT_TRUE(host.trays[tray].second.empty());
  // A rid that names nothing is refused, both when changing a tray and when making one.
  EXPECT_EQ(res.tray_operation("shell:tray.set_icon", Json{{"rid", tray}, {"icon", 77}}).error(),
            "shell:tray.set_icon: no image with rid 77");
  EXPECT_EQ(res.tray_operation("shell:tray.new", Json{{"menu", 55}}).error(),
            "shell:tray.new: no menu with rid 55");

  ASSERT_TRUE(res.close("shell:resources.close", Json{{"rid", tray}}));
  // Comparing the whole list shows that closing removed this tray once, and that none of the
  // earlier updates removed it on the way.
  EXPECT_EQ(host.removed, std::vector<uint64_t>{tray});
  EXPECT_EQ(res.tray_operation("shell:tray.set_title", Json{{"rid", tray}, {"title", "x"}}).error(),
            "shell:tray.set_title: no tray with rid " + std::to_string(tray));
  // Closing works for a menu as for a tray. A second close is an error, not a silent success, as
  // the rid no longer names anything.
  ASSERT_TRUE(res.close("shell:resources.close", Json{{"rid", menu}}));
  EXPECT_EQ(res.close("shell:resources.close", Json{{"rid", menu}}).error(),
            "shell:resources.close: no resource with rid " + std::to_string(menu));
}

// Through the transport: every granted group answers, positions may be unknown.
TEST(TransportGroups, WindowAndWebviewQueries) {
  // Not handed to the transport, yet the `appLog` check below expects a path under it, so it has
  // to be made before the operations run.
  veldra::test_support::TempRoot root;
  commands::CommandTable table;
  commands::Context ctx;
  test_support::FakeFinder windows;
  TransportEnv env;
  // A pointer to the test's own finder, so switching `has_main` off later takes effect in the
  // transport that is already built.
  env.windows = &windows;
  Transport t(table, ctx, std::move(env));
  // The values are the fixed answers of the fake window. An unknown cursor position is a
  // successful null, not an error.
  const std::pair<const char*, Json> cases[] = {
      {"shell:window.outer_size", Json{{"width", 1440}, {"height", 900}}},
      {"shell:window.inner_position", Json{{"x", 240}, {"y", 90}}},
      {"shell:window.cursor_position", nullptr},
      {"shell:window.theme", "dark"},
      {"shell:window.is_fullscreen", false},
      {"shell:window.get_all_windows", Json::array({"main"})},
      {"shell:window.current_monitor",
       Json::parse(R"({"name":"screen-0","size":{"width":1920,"height":1080},)"
                   R"("position":{"x":0,"y":0},"scaleFactor":2.0})")},
      {"shell:webview.get_all_webviews", Json::parse(R"([{"label":"main","windowLabel":"main"}])")},
      {"shell:webview.position", Json{{"x", 0}, {"y", 0}}},
      {"shell:webview.size", Json{{"width", 1440}, {"height", 900}}},
  };
  for (const auto& [op, expected] : cases) {
    auto r = t.call(op, Json::object(), "main");
    ASSERT_TRUE(r) << op << ": " << r.error();
    EXPECT_EQ(*r, expected) << op;
  }
  EXPECT_EQ(t.call("shell:window.available_monitors", Json::object(), "main")->size(), 1u);
  EXPECT_EQ(t.call("shell:path.resolve_directory", Json{{"directory", "appLog"}}, "main").value(),
            (root.path() / "logs").string());
  // No menu was made, so the unknown rid is what gets reported. An answer in these words also
  // shows that the call reached the menu group.
  EXPECT_EQ(t.call("shell:menu.popup", Json{{"rid", 1}}, "main").error(),
            "shell:menu.popup: no menu with rid 1");
  // With the window gone, a webview query becomes an error naming the label instead of returning
  // an old size.
  windows.has_main = false;
  EXPECT_EQ(t.call("shell:webview.size", Json::object(), "main").error(),
            "shell:webview.size: webview `main` not found");
}

}  // namespace
}  // namespace veldra::shell
