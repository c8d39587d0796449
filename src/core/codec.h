// Reading and writing typed records as JSON, by one set of rules:
// - keys match exactly; unknown keys are skipped (and so not kept on save);
// - optional members read null or a missing key as absent and are omitted
//   when absent; members with a default take it when missing;
// - a record is also read from an array of its members in declared order;
// - enumerations are words, read from "word" or {"word": null};
// - tagged unions find their tag anywhere in the object;
// - errors carry the texts users see ("missing field `x`", "invalid type: ...").
//
// A record declares its members inside its own definition, in declared
// order, with T standing for the record:
//
//   struct Foo {
//     std::string id;
//     std::optional<std::string> label;
//     bool enabled = true;
//     VELK_RECORD(Foo, required("id", &T::id), optional("label", &T::label),
//                 defaulted("enabled", &T::enabled));
//   };
//
// The record's name in errors ("struct Foo") is the type's; VELK_RECORD_NAMED
// gives another. A specialisation of Record<T> (name, fields and optionally
// `static void after_read(T&)` for normalisation after reading) does the
// same for a type that cannot be edited.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/try.h"

namespace velk::json {

template <class T>
using Result = std::expected<T, Error>;

// Tracks where in the value decoding is, so that an error can be located in
// the source text afterwards.
class Decoder {
 public:
  // Keys are views of the value being decoded, which outlives the decoding;
  // an error takes a copy of the path.
  using Step = std::variant<std::string_view, std::size_t>;
  std::vector<Step> path;
  // Set by a caller whose (non-const) value is dropped after decoding:
  // strings are then moved out of it rather than copied. Each member is
  // read at most once, so nothing reads a string after it was taken.
  bool owns_value = false;

  class Scope {
   public:
    Scope(Decoder& d, Step e) : d_(d) {
      // Room for the usual depth at the first step, so that a decode does
      // not grow the path; a scan straight from text takes none.
      if (d_.path.capacity() == 0) d_.path.reserve(16);
      d_.path.push_back(e);
    }
    ~Scope() { d_.path.pop_back(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Decoder& d_;
  };

  // Inside a tagged union the whole object is read before its variant, so
  // errors within it are reported at the union itself.
  class Buffered {
   public:
    explicit Buffered(Decoder& d) : d_(d), saved_(d.buffer_at_) {
      if (!d_.buffer_at_) d_.buffer_at_ = d_.path.size();
    }
    ~Buffered() { d_.buffer_at_ = saved_; }
    Buffered(const Buffered&) = delete;
    Buffered& operator=(const Buffered&) = delete;

   private:
    Decoder& d_;
    std::optional<std::size_t> saved_;
  };

  Error fail(std::string message, Anchor anchor = Anchor::End) const;
  Error invalid_type(const Json& found, std::string_view expected) const;
  Error invalid_value(const Json& found, std::string_view expected) const;
  Error invalid_length(std::size_t len, std::string_view expected) const;
  Error missing_field(std::string_view key) const;
  Error unknown_variant(std::string_view word, std::span<const std::string_view> expected) const;

 private:
  std::optional<std::size_t> buffer_at_;
};

// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> words);

template <class T, class Enable = void>
struct Codec;

template <class T>
Result<T> read(const Json& v, Decoder& d) {
  return Codec<T>::read(v, d);
}

template <class T>
Json write(const T& v) {
  return Codec<T>::write(v);
}

// ---- primitives ---------------------------------------------------------

template <>
struct Codec<bool> {
  static Result<bool> read(const Json& v, Decoder& d) {
    if (!v.is_boolean()) return std::unexpected(d.invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
  static Json write(bool v) { return v; }
};

template <>
struct Codec<std::string> {
  static Result<std::string> read(const Json& v, Decoder& d) {
    if (!v.is_string()) return std::unexpected(d.invalid_type(v, "a string"));
    const auto& s = v.get_ref<const std::string&>();
    if (d.owns_value) return std::move(const_cast<std::string&>(s));
    return s;
  }
  static Json write(const std::string& v) { return v; }
};

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>)
    return "i32";
  else
    return "i64";
}

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static Result<I> read(const Json& v, Decoder& d) {
    constexpr auto name = integer_name<I>();
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return std::unexpected(d.invalid_value(v, name));
      return static_cast<I>(u);
    }
    if (v.is_number_integer()) {
      auto s = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<I>) {
        if (s < 0 || static_cast<std::uint64_t>(s) > std::numeric_limits<I>::max())
          return std::unexpected(d.invalid_value(v, name));
      } else {
        if (s < std::numeric_limits<I>::min() || s > std::numeric_limits<I>::max())
          return std::unexpected(d.invalid_value(v, name));
      }
      return static_cast<I>(s);
    }
    return std::unexpected(d.invalid_type(v, name));
  }
  static Json write(I v) { return v; }
};

