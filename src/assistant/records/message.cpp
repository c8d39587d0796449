/*
 * Renders a content part as one line of text by walking its record description. debug_string picks
 * the variant's name, render goes through the fields, and the shown overloads format each value by
 * its type, so a field added to a record appears without changes here if its type has an overload.
 */
#include "assistant/records/message.h"

#include <fmt/format.h>

namespace velk::assistant {

namespace {

// A text in double quotes with its special characters escaped.
std::string escaped(std::string_view text) {
  std::string out = "\"";
  // Read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and pass for control
  // characters; they are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string shown(const std::string& v) { return escaped(v); }
std::string shown(const Json& v) { return json::dump(v); }
template <class I>
requires std::is_integral_v<I> std::string shown(I v) { return std::to_string(v); }
template <class T>
std::string shown(const std::optional<T>& v) {
  return v ? "Some(" + shown(*v) + ")" : std::string("None");
}

// "Name { a: 1, b: \"x\" }" from the record's members in declared order.
template <class T>
std::string render(std::string_view variant, const T& part) {
  std::string out(variant);
  out += " { ";
  bool first = true;
  // The comma fold runs left to right, so first is true for the first field alone and later ones
  // get a separator.
  std::apply(
      [&](const auto&... f) {
        ((out += (first ? "" : ", "), first = false, out += f.key, out += ": ",
          out += shown(part.*(f.member))),
         ...);
      },
      json::Record<T>::fields);
  out += " }";
  return out;
}

}  // namespace

std::string debug_string(const ContentPart& part) {
  // Indexed by the active alternative, so the names must stay in the order of ContentPart's types.
  const auto variant = json::Tagged<ContentPart>::variants[part.index()];
  return std::visit([&](const auto& p) { return render(variant, p); }, part);
}

}  // namespace velk::assistant
