// Handing work to the GTK main context from any thread. Every GTK and WebKit
// call of the shell happens there.
#pragma once

#include <functional>
#include <source_location>

namespace velk::shell {

// Runs `task` on the main context: at once when the caller already runs it,
// otherwise on the next turn of its loop. Never blocks.
void run_on_main(std::function<void()> task);

// Queues `task` for a later turn of the main loop even from the main thread.
void post_to_main(std::function<void()> task);

// True on the thread that holds the main context (the one running gtk_main,
// or a test iterating it).
bool on_main_thread();

// Ends the process with a message naming the caller when it is not on the
// main thread. Checked in every build, not only in debug ones: a GTK or
// WebKit call from another thread corrupts the toolkit's state and fails
// later, far from its cause, and a plugin or dialog reached from a worker
// is a fault in the caller that no answer could repair.
void require_main_thread(std::source_location where = std::source_location::current());

}  // namespace velk::shell