template <>
struct Codec<double> {
  static Result<double> read(const Json& v, Decoder& d) {
    if (!v.is_number()) return std::unexpected(d.invalid_type(v, "f64"));
    return v.get<double>();
  }
  static Json write(double v) { return v; }
};

// Free JSON: any value, kept as it is.
template <>
struct Codec<Json> {
  static Result<Json> read(const Json& v, Decoder&) { return v; }
  static Json write(const Json& v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> read(const Json& v, Decoder& d) {
    if (v.is_null()) return std::optional<T>();
    VELK_TRY(auto r, Codec<T>::read(v, d));
    return std::optional<T>(std::move(r));
  }
  static Json write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Json(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& v, Decoder& d) {
    if (!v.is_array()) return std::unexpected(d.invalid_type(v, "a sequence"));
    const auto& elements = v.get_ref<const Json::array_t&>();
    std::vector<T> out;
    out.reserve(elements.size());
    Decoder::Scope s(d, std::size_t{0});
    for (std::size_t i = 0; i < elements.size(); ++i) {
      d.path.back() = i;
      VELK_TRY(auto r, Codec<T>::read(elements[i], d));
      out.push_back(std::move(r));
    }
    return out;
  }
  static Json write(const std::vector<T>& v) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(Codec<T>::write(e));
    return out;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const Json& v, Decoder& d) {
    if (!v.is_object()) return std::unexpected(d.invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (const auto& [k, e] : v.get_ref<const Json::object_t&>()) {
      Decoder::Scope s(d, std::string_view(k));
      VELK_TRY(auto r, Codec<T>::read(e, d));
      out.insert_or_assign(k, std::move(r));
    }
    return out;
  }
  static Json write(const std::map<std::string, T>& v) {
    Json out = Json::object();
    for (const auto& [k, e] : v) out[k] = Codec<T>::write(e);
    return out;
  }
};

// ---- enumerations -------------------------------------------------------

// template <> struct velk::json::Enum<Color> {
//   static constexpr std::string_view name = "Color";
//   static constexpr std::array values = {std::pair{Color::Red, std::string_view("red")}, ...};
// };
template <class E>
struct Enum;

template <class E>
concept IsEnum = requires {
  Enum<E>::values;
};

// A value missing from the table is a programming error: writing "" would
// store a word no reader accepts, so it throws (a command answers "Internal
// error: ...").
template <class E>
std::string_view enum_word(E value) {
  for (const auto& [v, w] : Enum<E>::values)
    if (v == value) return w;
  throw std::logic_error("enumeration value " + std::to_string(static_cast<long long>(value)) +
                         " has no word in the table of " + std::string(Enum<E>::name));
}

template <class E>
std::optional<E> enum_from_word(std::string_view word) {
  for (const auto& [v, w] : Enum<E>::values)
    if (w.size() == word.size() && (w.empty() || w.front() == word.front()) && w == word) return v;
  return std::nullopt;
}

template <class E>
constexpr auto enum_words() {
  std::array<std::string_view, Enum<E>::values.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = Enum<E>::values[i].second;
  return out;
}

template <IsEnum E>
struct Codec<E> {
  static Result<E> read(const Json& v, Decoder& d) {
    static constexpr auto words = enum_words<E>();
    const Json* word = &v;
    if (v.is_object()) {
      if (v.size() != 1) return std::unexpected(d.invalid_value(v, "map with a single key"));
      const auto& [k, inner] = *v.get_ref<const Json::object_t&>().begin();
      auto e = enum_from_word<E>(k);
      if (!e) return std::unexpected(d.unknown_variant(k, words));
      if (!inner.is_null()) {
        Decoder::Scope s(d, std::string_view(k));
        return std::unexpected(d.invalid_type(inner, "unit variant"));
      }
      return *e;
    }
    if (!word->is_string()) return std::unexpected(d.invalid_type(v, "string or map"));
    const auto& w = word->get_ref<const std::string&>();
    auto e = enum_from_word<E>(w);
    if (!e) return std::unexpected(d.unknown_variant(w, words));
    return *e;
  }
  static Json write(E v) { return std::string(enum_word(v)); }
};

// ---- records ------------------------------------------------------------

enum class Presence { Required, Optional, Default };

template <class T, class M>
struct Field {
  using Owner = T;
  using Member = M;
  std::string_view key;
  M T::*member;
  Presence presence;
  M (*make_default)() = nullptr;  // Default: null takes the value of T{}
  bool null_when_absent = false;  // Optional: write null instead of leaving out
  bool omit_empty = false;        // write nothing for an empty value
  bool sort_keys = false;         // free JSON: objects keep their members sorted by key

