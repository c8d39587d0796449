/*
 * Hands out scheduled agents one at a time and keeps when each is next due. An instance can only
 * be created from an existing definition; next_ready then marks a due one running and stores its
 * id in running_instance_id. That id blocks further hand-outs until the run is completed, deferred
 * or its instance removed. Due times arrive as wall-clock milliseconds and are stored as monotonic
 * instants.
 */
#include "agents/scheduler.h"

#include <fmt/format.h>

#include "core/ids.h"

namespace velk::agents {

std::string to_string(const SchedulerState& state) {
  if (const auto* paused = std::get_if<scheduler_state::Paused>(&state))
    return fmt::format("Paused {{ reason: \"{}\" }}", paused->reason);
  if (std::holds_alternative<scheduler_state::Stopped>(state)) return "Stopped";
  // The one alternative left once the other two are ruled out.
  return "Running";
}

AgentDefinition AgentDefinition::create(std::string id, std::string name) {
  return AgentDefinition{std::move(id), std::move(name), {}};
}

// Callable only on an rvalue, whose contents move into the result. The parameter hides the member
// of the same name, hence `this->`.
AgentDefinition AgentDefinition::with_tools(std::vector<std::string> tools) && {
  this->tools = std::move(tools);
  return std::move(*this);
}

AgentInstance AgentInstance::create(std::string agent_id, std::string space_id,
                                    std::string room_id) {
  AgentInstance instance;
  // Built before the moves below empty its parts: agent "a", space "s" and room "r" give "a:s:r".
  instance.id = fmt::format("{}:{}:{}", agent_id, space_id, room_id);
  instance.agent_id = std::move(agent_id);
  instance.space_id = std::move(space_id);
  instance.room_id = std::move(room_id);
  return instance;
}

std::optional<std::string> Scheduler::create_instance(std::string_view agent_id,
                                                      std::string_view space_id,
                                                      std::string_view room_id) {
  auto definition = definitions.find(std::string(agent_id));
  if (definition == definitions.end()) return std::nullopt;
  auto instance =
      AgentInstance::create(definition->second.id, std::string(space_id), std::string(room_id));
  // Copied because the instance is moved into the map while its id is still needed as the key and
  // the answer.
  auto id = instance.id;
  // An instance already there keeps its state (due time, running mark).
  instances.try_emplace(id, std::move(instance));
  return id;
}

std::optional<std::string> Scheduler::next_ready() {
  return next_ready(std::chrono::steady_clock::now());
}

std::optional<std::string> Scheduler::next_ready(MonotonicInstant now) {
  if (!std::holds_alternative<scheduler_state::Running>(state) || running_instance_id)
    return std::nullopt;
  for (auto& [id, instance] : instances) {
    // A run request stands in for `enabled` only; the due time still applies.
    bool eligible = (instance.enabled || instance.run_requested) && !instance.running;
    bool due = !instance.next_run_at || *instance.next_run_at <= now;
    if (!eligible || !due) continue;
    instance.running = true;
    running_instance_id = id;
    return id;
  }
  return std::nullopt;
}

void Scheduler::complete_agent(std::string_view instance_id, std::int64_t next_run_at_unix_ms) {
  if (auto* instance = find_instance(instance_id)) {
    instance->running = false;
    instance->run_requested = false;
  }
  set_instance_next_run_at(instance_id, next_run_at_unix_ms);
  // Outside the lookup, so the slot is freed even when the instance is no longer in the map. A
  // completion for some other id leaves the current run's slot taken.
  if (running_instance_id == instance_id) running_instance_id.reset();
}

void Scheduler::defer_running_instance(std::string_view instance_id) {
  if (auto* instance = find_instance(instance_id)) {
    instance->running = false;
    // With no due time the next call of next_ready may pick it again; the kept run request lets a
    // disabled instance qualify too.
    instance->next_run_at.reset();
  }
  if (running_instance_id == instance_id) running_instance_id.reset();
}

void Scheduler::remove_instance(std::string_view instance_id) {
  instances.erase(std::string(instance_id));
  if (running_instance_id == instance_id) running_instance_id.reset();
}

void Scheduler::remove_instances_for_agent(std::string_view agent_id) {
  // The separator is part of the prefix, so agent "a" leaves agent "ab" alone.
  std::string prefix = fmt::format("{}:", agent_id);
  // Ids are copied first, since remove_instance erases from the map and would invalidate the
  // iterator of a loop still walking it.
  std::vector<std::string> doomed;
  for (const auto& [id, instance] : instances)
    if (id.starts_with(prefix)) doomed.push_back(id);
  for (const auto& id : doomed) remove_instance(id);
}

void Scheduler::set_instance_enabled(std::string_view instance_id, bool enabled) {
  if (auto* instance = find_instance(instance_id)) instance->enabled = enabled;
}

void Scheduler::set_instance_next_run_at(std::string_view instance_id,
                                         std::optional<std::int64_t> next_run_at_unix_ms) {
  set_instance_next_run_at(instance_id, next_run_at_unix_ms, now_ms(),
                           std::chrono::steady_clock::now());
}

void Scheduler::set_instance_next_run_at(std::string_view instance_id,
                                         std::optional<std::int64_t> next_run_at_unix_ms,
                                         std::int64_t wall_now_ms, MonotonicInstant monotonic_now) {
  auto* instance = find_instance(instance_id);
  if (!instance) return;
  // Compared before subtracting: a time far in the past must not overflow.
  if (!next_run_at_unix_ms || *next_run_at_unix_ms <= wall_now_ms) {
    instance->next_run_at.reset();
    return;
  }
  // With a wall clock at 1000 and a run at 61000 the wait is 60000 ms, so the instance is due one
  // minute after monotonic_now.
  std::int64_t wait_ms = *next_run_at_unix_ms - wall_now_ms;
  // The monotonic clock counts nanoseconds in 64 bits, so "never"
  // (kNeverUnixMs) is far beyond its range; a plain sum would wrap around into
  // the past and make the instance due at once.
  auto headroom = std::chrono::duration_cast<std::chrono::milliseconds>(MonotonicInstant::max() -
                                                                        monotonic_now);
  // The headroom is cut down to whole milliseconds, so a wait below it can be added without
  // overflow.
  if (wait_ms >= headroom.count()) {
    instance->next_run_at = MonotonicInstant::max();
    return;
  }
  instance->next_run_at = monotonic_now + std::chrono::milliseconds(wait_ms);
}

// The pointer leads into the map: adding other instances keeps it valid, erasing this one does
// not.
AgentInstance* Scheduler::find_instance(std::string_view instance_id) {
  auto it = instances.find(std::string(instance_id));
  return it == instances.end() ? nullptr : &it->second;
}

const AgentInstance* Scheduler::find_instance(std::string_view instance_id) const {
  auto it = instances.find(std::string(instance_id));
  return it == instances.end() ? nullptr : &it->second;
}

SharedScheduler create_shared_scheduler() {
  return std::make_shared<rt::AsyncGuarded<Scheduler>>();
}

}  // namespace velk::agents
