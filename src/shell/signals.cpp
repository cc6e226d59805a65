/*
 * Forwards SIGTERM and SIGINT from GLib main-loop sources to one stored callback until
 * destruction.
 */
#include "shell/signals.h"

#include <glib-unix.h>

#include <csignal>

namespace veldra::shell {

TerminationWatch::TerminationWatch(std::function<void()> on_signal)
    : on_signal_(std::move(on_signal)) {
  auto handle = +[](gpointer self) -> gboolean {
    static_cast<TerminationWatch*>(self)->on_signal_();
    // Keeps the source installed, so its id is still valid when the destructor removes it.
    return G_SOURCE_CONTINUE;
  };
  sigterm_ = g_unix_signal_add(SIGTERM, handle, this);
  sigint_ = g_unix_signal_add(SIGINT, handle, this);
}

TerminationWatch::~TerminationWatch() {
  if (sigterm_) g_source_remove(sigterm_);
  if (sigint_) g_source_remove(sigint_);
}

}  // namespace veldra::shell