  constexpr Field written_as_null() const {
    Field f = *this;
    f.null_when_absent = true;
    return f;
  }
  constexpr Field omitted_when_empty() const {
    Field f = *this;
    f.omit_empty = true;
    return f;
  }
  // For a free JSON member (Json or optional<Json>): read and written with
  // the members of every object sorted by key, whatever order the producer
  // used, so that equal values have one text.
  constexpr Field keys_sorted() const {
    static_assert(std::is_same_v<M, Json> || std::is_same_v<M, std::optional<Json>>,
                  "only free JSON members sort their keys");
    Field f = *this;
    f.sort_keys = true;
    return f;
  }
};

template <class T, class M>
constexpr Field<T, M> required(std::string_view key, M T::*member) {
  return {key, member, Presence::Required};
}

template <class T, class M>
constexpr Field<T, std::optional<M>> optional(std::string_view key, std::optional<M> T::*member) {
  return {key, member, Presence::Optional};
}

template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*member, M (*make)() = nullptr) {
  return {key, member, Presence::Default, make};
}

template <class T>
struct Record;

template <class Fields>
struct RecordSpec {
  std::string_view name;
  Fields fields;
};

template <class... F>
constexpr RecordSpec<std::tuple<F...>> record_spec(std::string_view name, F... fields) {
  return {name, std::tuple<F...>(fields...)};
}

// A record declared with VELK_RECORD: found through its hidden friend.
template <class T>
concept DeclaresRecord = requires(const T* p) {
  velk_json_record(p);
};

template <DeclaresRecord T>
struct Record<T> {
  static constexpr auto spec = velk_json_record(static_cast<const T*>(nullptr));
  static constexpr std::string_view name = spec.name;
  static constexpr auto fields = spec.fields;
};

template <class T>
concept IsRecord = requires {
  Record<T>::fields;
  Record<T>::name;
};

template <class T>
concept HasAfterRead = requires(T& t) {
  Record<T>::after_read(t);
};

namespace detail {

template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};

template <class M>
bool is_empty_value(const M& v) {
  if constexpr (requires { v.empty(); })
    return v.empty();
  else
    return false;
}

template <class M>
void sort_free_json(M& m) {
  // Values come back the way they were stored, sorted already: the copy
  // is made only when something is out of order.
  if constexpr (std::is_same_v<M, Json>) {
    if (!is_sorted(m)) m = sorted(m);
  } else if constexpr (std::is_same_v<M, std::optional<Json>>) {
    if (m && !is_sorted(*m)) *m = sorted(*m);
  }
}

