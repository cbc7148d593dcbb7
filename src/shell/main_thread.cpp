#include "shell/main_thread.hpp"

#include <glib.h>

namespace quaverlin::shell {

void post_to_main(std::function<void()> work) {
  // Always a source on the default context, never g_main_context_invoke: that
  // runs the work at once in the calling thread whenever the context has no
  // owner yet (before the main loop starts), which both runs window code off
  // the main thread and makes the main loop's own acquire fail.
  auto* heap = new std::function<void()>(std::move(work));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace quaverlin::shell
