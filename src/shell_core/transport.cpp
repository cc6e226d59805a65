/*
 * Answers one call from page script. `call` sends names with the shell prefix to `operation`,
 * handles the download cancel itself and passes everything else to the command table. `operation`
 * checks the whole name against the allowed list first and then picks a handler by group; several
 * handlers end in a branch without a test, which is correct only because that list has already
 * limited the names. Handlers return JSON or an error text, mostly with the operation's name in
 * front. Stores and page resources persist between calls in the members `stores_` and
 * `resources_`, and later calls reach a loaded store through its rid.
 */
#include "shell_core/transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "platform/hex.h"
#include "platform/paths.h"
#include "sources/active_downloads.h"
#include "platform/result.h"

namespace veldra::shell {
namespace fs = std::filesystem;
namespace {

Json size_json(const Size& s) { return Json{{"width", s.width}, {"height", s.height}}; }
// An unknown position becomes null, so the page can tell it from a real 0,0.
Json position_json(const std::optional<Position>& p) {
  return p ? Json{{"x", p->x}, {"y", p->y}} : Json(nullptr);
}
Json monitor_json(const Monitor& m) {
  return Json{{"name", m.name},
              {"size", size_json(m.size)},
              {"position", position_json(m.position)},
              {"scaleFactor", m.scale_factor}};
}

std::string refused(std::string_view name) {
  return fmt::format("shell: operation `{}` is not allowed", name);
}

// Argument readers for the shell's own operations; errors name the operation and key.
Result<std::string> string_arg(std::string_view op, const Json& args,
                                                   const char* key) {
  // `find` gives the end iterator for an absent key, so a missing key and a value of the wrong
  // type get different errors. An explicit null counts as a wrong type. An empty string passes;
  // callers that can't use one check for it themselves.
  auto it = args.find(key);
  if (it == args.end()) return std::unexpected(fmt::format("{}: missing required key {}", op, key));
  if (!it->is_string()) {
    return std::unexpected(fmt::format("{}: invalid `{}`: expected a string", op, key));
  }
  return it->get<std::string>();
}

Result<uint64_t> rid_arg(std::string_view op, const Json& args) {
  auto it = args.find("rid");
  if (it == args.end()) return std::unexpected(fmt::format("{}: missing required key rid", op));
  // The JSON library marks a number as unsigned or signed depending on how it was made, so a
  // non-negative id may come in either form. A signed 5 passes, -1 is refused before the
  // conversion could wrap it to a huge id, and 3.0 is refused because it is stored as a float.
  if (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<int64_t>() < 0)) {
    return std::unexpected(fmt::format("{}: invalid `rid`: expected a resource id", op));
  }
  return it->get<uint64_t>();
}

}  // namespace

// Compares complete names, case included. `shell:window.hide` is refused although `Window` has a
// `hide`, because the list doesn't name it. A new operation needs both a list entry and a branch
// in its handler: without the branch it would fall into the handler's last case.
bool is_allowed_operation(std::string_view name) {
  return std::find(kAllowedOperations.begin(), kAllowedOperations.end(), name) !=
         kAllowedOperations.end();
}

std::optional<Rgba> parse_color(std::string_view text) {
  // The length check also keeps the loop in bounds: after the '#' there are exactly three or four
  // pairs of digits, so `i + 1` stays inside the text and `c` never passes 3.
  if ((text.size() != 7 && text.size() != 9) || text[0] != '#') return std::nullopt;
  // Alpha starts at 255, so the short form is opaque. For "#ff8000" the loop fills 255, 128 and 0,
  // and the result is 1, about 0.502, 0 and 1.
  double channels[4] = {0, 0, 0, 255};
  for (size_t i = 1, c = 0; i < text.size(); i += 2, ++c) {
    int hi = platform::hex_value(text[i]), lo = platform::hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    channels[c] = hi * 16 + lo;
  }
  return Rgba{channels[0] / 255, channels[1] / 255, channels[2] / 255, channels[3] / 255};
}

