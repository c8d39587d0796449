/*
 * Receives the browser's redirect at the end of an OAuth login and passes its outcome on once.
 * start_callback_listener binds a loopback port and spawns serve_callbacks, which spawns a task
 * per connection; each reads one request, routes it, and parses the query into a CallbackQuery
 * that callback_result turns into a code or an error. The tasks and the McpOAuthCallbackListener
 * share a CallbackSlot under its mutex, holding the expected state and the one-shot sender. The
 * caller must set the state with expect_state before the redirect arrives, or the callback
 * delivers nothing.
 */
#include "mcp/oauth_callback.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>
#include <mutex>
#include <utility>

#include "config/text.h"
#include "core/log.h"

namespace velk::mcp {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kOAuthLog = "velk_lib::mcp::oauth";
// Makes asio operations return their error code as a value instead of throwing, so the results
// below unpack as [ec, ...].
constexpr auto kCallbackNoThrow = asio::as_tuple(asio::use_awaitable);
// A browser sends its redirect at once; a connection that says nothing
// for this long is closed so that shutting down never waits on it.
constexpr rt::Duration kCallbackReadLimit = std::chrono::seconds(10);

constexpr std::string_view kPage =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<head><meta charset=\"utf-8\"><title>VELK OAuth</title></head>\n"
    "<body style=\"font-family: system-ui, sans-serif; margin: 2rem;\">\n"
    "  <h1>You can return to VELK.</h1>\n"
    "  <p>This browser tab no longer needs to stay open.</p>\n"
    "</body>\n"
    "</html>";

}  // namespace

// The sending end, until the first callback with the login's state takes it.
struct CallbackSlot {
  std::mutex mu;
  std::optional<std::string> expected_state;                        // guarded by mu
  std::optional<rt::OneshotSender<McpOAuthCallbackResult>> sender;  // guarded by mu
};

namespace {

using ResultSlot = CallbackSlot;

// application/x-www-form-urlencoded: "+" is a space, then %XX escapes.
std::string form_decode(std::string_view text) {
  // Plus signs are replaced before unescaping so that an escaped plus survives: "a+b%2Bc" becomes
  // "a b+c". The other order would turn both into spaces.
  std::string plus(text);
  for (auto& c : plus)
    if (c == '+') c = ' ';
  int length = 0;
  char* raw = curl_easy_unescape(nullptr, plus.data(), static_cast<int>(plus.size()), &length);
  if (!raw) return plus;
  // Built with the explicit length because %00 decodes to a null byte, at which a plain C string
  // would end.
  std::string out(raw, static_cast<std::size_t>(length));
  curl_free(raw);
  return out;
}

bool blank(const std::optional<std::string>& text) {
  return !text || config::trim_white_space(*text).empty();
}

bhttp::response<bhttp::string_body> answer(bhttp::status status, std::string_view type,
                                           std::string body) {
  bhttp::response<bhttp::string_body> res{status, 11};
  res.set(bhttp::field::content_type, type);
  res.set(bhttp::field::cache_control, "no-store");
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

bhttp::response<bhttp::string_body> handle_oauth_callback(std::string_view query,
                                                          ResultSlot& slot) {
  auto read = read_callback_query(query);
  if (!read)
    return answer(bhttp::status::bad_request, "text/plain; charset=utf-8",
                  fmt::format("Failed to deserialize query string: {}", read.error()));
  // An error redirect is a result too: with the right state it ends the login as surely as a code
  // does.
  auto result = callback_result(*read);
  {
    std::lock_guard lock(slot.mu);
    // The first test is needed: before expect_state both sides can be empty, and two empty
    // optionals compare equal, so a query without state would match.
    if (!slot.expected_state || read->state != slot.expected_state) {
      log::warn(kOAuthLog, "Ignoring an OAuth callback without the state of its login");
    } else if (slot.sender) {
      // Taken out and reset under the lock, so of two matching callbacks only the first finds a
      // sender; the second just gets the page.
      auto sender = std::move(*slot.sender);
      slot.sender.reset();
      // A login that is gone by now simply drops it.
      sender.send(std::move(result));
    }
  }
  return answer(bhttp::status::ok, "text/html; charset=utf-8", std::string(kPage));
}

bhttp::response<bhttp::string_body> route(const bhttp::request<bhttp::string_body>& req,
                                          ResultSlot& slot) {
  std::string_view target(req.target().data(), req.target().size());
  std::string_view path = target;
  std::string_view query;
  // "/oauth/mcp/callback?code=a&state=b" splits into the path and "code=a&state=b"; with no
  // question mark the query stays empty.
  if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  if (path != kOAuthCallbackPath)
    return answer(bhttp::status::not_found, "text/plain; charset=utf-8", "Not Found");
  if (req.method() != bhttp::verb::get)
    return answer(bhttp::status::method_not_allowed, "text/plain; charset=utf-8",
                  "Method Not Allowed");
  return handle_oauth_callback(query, slot);
}

asio::awaitable<void> serve_callback_connection(tcp::socket socket,
                                                std::shared_ptr<ResultSlot> slot) {
  using namespace asio::experimental::awaitable_operators;
  beast::flat_buffer buffer;
  bhttp::request_parser<bhttp::string_body> parser;
  // The query travels in the request line, so this limit of 16384 bytes bounds the code and state
  // as well. A request over a limit ends as a read error and gets no answer.
  parser.header_limit(16 * 1024);
  parser.body_limit(16 * 1024);
  // The operator runs both and cancels the loser; index 0 means the read finished first, index 1
  // that the time ran out.
  auto raced = co_await (bhttp::async_read(socket, buffer, parser, kCallbackNoThrow) ||
                         rt::sleep(kCallbackReadLimit));
  if (raced.index() != 0) co_return;
  auto [ec, n] = std::get<0>(raced);
  if (ec) co_return;
  auto res = route(parser.get(), *slot);
  co_await bhttp::async_write(socket, res, kCallbackNoThrow);
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serve_callbacks(tcp::acceptor acceptor, std::shared_ptr<ResultSlot> slot,
                                      rt::CancellationToken shutdown) {
  using namespace asio::experimental::awaitable_operators;
  while (!shutdown.is_cancelled()) {
    auto raced = co_await (acceptor.async_accept(kCallbackNoThrow) || shutdown.async_wait());
    if (raced.index() != 0) break;
    auto [ec, socket] = std::move(std::get<0>(raced));
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      log::warn(kOAuthLog, "OAuth callback listener exited with error",
                {log::kv("error", ec.message())});
      break;
    }
    // Handled in its own task so that a slow client does not hold up the next accept; the shared
    // slot lives as long as any such task needs it.
    rt::spawn(serve_callback_connection(std::move(socket), slot), "OAuth callback connection");
  }
  // The port refuses connections from here on; requests already accepted
  // are still answered.
  beast::error_code ignored;
  acceptor.close(ignored);
}

}  // namespace

std::expected<CallbackQuery, std::string> read_callback_query(std::string_view query) {
  CallbackQuery out;
  const std::array<std::pair<std::string_view, std::optional<std::string> CallbackQuery::*>, 5>
      fields = {{
          {"code", &CallbackQuery::code},
          {"state", &CallbackQuery::state},
          {"iss", &CallbackQuery::iss},
          {"error", &CallbackQuery::error},
          {"error_description", &CallbackQuery::error_description},
      }};
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first equals sign splits, so "code=ab==" keeps "ab==" as its value. A key without
    // one, as in "state", gets an empty value.
    auto eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    for (const auto& [name, member] : fields) {
      if (key != name) continue;
      // An empty value counts as present, so "code=&code=x" is already a duplicate.
      if ((out.*member).has_value())
        return std::unexpected(fmt::format("duplicate field `{}`", name));
      out.*member = std::move(value);
    }
  }
  return out;
}

