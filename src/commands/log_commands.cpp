// Page-script access to the log: write a line, change the minimum level (persisted in the
// shell configuration), read this run's file back.
#include <fmt/format.h>

#include "commands/command_table.h"
#include "commands/module_commands.h"
#include "config/config.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace veldra::log {
namespace {

using commands::Args;
using commands::Context;
using commands::Json;

Result<Json> log_write_command(const Args& args, Context&) {
  write(parse_level(args.str("level")), args.str("scope"), args.str("message"));
  return Json(nullptr);
}

Result<Json> set_log_level_command(const Args& args, Context&) {
  const std::string& text = args.str("level");
  // The new level applies at once, even when persisting it fails below.
  set_min_level(parse_level(text));
  const auto root = platform::data_root();
  auto config = config::load_shell_config(root);
  if (!config) return std::unexpected(config.error());
  // Stored exactly as received: the configuration keeps what the user chose.
  config->log_level = text;
  if (auto saved = config::save_shell_config(root, *config); !saved)
    return std::unexpected(saved.error());
  info(fmt::format("log level set to {}", text));
  return Json(nullptr);
}

Result<Json> read_session_log_command(const Args&, Context&) {
  // The path is copied under the logger's lock; the file is read without it.
  auto path = current_path();
  if (!path) return Json("");
  auto text = platform::read_file(*path);
  if (!text || !platform::is_valid_utf8(*text)) return Json("");
  return Json(std::move(*text));
}

}  // namespace

void install_log_commands(commands::CommandTable& table) {
  table.set_handler("log_write", log_write_command);
  table.set_handler("set_log_level", set_log_level_command);
  table.set_handler("read_session_log", read_session_log_command);
}

}  // namespace veldra::log