// The prefix alone decides here, so a shell name that isn't allowed is also refused on the main
// thread, without waiting for a running command. `cmd_reply` differs only in its thread: `call`
// still hands it to the command table.
bool Transport::runs_on_main_thread(std::string_view name) {
  return name.starts_with(kOperationPrefix) || name == "cmd_reply" || name == kCancelDownload;
}

bool Transport::may_run_in_place(std::string_view name) {
  return name == "host_info";
}

Result<Json> Transport::call(std::string_view name, const Json& args_in, std::string_view source_label) {
  // The page sends a JSON object; anything else counts as no arguments.
  const Json args = args_in.is_object() ? args_in : Json::object();
  if (name.starts_with(kOperationPrefix)) return operation(name, args, source_label);
  if (name == kCancelDownload) return cancel_download(args);
  return table_.call(name, args, ctx_);
}

Result<Json> Transport::cancel_download(const Json& args) {
  std::optional<std::string> url;
  // A missing `url` and a null one both leave the optional empty, which asks for every running
  // download. A value of another type is an error, so a malformed request can't widen into
  // cancelling them all.
  if (auto it = args.find("url"); it != args.end() && !it->is_null()) {
    if (!it->is_string()) {
      return std::unexpected(commands::invalid_args(kCancelDownload, "url",
                                                    "invalid type, expected a string"));
    }
    url = it->get<std::string>();
  }
  return Json(sources::cancel_downloads(url) > 0);
}

Result<Json> Transport::operation(std::string_view op, const Json& args, std::string_view source_label) {
  // This must come before the dispatch below, which tests only the group and relies on the rest of
  // the name being known. It also ensures that the name is long enough for the `substr` calls here
  // and in the handlers.
  if (!is_allowed_operation(op)) return std::unexpected(refused(op));
  const std::string_view rest = op.substr(kOperationPrefix.size());
  if (rest.starts_with("app.")) return app_operation(op);
  if (rest.starts_with("event.")) return event_operation(op, args);
  if (rest.starts_with("window.")) return window_operation(op, args, source_label);
  if (rest.starts_with("store.")) return store_operation(op, args);
  if (rest.starts_with("webview.")) return webview_operation(op, source_label);
  if (rest.starts_with("path.")) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    // The directories are looked up at the first path operation, unless the environment supplied
    // them, and kept for later ones. The working directory is read anew each time, with "/"
    // standing in when it can't be read.
    if (!env_.known_dirs) env_.known_dirs = system_known_dirs(platform::data_root());
    return path_operation(op, args, *env_.known_dirs, ec ? fs::path("/") : cwd);
  }
  if (rest.starts_with("image.")) return resources_.image_operation(op, args, platform::data_root());
  if (rest.starts_with("menu.")) return resources_.menu_operation(op, args);
  if (rest.starts_with("tray.")) return resources_.tray_operation(op, args);
  if (rest.starts_with("resources.")) return resources_.close(op, args);
  // shell:deep_link.get_current
  if (!env_.start_links) return Json(nullptr);
  // A present but empty list gives an empty array, distinct from the null above.
  return Json(*env_.start_links);
}

Result<Json> Transport::app_operation(std::string_view op) {
  if (op == "shell:app.name") return Json(kProductName);
  if (op == "shell:app.version") return Json(VELDRA_VERSION);
  if (op == "shell:app.identifier") return Json(kIdentifier);
  if (op == "shell:app.tray_host_present") {
    // Testing the function first makes an unset one answer false instead of throwing when called.
    return Json(env_.tray_host_present && env_.tray_host_present());
  }
  // The one remaining name in this group is `shell:app.shell_version`.
  return Json(env_.shell_version);
}

