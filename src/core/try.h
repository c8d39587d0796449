// Propagating errors. Every fallible function answers std::expected<T, E>;
// a caller that cannot handle the error passes it on with one of these,
// instead of writing the `if (!r) return std::unexpected(...)` by hand.
//
//   VELK_TRY(auto pool, open_pool(file));          // unwraps, or returns the error
//   VELK_TRY_VOID(save(config));                   // the same for expected<void, E>
//   VELK_TRY_FMT(auto pool, open_pool(file),       // returns a string: the context
//                "Failed to open {}", name);       // with ": " and the inner sentence
//   VELK_TRY_MAP(auto run, get_run(db, id),        // returns `map(error)`: the error
//                Error::persistence);              // converted, e.g. into a layer's own
//   VELK_TRY_VOID_MAP(save(root, config), error_text);
//
// `map` is called as written, so it may name an overload set (`error_text`),
// a static factory or a lambda.
//
// The VELK_CO_ forms do the same with co_return, inside a coroutine.
//
// Every error type offers its sentence as `text()`; `error_text` reads it
// from a plain string and from any such type alike.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <expected>
#include <string>
#include <utility>

namespace velk {

inline const std::string& error_text(const std::string& error) { return error; }

template <class E>
requires requires(const E& e) {
  { e.text() } -> std::convertible_to<std::string>;
}
std::string error_text(const E& error) { return error.text(); }

namespace detail {

// "<context>: <inner sentence>", the context formatted from its arguments.
template <class E, class... A>
std::string with_context(const E& error, fmt::format_string<A...> context, A&&... args) {
  std::string out = fmt::format(context, std::forward<A>(args)...);
  out += ": ";
  out += error_text(error);
  return out;
}

}  // namespace detail

}  // namespace velk

#define VELK_CONCAT_INNER(a, b) a##b
#define VELK_CONCAT(a, b) VELK_CONCAT_INNER(a, b)
#define VELK_TRY_TMP VELK_CONCAT(velk_try_, __LINE__)

#define VELK_TRY_IMPL(tmp, ret, lhs, expr)               \
  auto tmp = (expr);                                     \
  if (!tmp) ret std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
#define VELK_TRY_VOID_IMPL(tmp, ret, expr) \
  if (auto tmp = (expr); !tmp) ret std::unexpected(std::move(tmp).error())
#define VELK_TRY_FMT_IMPL(tmp, ret, lhs, expr, ...)                                      \
  auto tmp = (expr);                                                                     \
  if (!tmp) ret std::unexpected(::velk::detail::with_context(tmp.error(), __VA_ARGS__)); \
  lhs = std::move(*tmp)
#define VELK_TRY_VOID_FMT_IMPL(tmp, ret, expr, ...) \
  if (auto tmp = (expr); !tmp)                      \
  ret std::unexpected(::velk::detail::with_context(tmp.error(), __VA_ARGS__))
#define VELK_TRY_MAP_IMPL(tmp, ret, lhs, expr, map)           \
  auto tmp = (expr);                                          \
  if (!tmp) ret std::unexpected(map(std::move(tmp).error())); \
  lhs = std::move(*tmp)
#define VELK_TRY_VOID_MAP_IMPL(tmp, ret, expr, map) \
  if (auto tmp = (expr); !tmp) ret std::unexpected(map(std::move(tmp).error()))

#define VELK_TRY(lhs, expr) VELK_TRY_IMPL(VELK_TRY_TMP, return, lhs, expr)
#define VELK_TRY_VOID(expr) VELK_TRY_VOID_IMPL(VELK_TRY_TMP, return, expr)
#define VELK_TRY_FMT(lhs, expr, ...) VELK_TRY_FMT_IMPL(VELK_TRY_TMP, return, lhs, expr, __VA_ARGS__)
#define VELK_TRY_VOID_FMT(expr, ...) VELK_TRY_VOID_FMT_IMPL(VELK_TRY_TMP, return, expr, __VA_ARGS__)
#define VELK_TRY_MAP(lhs, expr, map) VELK_TRY_MAP_IMPL(VELK_TRY_TMP, return, lhs, expr, map)
#define VELK_TRY_VOID_MAP(expr, map) VELK_TRY_VOID_MAP_IMPL(VELK_TRY_TMP, return, expr, map)

#define VELK_CO_TRY(lhs, expr) VELK_TRY_IMPL(VELK_TRY_TMP, co_return, lhs, expr)
#define VELK_CO_TRY_VOID(expr) VELK_TRY_VOID_IMPL(VELK_TRY_TMP, co_return, expr)
#define VELK_CO_TRY_FMT(lhs, expr, ...) \
  VELK_TRY_FMT_IMPL(VELK_TRY_TMP, co_return, lhs, expr, __VA_ARGS__)
#define VELK_CO_TRY_VOID_FMT(expr, ...) \
  VELK_TRY_VOID_FMT_IMPL(VELK_TRY_TMP, co_return, expr, __VA_ARGS__)
#define VELK_CO_TRY_MAP(lhs, expr, map) VELK_TRY_MAP_IMPL(VELK_TRY_TMP, co_return, lhs, expr, map)
#define VELK_CO_TRY_VOID_MAP(expr, map) VELK_TRY_VOID_MAP_IMPL(VELK_TRY_TMP, co_return, expr, map)
