// Handing work to the GTK main context from any thread. Every GTK and WebKit
// call of the shell happens there.
#pragma once

#include <functional>

namespace velk::shell {

// Runs `task` on the main context: at once when the caller already runs it,
// otherwise on the next turn of its loop. Never blocks.
void run_on_main(std::function<void()> task);

// Queues `task` for a later turn of the main loop even from the main thread.
void post_to_main(std::function<void()> task);

bool on_main_thread();

}  // namespace velk::shell
