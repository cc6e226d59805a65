// Page calls: which thread answers them, and how the answer gets back to the page.
#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "shell/gtk_shell_impl.h"
#include "shell/page_script.h"
#include "shell/web_context.h"

namespace veldra::shell {
namespace {

// Whether page commands run on the command thread (see on_page_call).
constexpr bool kCommandsOffMainThread = true;
// How long the main thread waits for a command that may answer in the page's reply itself:
// far below a frame, so the window never notices.
constexpr std::chrono::milliseconds kDirectAnswerWait{4};

// A command's answer, handed to the main thread while it still waits for it.
struct Handoff {
  std::mutex mutex;
  std::optional<Result<Json>> answer;
  bool late = false;  // nobody waits: the answer goes through answer_later
};

}  // namespace

void GtkShell::Impl::build_transport() {
  TransportEnv env;
  env.emit = [this](std::string_view target, std::string_view event, const Json& payload) {
    emit_to(target, event, payload);
  };
  env.windows = &owner;
  if (start_link) env.start_links = std::vector<std::string>{*start_link};
  env.shell_version = VELDRA_WEBVIEW_VERSION;
  env.menus = this;
  env.tray_host_present = [this] { return owner.tray_host_present(); };
  static const commands::CommandTable kNoCommands;
  transport = std::make_unique<Transport>(table ? *table : kNoCommands,
                                          cmd_ctx ? *cmd_ctx : empty_ctx, std::move(env));
}

void GtkShell::Impl::on_page_call(JSCValue* value, WebKitScriptMessageReply* reply_arg) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!is_app_uri(uri)) {
    webkit_script_message_reply_return_error_message(
        reply_arg, "shell: calls are accepted only from the app's page");
    return;
  }
  // The shell world sends each call as JSON text; any other value is read as its JSON form.
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  Json msg = Json::parse(text ? text : "", nullptr, false);
  g_free(text);
  if (msg.is_discarded() || !msg.is_object() || !msg.contains("name") || !msg["name"].is_string()) {
    webkit_script_message_reply_return_error_message(reply_arg, "shell: malformed call");
    return;
  }
  Json args = msg.contains("args") ? msg["args"] : Json::object();
  std::string name = msg["name"].get<std::string>();
  // Hold the reply: a command may close the window and with it the view.
  auto reply = GRef<WebKitScriptMessageReply>::share(reply_arg);
  auto jctx = GRef<JSCContext>::share(jsc_value_get_context(value));
  // cmd_reply, cancel_download and the shell's own operations are answered here at once.
  if (Transport::runs_on_main_thread(name) || !kCommandsOffMainThread) {
    Result<Json> answer = transport->call(name, args, ctx.label);
    deliver(std::move(reply), std::move(jctx), std::move(answer));
    return;
  }
  // Every other call waits its turn on the command thread. When nothing runs or waits
  // there and no earlier answer is still on its way, the main thread waits a moment for
  // it: a quick command is answered in the reply itself. Otherwise, or when the command
  // takes longer, the message is answered at once with kPendingAnswer (a late reply to a
  // handler of a named script world reaches that world as null) and the answer follows
  // into the shell world, to the call's id, in the order the commands ended.
  const int64_t id =
      msg.contains("id") && msg["id"].is_number_integer() ? msg["id"].get<int64_t>() : 0;
  auto handoff = std::make_shared<Handoff>();
  const bool wait_here = late_answers == 0 && !commands.busy();
  // Only this thread posts commands, so the command thread stays idle meanwhile.
  if (wait_here && Transport::may_run_in_place(name)) {
    deliver(std::move(reply), std::move(jctx), transport->call(name, args, ctx.label));
    return;
  }
  handoff->late = !wait_here;
  const bool queued =
      commands.post([this, id, handoff, name = std::move(name), args = std::move(args)] {
        Result<Json> answer = transport->call(name, args, ctx.label);
        {
          std::lock_guard lock(handoff->mutex);
          if (!handoff->late) {
            handoff->answer = std::move(answer);
            return;
          }
        }
        main.post([this, id, answer = std::move(answer)] { answer_later(id, answer); });
      });
  if (!queued) {
    deliver(std::move(reply), std::move(jctx),
            std::unexpected(std::string("shell: the program is quitting")));
    return;
  }
  if (wait_here) {
    // Polled, not slept on: waking a sleeping thread costs a trip through the scheduler,
    // which on a busy machine is most of a quick command's round trip.
    const auto until = std::chrono::steady_clock::now() + kDirectAnswerWait;
    std::unique_lock lock(handoff->mutex);
    while (!handoff->answer && std::chrono::steady_clock::now() < until) {
      lock.unlock();
      // The command may be publishing into a full queue: it gets its room here.
      if (events.producers_waiting()) flush_events();
      std::this_thread::yield();
      lock.lock();
    }
    if (handoff->answer) {
      Result<Json> answer = std::move(*handoff->answer);
      lock.unlock();
      deliver(std::move(reply), std::move(jctx), std::move(answer));
      return;
    }
    handoff->late = true;
  }
  ++late_answers;
  auto pending = GRef<JSCValue>::adopt(jsc_value_new_string(jctx.get(), kPendingAnswer));
  webkit_script_message_reply_return_value(reply.get(), pending.get());
}

// Hands a command's answer to the shell world's script, which settles the page's call.
void GtkShell::Impl::answer_later(int64_t id, const Result<Json>& answer) {
  --late_answers;
  if (!view) return;
  flush_events();
  Json a = {{"id", id}, {"ok", answer.has_value()}};
  a["text"] =
      answer ? answer->dump(-1, ' ', false, Json::error_handler_t::replace) : answer.error();
  const std::string script = "window.__veldraShellAnswer && window.__veldraShellAnswer(" +
                             a.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      kShellWorld, nullptr, nullptr, nullptr, nullptr);
}

// Answers a page call on the main thread; the held reply goes with `reply`.
void GtkShell::Impl::deliver(GRef<WebKitScriptMessageReply> reply, GRef<JSCContext> jctx,
                             Result<Json> answer) {
  flush_events();
  if (answer) {
    const std::string json = answer->dump(-1, ' ', false, Json::error_handler_t::replace);
    // The answer travels as JSON text, which the shell world's script parses: an object
    // answered after the handler returned reaches that world as null, a string intact.
    auto v = GRef<JSCValue>::adopt(jsc_value_new_string(jctx.get(), json.c_str()));
    webkit_script_message_reply_return_value(reply.get(), v.get());
  } else {
    webkit_script_message_reply_return_error_message(reply.get(), answer.error().c_str());
  }
}

}  // namespace veldra::shell