template <class F, class T>
void set_default(const F& f, T& out) {
  if (f.make_default) out.*(f.member) = f.make_default();
  // otherwise `out` was value-initialised from T{} and holds the default
}

}  // namespace detail

// "struct X with N elements".
std::string fmt_expecting(std::string_view expecting, std::size_t n);

// Reads record T from `v`. `expecting` names the record in errors ("struct X",
// or "struct variant U::X" inside a tagged union); `skip` elements are
// ignored at the front of the array form (a union's tag).
template <IsRecord T>
Result<T> read_record(const Json& v, Decoder& d, std::string_view expecting, std::size_t skip = 0) {
  constexpr auto& fields = Record<T>::fields;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  T out{};
  std::optional<Error> err;

  if (v.is_object()) {
    static constexpr auto keys = std::apply(
        [](const auto&... f) { return std::array<std::string_view, n>{f.key...}; }, fields);
    std::array<bool, n> seen{};
    // Members mostly come in declared order (records are written that
    // way), so the search for a key starts after the field found last.
    std::size_t next = 0;
    for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
      std::size_t index = n;
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = next + k < n ? next + k : next + k - n;
        if (!seen[i] && keys[i] == key) {
          index = i;
          break;
        }
      }
      if (index == n) continue;  // not a field: skipped
      seen[index] = true;
      next = index + 1;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (([&] {
           if (I != index) return;
           const auto& f = std::get<I>(fields);
           Decoder::Scope s(d, std::string_view(key));
           using M = typename std::remove_cvref_t<decltype(f)>::Member;
           auto r = Codec<M>::read(value, d);
           if (!r)
             err = std::move(r.error());
           else
             out.*(f.member) = std::move(*r);
           if (f.sort_keys) detail::sort_free_json(out.*(f.member));
         }()),
         ...);
      }
      (std::make_index_sequence<n>{});
      if (err) return std::unexpected(std::move(*err));
    }
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (([&] {
         const auto& f = std::get<I>(fields);
         if (err || seen[I]) return;
         if (f.presence == Presence::Required)
           err = d.missing_field(f.key);
         else if (f.presence == Presence::Default)
           detail::set_default(f, out);
       }()),
       ...);
    }
    (std::make_index_sequence<n>{});
  } else if (v.is_array()) {
    const std::size_t len = v.size() - std::min(skip, v.size());
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (([&] {
         const auto& f = std::get<I>(fields);
         if (err) return;
         if (I >= len) {
           if (f.presence == Presence::Default)
             detail::set_default(f, out);
           else
             err = d.invalid_length(I, fmt_expecting(expecting, n));
           return;
         }
         Decoder::Scope s(d, I + skip);
         using M = typename std::remove_cvref_t<decltype(f)>::Member;
         auto r = Codec<M>::read(v[I + skip], d);
         if (!r)
           err = std::move(r.error());
         else
           out.*(f.member) = std::move(*r);
         if (f.sort_keys) detail::sort_free_json(out.*(f.member));
       }()),
       ...);
    }
    (std::make_index_sequence<n>{});
    if (!err && len > n) err = d.invalid_length(len, "fewer elements in array");
  } else {
    return std::unexpected(d.invalid_type(v, expecting));
  }
  if (err) return std::unexpected(std::move(*err));
  if constexpr (HasAfterRead<T>) Record<T>::after_read(out);
  return out;
}

// Appends T's members to the object `out` in declared order.
template <IsRecord T>
void write_fields(const T& v, Json& out) {
  std::apply(
      [&](const auto&... f) {
        (([&] {
           const auto& m = v.*(f.member);
           using M = std::remove_cvref_t<decltype(m)>;
           if constexpr (detail::is_optional<M>::value) {
             if (!m.has_value()) {
               if (f.null_when_absent) out[std::string(f.key)] = nullptr;
               return;
             }
           }
           if (f.omit_empty && detail::is_empty_value(m)) return;
           if constexpr (std::is_same_v<M, Json> || std::is_same_v<M, std::optional<Json>>) {
             if (f.sort_keys) {
               out[std::string(f.key)] = sorted(Codec<M>::write(m));
               return;
             }
           }
           out[std::string(f.key)] = Codec<M>::write(m);
         }()),
         ...);
      },
      Record<T>::fields);
}