McpOAuthCallbackResult callback_result(const CallbackQuery& query) {
  // Looked at first because a refusal normally carries no code. With error "access_denied" and
  // description "no" the text ends in "access_denied: no".
  if (query.error) {
    std::string detail =
        blank(query.error_description) ? std::string() : ": " + *query.error_description;
    return std::unexpected(fmt::format("OAuth authorization failed: {}{}", *query.error, detail));
  }
  if (blank(query.code))
    return std::unexpected(std::string("OAuth callback did not include an authorization code"));
  if (blank(query.state))
    return std::unexpected(std::string("OAuth callback did not include state"));
  McpOAuthCallback out{.code = *query.code, .state = *query.state};
  if (!blank(query.iss)) out.issuer = *query.iss;
  return out;
}

std::string_view oauth_callback_page() { return kPage; }

// stop_ sits behind a unique_ptr so that moving the listener leaves a null pointer in the old
// object; destroying that one then does not cancel the server.
McpOAuthCallbackListener::McpOAuthCallbackListener(
    std::string redirect_uri, rt::CancellationToken shutdown,
    rt::OneshotReceiver<McpOAuthCallbackResult> result, std::shared_ptr<CallbackSlot> slot)
    : redirect_uri_(std::move(redirect_uri)),
      shutdown_(shutdown),
      result_(std::move(result)),
      slot_(std::move(slot)),
      stop_(std::make_unique<StopOnDrop>(shutdown)) {}

void McpOAuthCallbackListener::expect_state(std::string state) {
  std::lock_guard lock(slot_->mu);
  slot_->expected_state = std::move(state);
}

asio::awaitable<std::expected<McpOAuthCallbackListener, std::string>> start_callback_listener() {
  tcp::acceptor acceptor(rt::runtime().executor());
  beast::error_code ec;
  const tcp::endpoint wanted(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(wanted.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec still holds the first error when it is
  // checked.
  if (!ec) acceptor.bind(wanted, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    co_return std::unexpected(
        fmt::format("Failed to bind OAuth callback listener: {}", ec.message()));
  // Port 0 let the system choose, so the real port is read back here, before the acceptor moves
  // into the server task.
  auto bound = acceptor.local_endpoint(ec);
  if (ec)
    co_return std::unexpected(
        fmt::format("Failed to read OAuth callback listener address: {}", ec.message()));
  std::string redirect_uri =
      fmt::format("http://{}:{}{}", bound.address().to_string(), bound.port(), kOAuthCallbackPath);

  auto [sender, receiver] = rt::oneshot<McpOAuthCallbackResult>();
  auto slot = std::make_shared<CallbackSlot>();
  slot->sender.emplace(std::move(sender));
  rt::CancellationToken shutdown;
  rt::spawn(serve_callbacks(std::move(acceptor), slot, shutdown), "OAuth callback listener");
  co_return McpOAuthCallbackListener(std::move(redirect_uri), shutdown, std::move(receiver),
                                     std::move(slot));
}

}  // namespace velk::mcp
