#include "shell/main_thread.h"

#include <glib.h>

namespace veldra::shell {
namespace {

struct Job {
  std::shared_ptr<const std::atomic<bool>> open;  // the handle's "still open" flag
  std::function<void()> work;
};

// Attaches `source` to the default main context with `work` as its callback; the source
// runs once and frees the job whether or not it ran.
void attach(GSource* source, std::shared_ptr<const std::atomic<bool>> open,
            std::function<void()> work) {
  auto job = std::make_unique<Job>(Job{std::move(open), std::move(work)});
  g_source_set_callback(
      source,
      +[](gpointer p) -> gboolean {
        const auto* j = static_cast<Job*>(p);
        if (j->open->load()) j->work();
        return G_SOURCE_REMOVE;
      },
      job.release(), +[](gpointer p) { std::unique_ptr<Job>(static_cast<Job*>(p)); });
  // Attaching is safe from any thread and wakes the main loop.
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace

MainThread::MainThread() : state_(std::make_shared<State>()) {}

std::shared_ptr<const std::atomic<bool>> MainThread::open_flag() const {
  return {state_, &state_->open};
}

void MainThread::post(std::function<void()> work) const {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  attach(source, open_flag(), std::move(work));
}

void MainThread::post_idle(std::function<void()> work) const {
  attach(g_idle_source_new(), open_flag(), std::move(work));
}

void MainThread::post_after(std::chrono::milliseconds delay, std::function<void()> work) const {
  attach(g_timeout_source_new(static_cast<guint>(delay.count())), open_flag(), std::move(work));
}

}  // namespace veldra::shell