template <IsRecord T>
struct Codec<T> {
  static Result<T> read(const Json& v, Decoder& d) {
    static const std::string expecting = "struct " + std::string(Record<T>::name);
    return read_record<T>(v, d, expecting);
  }
  static Json write(const T& v) {
    Json out = Json::object();
    write_fields(v, out);
    return out;
  }
};

// ---- tagged unions ------------------------------------------------------

// template <> struct velk::json::Tagged<Origin> {       // Origin = std::variant<A, B>
//   static constexpr std::string_view name = "GrantOrigin";
//   static constexpr std::string_view tag = "type";
//   static constexpr std::array<std::string_view, 2> tags = {"user", "approval"};
//   static constexpr std::array<std::string_view, 2> variants = {"User", "Approval"};
// };
// Each alternative is a record (one with no fields for a bare variant).
template <class V>
struct Tagged;

template <class V>
concept IsTagged = requires {
  Tagged<V>::tag;
  Tagged<V>::tags;
};

template <IsTagged V>
struct Codec<V> {
  static constexpr std::size_t N = std::variant_size_v<V>;
  static_assert(Tagged<V>::tags.size() == N, "one tag per alternative, in order");
  static_assert(Tagged<V>::variants.size() == N, "one variant name per alternative, in order");
  static_assert(
      [] {
        for (std::size_t i = 0; i < N; ++i)
          for (std::size_t j = i + 1; j < N; ++j)
            if (Tagged<V>::tags[i] == Tagged<V>::tags[j]) return false;
        return true;
      }(),
      "tags must differ");

  template <std::size_t I>
  static Result<V> read_alt(const Json& v, Decoder& d, std::size_t skip) {
    using A = std::variant_alternative_t<I, V>;
    static const std::string expecting = "struct variant " + std::string(Tagged<V>::name) +
                                         "::" + std::string(Tagged<V>::variants[I]);
    VELK_TRY(auto r, read_record<A>(v, d, expecting, skip));
    return V(std::in_place_index<I>, std::move(r));
  }

  static Result<V> read(const Json& v, Decoder& d) {
    static const std::string expecting = "internally tagged enum " + std::string(Tagged<V>::name);
    const Json* tag = nullptr;
    std::size_t skip = 0;
    if (v.is_object()) {
      auto it = v.find(std::string(Tagged<V>::tag));
      if (it == v.end()) return std::unexpected(d.missing_field(Tagged<V>::tag));
      tag = &*it;
    } else if (v.is_array()) {
      // The tag is the array's first element: an empty array lacks it.
      if (v.empty()) return std::unexpected(d.missing_field(Tagged<V>::tag));
      tag = &v[0];
      skip = 1;
    } else {
      return std::unexpected(d.invalid_type(v, expecting));
    }
    Decoder::Buffered b(d);
    if (!tag->is_string()) return std::unexpected(d.invalid_type(*tag, "variant identifier"));
    const auto& word = tag->get_ref<const std::string&>();
    std::optional<Result<V>> out;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((!out && Tagged<V>::tags[I] == word ? (out = read_alt<I>(v, d, skip), true) : false) || ...);
    }
    (std::make_index_sequence<N>{});
    if (!out) return std::unexpected(d.unknown_variant(word, Tagged<V>::tags));
    return std::move(*out);
  }

  static Json write(const V& v) {
    Json out = Json::object();
    out[std::string(Tagged<V>::tag)] = std::string(Tagged<V>::tags[v.index()]);
    std::visit([&](const auto& alt) { write_fields(alt, out); }, v);
    return out;
  }
};

// ---- reading straight from text ------------------------------------------

