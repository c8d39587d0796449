/*
 * Answers a fixed set of commands by name, some within the call and others from worker threads.
 * Each call is recorded first, then matched; slow jobs go to threads that the object keeps until
 * its destructor joins them. The object must therefore outlive the handler it gives out.
 */
#include "shell/support/commands.h"

#include <chrono>
#include <thread>

namespace velk::testing {

// The threads are swapped out under the lock but joined without it, so a long job does not hold up
// others who need the mutex.
TestCommands::~TestCommands() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

shell::CommandHandler TestCommands::handler() {
  return [this](const AppHandle& app, Call call) { return handle(app, std::move(call)); };
}

std::vector<std::string> TestCommands::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

bool TestCommands::handle(const AppHandle& app, Call call) {
  {
    std::lock_guard lock(mutex_);
    // Recorded before the name is matched, so unknown commands show up too.
    seen_.push_back(call.name);
  }
  auto worker = [this](std::function<void()> job) {
    std::lock_guard lock(mutex_);
    workers_.emplace_back(std::move(job));
  };
  if (call.name == "echo") {
    call.reply(call.args);
  } else if (call.name == "fail") {
    call.reply(std::unexpected(std::string("Workspace name cannot be empty.")));
  } else if (call.name == "async_echo") {
    worker([call = std::move(call)] {
      call.reply(Json{{"thread", "worker"}, {"args", call.args}});
    });
  } else if (call.name == "drop_reply") {
    // Answers nothing and lets go of the reply.
  } else if (call.name == "stream") {
    auto channel = call.channels(call.args.value("onEvent", Json()));
    if (!channel) {
      call.reply(std::unexpected(std::string("onEvent is not a channel")));
      return true;
    }
    const int count = call.args.value("count", 0);
    worker([call = std::move(call), channel, count]() mutable {
      for (int i = 0; i < count; ++i) channel->send(Json{{"n", i}});
      call.reply(Json(count));
    });
  } else if (call.name == "emit_burst") {
    const int threads = call.args.value("threads", 1);
    const int each = call.args.value("each", 1);
    // Between two events of a thread: a model's stream, not a flood.
    const int pause_ms = call.args.value("pauseMs", 0);
    auto events = app.events;
    worker([call = std::move(call), threads, each, pause_ms, events] {
      std::vector<std::thread> emitters;
      for (int t = 0; t < threads; ++t) {
        // t is copied because the loop changes it; the rest can be references, since the worker
        // joins these threads before it returns.
        emitters.emplace_back([&, t] {
          for (int i = 0; i < each; ++i) {
            if (pause_ms > 0 && i > 0)
              std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            events->emit("test://burst", Json{{"t", t}, {"i", i}});
          }
        });
      }
      for (auto& e : emitters) e.join();
      // Sent after the joins, so every emit call has returned by then: 3 threads with 5 each
      // answer 15.
      call.reply(Json(threads * each));
    });
  } else {
    return false;
  }
  return true;
}

}  // namespace velk::testing
