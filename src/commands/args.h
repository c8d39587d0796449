// Reading one command's arguments out of the call's JSON object: the one
// reader of the backend's commands and the shell's plugin calls.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec.h"
#include "core/ipc.h"
#include "core/try.h"

namespace velk::commands {

// The invalid-args text a command answers when an argument cannot be read.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

class Args {
 public:
  Args(std::string command, Json args, ChannelResolver channels)
      : command_(std::move(command)), args_(std::move(args)), channels_(std::move(channels)) {}

  const std::string& command() const { return command_; }
  const Json& raw() const { return args_; }

  // A required argument: missing answers "command {} missing required key {}".
  template <class T>
  std::expected<T, std::string> req(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    auto r = json::from_value<T>(*v);
    if (!r) return std::unexpected(invalid_args(key, command_, r.error()));
    return std::move(*r);
  }

  // A required argument that null does not give: a missing key and null
  // both answer "command {} missing required key {}" (the shell's plugin
  // calls read theirs so).
  template <class T>
  std::expected<T, std::string> req_nonnull(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::unexpected(missing(key));
    auto r = json::from_value<T>(*v);
    if (!r) return std::unexpected(invalid_args(key, command_, r.error()));
    return std::move(*r);
  }

  // An optional argument: a missing key and null both read as absent.
  template <class T>
  std::expected<std::optional<T>, std::string> opt(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<T>();
    auto r = json::from_value<T>(*v);
    if (!r) return std::unexpected(invalid_args(key, command_, r.error()));
    return std::optional<T>(std::move(*r));
  }

  // A per-call channel handed over by the caller.
  std::expected<std::shared_ptr<Channel>, std::string> channel(std::string_view key) const;

 private:
  const Json* find(std::string_view key) const;
  std::string missing(std::string_view key) const;

  std::string command_;
  Json args_;
  ChannelResolver channels_;
};

}  // namespace velk::commands