// The decoders above read a tree; from_text first tries to read the text
// straight into the record, which spares building and tearing down the tree
// of every document. A scan either yields exactly what the tree would have
// given, or gives up (false) and leaves the document to the tree, whose
// errors carry the texts and positions users see: a scan reports no error of
// its own. What a scan does not handle itself (a record in array form, an
// enumeration, a number) it reads as a small tree and decodes as usual.
template <class T, class Enable = void>
struct Scan {
  static bool read(Reader& r, Decoder& d, T& out) {
    Json v;
    if (!r.read_value(v)) return false;
    auto x = Codec<T>::read(v, d);
    if (!x) return false;
    out = std::move(*x);
    return true;
  }
};

template <class T>
bool scan(Reader& r, Decoder& d, T& out) {
  return Scan<T>::read(r, d, out);
}

template <>
struct Scan<std::string> {
  static bool read(Reader& r, Decoder& d, std::string& out) {
    if (r.peek() == Reader::Kind::String) return r.read_string(out);
    return Scan<std::string, int>::read(r, d, out);
  }
};

template <>
struct Scan<Json> {
  static bool read(Reader& r, Decoder&, Json& out) { return r.read_value(out); }
};

template <class T>
struct Scan<std::optional<T>> {
  static bool read(Reader& r, Decoder& d, std::optional<T>& out) {
    if (r.peek() == Reader::Kind::Null) {
      Json null;
      if (!r.read_value(null)) return false;
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return scan(r, d, *out);
  }
};

template <class T>
struct Scan<std::vector<T>> {
  static bool read(Reader& r, Decoder& d, std::vector<T>& out) {
    if (r.peek() != Reader::Kind::Array) return Scan<std::vector<T>, int>::read(r, d, out);
    out.clear();
    if (!r.begin_array()) return false;
    for (bool first = true;; first = false) {
      const auto step = r.next_element(first);
      if (step == Reader::Step::End) return true;
      if (step == Reader::Step::Fail) return false;
      if (!scan(r, d, out.emplace_back())) return false;
    }
  }
};

namespace detail {

// The members of record T, after its opening brace. `taken` is a key read
// already (a union's tag), which may not come again.
template <IsRecord T>
bool scan_members(Reader& r, Decoder& d, T& out, std::string_view taken = {}) {
  constexpr auto& fields = Record<T>::fields;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  static constexpr auto keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, n>{f.key...}; }, fields);
  std::array<bool, n> seen{};
  std::vector<std::string> others;  // keys that are no field: a repeat fails the document
  std::string_view key;
  std::string scratch;
  std::size_t next = 0;
  // After a union's tag the members go on from the second.
  for (bool first = taken.empty();; first = false) {
    const auto step = r.next_key(first, key, scratch);
    if (step == Reader::Step::End) break;
    if (step == Reader::Step::Fail) return false;
    std::size_t index = n;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = next + k < n ? next + k : next + k - n;
      if (keys[i] == key) {
        index = i;
        break;
      }
    }
    if (index == n) {
      if (!taken.empty() && key == taken) return false;
      for (const auto& o : others)
        if (o == key) return false;
      others.emplace_back(key);
      Json skipped;  // read whole, so that its own keys are checked too
      if (!r.read_value(skipped)) return false;
      continue;
    }
    if (seen[index]) return false;
    seen[index] = true;
    next = index + 1;
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (([&] {
         if (I != index) return;
         const auto& f = std::get<I>(fields);
         ok = scan(r, d, out.*(f.member));
         if (ok && f.sort_keys) sort_free_json(out.*(f.member));
       }()),
       ...);
    }
    (std::make_index_sequence<n>{});
    if (!ok) return false;
  }
  bool complete = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (([&] {
       const auto& f = std::get<I>(fields);
       if (seen[I]) return;
       if (f.presence == Presence::Required)
         complete = false;
       else if (f.presence == Presence::Default)
         set_default(f, out);
     }()),
     ...);
  }
  (std::make_index_sequence<n>{});
  if (!complete) return false;
  if constexpr (HasAfterRead<T>) Record<T>::after_read(out);
  return true;
}