Result<Json> Transport::event_operation(std::string_view op, const Json& args) {
  auto event = string_arg(op, args, "event");
  if (!event) return std::unexpected(event.error());
  if (event->empty()) return std::unexpected(fmt::format("{}: the event name is empty", op));
  const Json payload = args.contains("payload") ? args.at("payload") : Json(nullptr);
  std::string target;
  if (op == "shell:event.emit_to") {
    auto t = string_arg(op, args, "target");
    if (!t) return std::unexpected(t.error());
    target = *t;
    // An empty target means every page to `emit`, so accepting one here would turn a targeted
    // event into a broadcast. Plain `shell:event.emit` leaves `target` empty on purpose.
    if (target.empty()) return std::unexpected(fmt::format("{}: the target is empty", op));
  }
  if (env_.emit) env_.emit(target, *event, payload);
  return Json(nullptr);
}

Result<Json> Transport::window_operation(std::string_view op, const Json& args,
                                   std::string_view source_label) {
  // The window is the one the call came from; the arguments can't name another. It is looked up
  // before the action is examined, so even `get_all_windows` fails when there is no such window.
  Window* w = env_.windows ? env_.windows->find_window(source_label) : nullptr;
  if (!w) return std::unexpected(fmt::format("{}: window `{}` not found", op, source_label));
  const std::string_view action = op.substr(std::string_view("shell:window.").size());
  if (action == "is_maximized") return Json(w->is_maximized());
  if (action == "is_minimized") return Json(w->is_minimized());
  if (action == "is_visible") return Json(w->is_visible());
  if (action == "is_focused") return Json(w->is_focused());
  if (action == "inner_size") {
    const Size s = w->inner_size();
    return Json{{"width", s.width}, {"height", s.height}};
  }
  // `outer_position()` returns a plain `Position` with no way to say "unknown", so the optional
  // `inner_position()` is asked first and decides for both.
  if (action == "outer_position") {
    // Where the window system keeps positions from clients, none is known.
    if (!w->inner_position()) return Json(nullptr);
    const Position p = w->outer_position();
    return Json{{"x", p.x}, {"y", p.y}};
  }
  if (action == "is_fullscreen") return Json(w->is_fullscreen());
  if (action == "outer_size") return size_json(w->outer_size());
  if (action == "inner_position") return position_json(w->inner_position());
  if (action == "cursor_position") return position_json(w->cursor_position());
  if (action == "theme") return Json(w->theme());
  if (action == "current_monitor") {
    auto m = w->current_monitor();
    return m ? monitor_json(*m) : Json(nullptr);
  }
  if (action == "available_monitors") {
    Json out = Json::array();
    for (const auto& m : w->available_monitors()) out.push_back(monitor_json(m));
    return out;
  }
  // The program has one window and one webview, both labelled "main".
  if (action == "get_all_windows") return Json::array({std::string(source_label)});
  if (action == "scale_factor") return Json(w->scale_factor());
  if (action == "title") return Json(w->title());
  if (action == "minimize") return commands::answer(w->minimize());
  if (action == "toggle_maximize") return commands::answer(w->toggle_maximize());
  if (action == "close") return commands::answer(w->request_close());
  if (action == "show") return commands::answer(w->show());
  if (action == "start_dragging") return commands::answer(w->start_dragging());
  // set_background_color
  auto text = string_arg(op, args, "color");
  if (!text) return std::unexpected(text.error());
  auto color = parse_color(*text);
  if (!color) {
    return std::unexpected(
        fmt::format("{}: invalid `color`: expected \"#rrggbb\" or \"#rrggbbaa\"", op));
  }
  return commands::answer(w->set_background_color(*color));
}

Result<Json> Transport::webview_operation(std::string_view op, std::string_view source_label) {
  Window* w = env_.windows ? env_.windows->find_window(source_label) : nullptr;
  if (!w) return std::unexpected(fmt::format("{}: webview `{}` not found", op, source_label));
  if (op == "shell:webview.get_all_webviews") {
    // The webview shares its window's label, so both fields carry the same text.
    return Json::array({Json{{"label", source_label}, {"windowLabel", source_label}}});
  }
  if (op == "shell:webview.position") {
    const Position p = w->webview_position();
    return Json{{"x", p.x}, {"y", p.y}};
  }
  // The one remaining name in this group is `shell:webview.size`.
  return size_json(w->webview_size());
}

