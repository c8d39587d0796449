/*
 * Sorts posted JSON values into requests, notifications and responses, and builds the messages and
 * event frames that go back. Classifying consumes parts of the value it is given, whereas
 * `readable_id` parses the raw body afresh and so does not depend on that value. The builders take
 * ids as they are and do not validate them. `negotiate` edits an "initialize" result in place,
 * drawing on the same revision list as the header check's refusal text.
 */
#include "assistant/local_mcp/jsonrpc.h"

#include <map>
#include <utility>

#include "assistant/local_mcp/transport.h"

namespace velk::assistant::local_mcp::jsonrpc {

bool valid_id(const Json& id) { return id.is_string() || id.is_number(); }

// A `method` member makes the value a request or notification; without one it can pass as a
// response only. The params are moved out before the id is checked, so `value` may have lost them
// even when nothing is returned.
std::optional<Message> classify(Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto version = value.find("jsonrpc");
  if (version == value.end() || *version != "2.0") return std::nullopt;
  Message m;
  auto id = value.find("id");
  auto method = value.find("method");
  if (method != value.end()) {
    if (!method->is_string()) return std::nullopt;
    m.method = method->get<std::string>();
    auto params = value.find("params");
    if (params == value.end() || params->is_null()) {
      m.params = Json::object();
    } else if (params->is_object() || params->is_array()) {
      m.params = std::move(*params);
    } else {
      return std::nullopt;
    }
    // No id at all means a notification, the default kind. An id that is present but null is
    // refused below rather than read as absent.
    if (id == value.end()) return m;
    if (!valid_id(*id)) return std::nullopt;
    m.kind = Message::Kind::Request;
    m.id = std::move(*id);
    return m;
  }
  const bool has_result = value.contains("result");
  const bool has_error = value.contains("error");
  // A response carries exactly one of result and error. Its id is not put through `valid_id`, so
  // null passes, and the result or error itself is not copied into the message.
  if (id == value.end() || has_result == has_error) return std::nullopt;
  m.kind = Message::Kind::Response;
  m.id = std::move(*id);
  return m;
}

// Dumping keeps the quotes of a string, so the id "1" and the number 1 get different keys.
std::string id_key(const Json& id) { return json::dump(id); }

Json readable_id(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return nullptr;
  auto it = parsed->find("id");
  if (it == parsed->end() || !valid_id(*it)) return nullptr;
  return *it;
}

Json error_message(const Json& id, int code, std::string_view message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = message;
  Json out = Json::object();
  out["error"] = std::move(error);
  out["id"] = id;
  out["jsonrpc"] = "2.0";
  return out;
}

Json result_message(const Json& id, Json result) {
  Json out = Json::object();
  out["id"] = id;
  out["jsonrpc"] = "2.0";
  out["result"] = std::move(result);
  return out;
}

Json notification_message(std::string method, Json params) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["method"] = std::move(method);
  out["params"] = std::move(params);
  return out;
}

std::string event_frame(const Json& message) {
  // The blank line ends the event. The dump has to stay on one line, since a line break would end
  // the data field.
  std::string frame = "event: message\ndata: ";
  json::dump_append(frame, message);
  frame += "\n\n";
  return frame;
}

bool supported_revision(std::string_view revision) {
  for (auto r : kProtocolRevisions)
    if (r == revision) return true;
  return false;
}

std::string unsupported_revision_text(std::string_view revision) {
  std::string text = "Bad Request: Unsupported protocol version: " + std::string(revision) +
                     " (supported versions: ";
  bool first = true;
  for (auto r : kProtocolRevisions) {
    if (!first) text += ", ";
    text += r;
    first = false;
  }
  return text + ")";
}

void negotiate(Json& result, const Json& params, const Json& server_info) {
  // A view into either the constant list or the string inside `params`, so `params` must stay
  // unchanged until the revision is stored below.
  std::string_view revision = kProtocolRevisions[0];
  if (params.is_object()) {
    auto asked = params.find("protocolVersion");
    if (asked != params.end() && asked->is_string() &&
        supported_revision(asked->get_ref<const std::string&>()))
      revision = asked->get_ref<const std::string&>();
  }
  result["protocolVersion"] = revision;
  // An existing `serverInfo` wins, while an existing `protocolVersion` was overwritten just above.
  if (!result.contains("serverInfo")) result["serverInfo"] = server_info;
  // The members stay in alphabetical order, as everything the server writes.
  std::map<std::string, Json> members;
  // The map orders the keys, and refilling a fresh object in that order sorts the top level;
  // nested objects keep their own order.
  for (auto& [key, value] : result.items()) members.emplace(key, std::move(value));
  Json sorted = Json::object();
  for (auto& [key, value] : members) sorted[key] = std::move(value);
  result = std::move(sorted);
}

}  // namespace velk::assistant::local_mcp::jsonrpc