template <IsRecord T>
constexpr bool has_field(std::string_view key) {
  return std::apply([&](const auto&... f) { return ((f.key == key) || ...); }, Record<T>::fields);
}

}  // namespace detail

template <IsRecord T>
struct Scan<T> {
  static bool read(Reader& r, Decoder& d, T& out) {
    if (r.peek() != Reader::Kind::Object) return Scan<T, int>::read(r, d, out);
    out = T{};
    return r.begin_object() && detail::scan_members(r, d, out);
  }
};

// A union is read straight only when its tag comes first, as it is written;
// elsewhere the tree finds it.
template <IsTagged V>
struct Scan<V> {
  static constexpr std::size_t N = std::variant_size_v<V>;

  template <std::size_t I>
  static bool read_alt(Reader& r, Decoder& d, V& out) {
    using A = std::variant_alternative_t<I, V>;
    // A field named like the tag would be filled from it: the tree knows how.
    if constexpr (detail::has_field<A>(Tagged<V>::tag)) {
      return false;
    } else {
      // Read in place: a failed scan leaves the document to the tree.
      return detail::scan_members(r, d, out.template emplace<I>(), Tagged<V>::tag);
    }
  }

  static bool read(Reader& r, Decoder& d, V& out) {
    if (r.peek() != Reader::Kind::Object) return Scan<V, int>::read(r, d, out);
    if (!r.begin_object()) return false;
    std::string_view key, word;
    std::string scratch;
    if (r.next_key(true, key, scratch) != Reader::Step::Item || key != Tagged<V>::tag) return false;
    if (r.peek() != Reader::Kind::String || !r.read_string_view(word, scratch)) return false;
    bool ok = false, found = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((!found && Tagged<V>::tags[I] == word ? (found = true, ok = read_alt<I>(r, d, out), true)
                                             : false) ||
       ...);
    }
    (std::make_index_sequence<N>{});
    return found && ok;
  }
};

// ---- entry points -------------------------------------------------------

// Decodes a value that did not come from text (command arguments): messages
// carry no location.
template <class T>
std::expected<T, std::string> from_value(const Json& v) {
  Decoder d;
  VELK_TRY_MAP(auto r, Codec<T>::read(v, d), error_text);
  return r;
}

// Parses and decodes a document; errors carry line and column.
template <class T>
std::expected<T, std::string> from_text(std::string_view text) {
  {
    Reader reader(text);
    Decoder d;
    T out{};
    if (scan(reader, d, out) && reader.at_end()) return out;
  }
  VELK_TRY_MAP(auto v, parse(text), error_text);
  Decoder d;
  d.owns_value = true;  // errors are located in the text, not the value
  auto r = Codec<T>::read(v, d);
  clear_deep(v);
  if (!r) {
    locate(r.error(), text);
    return std::unexpected(r.error().text());
  }
  return std::move(*r);
}

template <class T>
Json to_value(const T& v) {
  return Codec<T>::write(v);
}

template <class T>
std::string to_text(const T& v) {
  return dump(Codec<T>::write(v));
}

template <class T>
std::string to_text_pretty(const T& v) {
  return dump_pretty(Codec<T>::write(v));
}

}  // namespace velk::json

// Inside a record's definition: declares how it reads and writes (see the
// top of this file). The field makers are found without qualification.
#define VELK_RECORD_NAMED(TYPE, NAME, ...)                                               \
  friend constexpr auto velk_json_record(const TYPE*) {                                  \
    using T [[maybe_unused]] = TYPE;                                                     \
    using namespace ::velk::json;                                                        \
    return ::velk::json::record_spec(std::string_view(NAME) __VA_OPT__(, ) __VA_ARGS__); \
  }                                                                                      \
  static_assert(true, "")
#define VELK_RECORD(TYPE, ...) VELK_RECORD_NAMED(TYPE, #TYPE __VA_OPT__(, ) __VA_ARGS__)