Result<Json> Transport::store_operation(std::string_view op, const Json& args) {
  const std::string_view action = op.substr(std::string_view("shell:store.").size());
  if (action == "load" || action == "get_loaded") {
    auto path = string_arg(op, args, "path");
    if (!path) return std::unexpected(path.error());
    if (action == "get_loaded") {
      // Asks only for a store that is already loaded; when there is none the answer is null, not
      // an error.
      auto rid = stores_.loaded(platform::data_root(), *path);
      return rid ? Json(*rid) : Json(nullptr);
    }
    bool keep_broken = false;
    if (args.is_object() && args.contains("keepBroken")) {
      if (!args.at("keepBroken").is_boolean())
        return std::unexpected(fmt::format("{}: invalid `keepBroken`: expected a boolean", op));
      keep_broken = args.at("keepBroken").get<bool>();
    }
    auto rid = stores_.load(platform::data_root(), *path, keep_broken);
    if (!rid) return std::unexpected(rid.error());
    // The nested braces build an object, such as {"rid": 3}, to which `brokenCopy` is added only
    // if the store reports such a copy. The page can therefore test for the key's presence.
    Json answer{{"rid", *rid}};
    const KvStore* store = stores_.find(*rid);
    if (store && store->broken_copy()) answer["brokenCopy"] = platform::display(*store->broken_copy());
    return answer;
  }
  // From here on each action works on a store that is already loaded, named by the rid that `load`
  // or `get_loaded` answered.
  auto rid = rid_arg(op, args);
  if (!rid) return std::unexpected(rid.error());
  KvStore* store = stores_.find(*rid);
  if (!store) return std::unexpected(fmt::format("{}: no store with rid {}", op, *rid));

  if (action == "get" || action == "set" || action == "has" || action == "delete") {
    auto key = string_arg(op, args, "key");
    if (!key) return std::unexpected(key.error());
    // A key that isn't there reads as null, the same answer as for a stored null.
    if (action == "get") return store->get(*key).value_or(Json(nullptr));
    if (action == "has") return Json(store->has(*key));
    if (action == "delete") return Json(store->erase(*key));
    // Only a missing `value` is refused; an explicit null is passed on to the store like any other
    // value.
    if (!args.contains("value")) {
      return std::unexpected(fmt::format("{}: missing required key value", op));
    }
    store->set(*key, args.at("value"));
    return Json(nullptr);
  }
  // This is a reference into the store, not a copy, so it must be read before anything changes the
  // store.
  const Json& data = store->entries();
  if (action == "keys" || action == "values" || action == "entries") {
    Json out = Json::array();
    // One loop serves three shapes. For a store holding a = 1 and b = 2, `keys` gives ["a","b"],
    // `values` gives [1,2] and `entries` gives [["a",1],["b",2]], all in the same order.
    for (const auto& [k, v] : data.items()) {
      if (action == "keys")
        out.push_back(k);
      else if (action == "values")
        out.push_back(v);
      else
        out.push_back(Json::array({k, v}));
    }
    return out;
  }
  if (action == "length") return Json(data.size());
  // Both names do the same: the store holds no default values here that `reset` could bring back.
  if (action == "clear" || action == "reset") {
    store->clear();
    return Json(nullptr);
  }
  if (action == "reload") {
    if (auto ok = store->reload(); !ok) return std::unexpected(ok.error());
    return Json(nullptr);
  }
  // save
  if (auto ok = store->save(); !ok) return std::unexpected(ok.error());
  return Json(nullptr);
}

}  // namespace veldra::shell
