/*
 * Moves closures onto GLib's default main context and checks which thread owns it. A queued
 * closure lives on the heap until GLib has run it once and called free_task.
 */
#include "shell/base/main_thread.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace velk::shell {

namespace {

gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

void require_main_thread(std::source_location where) {
  if (on_main_thread()) return;
  // Straight to standard error: no log filter may hide why the process ended.
  std::fprintf(stderr, "%s (%s:%u) must run on the GTK main thread; stopping.\n",
               where.function_name(), where.file_name(), static_cast<unsigned>(where.line()));
  std::fflush(stderr);
  std::abort();
}

void run_on_main(std::function<void()> task) {
  if (on_main_thread()) {
    // Runs inline, so it can overtake tasks that were posted earlier and are still queued.
    task();
    return;
  }
  post_to_main(std::move(task));
}

void post_to_main(std::function<void()> task) {
  auto* data = new std::function<void()>(std::move(task));
  // Default priority instead of the usual lower idle one, so queued tasks aren't held back by
  // other default-priority sources.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, data, free_task);
}

}  // namespace velk::shell
