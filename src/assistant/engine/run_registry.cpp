#include "assistant/engine/run_registry.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace velk::assistant::engine::run_registry {
namespace {

struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};

using ActiveRuns = std::unordered_map<std::string, ActiveRunEntry, IdHash, std::equal_to<>>;

struct Table {
  std::mutex mu;
  ActiveRuns runs;
};

// Process-wide, created on first use and never destroyed: a registration
// lives in its run's detached task, which may end after every state is gone
// (during static destruction included), and must still find it. The state
// reaches it only through `run_canceller()`; tests put their own in.
Table& active_runs() {
  static Table* table = new Table();
  return *table;
}

std::atomic<std::uint64_t> next_generation{1};

class RegistryCanceller final : public RunCanceller {
 public:
  bool cancel_run(std::string_view run_id) override {
    return engine::run_registry::cancel_run(run_id);
  }
  bool is_registered(std::string_view run_id) const override {
    return engine::run_registry::is_registered(run_id);
  }
};

}  // namespace

RunRegistration::RunRegistration(RunRegistration&& other) noexcept
    : run_id_(std::move(other.run_id_)),
      token_(other.token_),
      generation_(other.generation_),
      owns_(std::exchange(other.owns_, false)) {}

RunRegistration& RunRegistration::operator=(RunRegistration&& other) noexcept {
  if (this != &other) {
    release();
    run_id_ = std::move(other.run_id_);
    token_ = other.token_;
    generation_ = other.generation_;
    owns_ = std::exchange(other.owns_, false);
  }
  return *this;
}

RunRegistration::~RunRegistration() { release(); }

void RunRegistration::release() {
  if (!owns_) return;
  owns_ = false;
  // The entry's token goes out of scope after the unlock; dropping a token
  // never cancels it.
  std::optional<ActiveRunEntry> removed;
  auto& table = active_runs();
  std::lock_guard lock(table.mu);
  auto it = table.runs.find(run_id_);
  if (it != table.runs.end() && it->second.generation == generation_) {
    removed = std::move(it->second);
    table.runs.erase(it);
  }
}

RunRegistration register_run(std::string_view run_id) {
  rt::CancellationToken token;
  const auto generation = next_generation.fetch_add(1);
  std::optional<ActiveRunEntry> replaced;
  {
    auto& table = active_runs();
    std::lock_guard lock(table.mu);
    auto it = table.runs.find(run_id);
    if (it == table.runs.end()) {
      table.runs.emplace(std::string(run_id), ActiveRunEntry{token, generation});
    } else {
      replaced = std::move(it->second);
      it->second = ActiveRunEntry{token, generation};
    }
  }
  return RunRegistration(std::string(run_id), std::move(token), generation);
}

bool cancel_run(std::string_view run_id) {
  auto& table = active_runs();
  std::lock_guard lock(table.mu);
  auto it = table.runs.find(run_id);
  if (it == table.runs.end()) return false;
  it->second.token.cancel();
  return true;
}

bool is_registered(std::string_view run_id) {
  auto& table = active_runs();
  std::lock_guard lock(table.mu);
  return table.runs.find(run_id) != table.runs.end();
}

std::size_t active_run_count() {
  auto& table = active_runs();
  std::lock_guard lock(table.mu);
  return table.runs.size();
}

std::shared_ptr<RunCanceller> run_canceller() {
  static const auto canceller = std::make_shared<RegistryCanceller>();
  return canceller;
}

}  // namespace velk::assistant::engine::run_registry
