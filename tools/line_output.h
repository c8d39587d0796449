// The JSON-lines output the headless drivers share: one line per answer or
// event, written whole under a lock so that concurrent commands never
// interleave, and flushed at once for the reader on the other end.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "core/ipc.h"
#include "core/json.h"

namespace velk::driver {

class Output {
 public:
  void line(const Json& v) {
    std::string text = json::dump(v);
    text += '\n';
    write(text);
  }
  // One line already serialised, its line feed included.
  void write(std::string_view text) {
    std::lock_guard lock(mu_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

// Every event as a line {"event": <name>, "payload": <payload>}.
class PrintingEmitter : public EventEmitter {
 public:
  explicit PrintingEmitter(Output& out) : out_(out) {}
  // Written as the object {"event", "payload"} would be, without copying
  // the payload into one: an event is emitted for every streamed delta.
  void emit(std::string_view event, const Json& payload) override {
    std::string text = "{\"event\":" + json::quote(event) + ",\"payload\":";
    json::dump_append(text, payload);
    text += "}\n";
    out_.write(text);
  }

 private:
  Output& out_;
};

// Counts answers still owed so that the end of input can wait for them.
class Pending {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace velk::driver
