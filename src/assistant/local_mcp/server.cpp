// The process's one server: its start and its task.
#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/app_info.h"
#include "assistant/local_mcp/runtime.h"
#include "assistant/local_mcp/service.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/try.h"

namespace velk::assistant::local_mcp {

namespace {

constexpr std::string_view kServerTarget = "velk_lib::assistant::local_mcp";

// The process-wide slot: empty until the first successful start. It must
// outlive the state: the server's tasks run until the run time stops,
// which can be after the last handle is gone. A second application in the
// process (tests) replaces the server with one of its own.
struct Slot {
  rt::AsyncMutex mutex;
  std::shared_ptr<LocalMcpRuntime> runtime;  // guarded by mutex
};

Slot& slot() {
  static Slot* s = new Slot();  // never destroyed: tasks may still reach it at exit
  return *s;
}

// Marks the runtime as no longer serving when the server task ends in any
// way, its frame destroyed with a stopped run time included.
struct ServingMark {
  std::shared_ptr<std::atomic<bool>> serving;
  ~ServingMark() { serving->store(false); }
};

boost::asio::awaitable<void> serve_task(std::shared_ptr<Transport> transport,
                                        boost::asio::ip::tcp::acceptor acceptor,
                                        std::shared_ptr<std::atomic<bool>> serving) {
  ServingMark mark{std::move(serving)};
  auto served = co_await transport->serve(std::move(acceptor));
  if (!served)
    log::error(kServerTarget, "Local MCP server exited with error",
               {log::kv("error", served.error())});
}

}  // namespace

boost::asio::awaitable<std::expected<std::shared_ptr<LocalMcpRuntime>, std::string>> ensure_started(
    const AppHandle& app) {
  auto& s = slot();
  auto guard = co_await s.mutex.lock();
  // Tests run several applications in one process: each gets a server of
  // its own. In the application there is one state for the process's life.
  const auto same_application = [&app](const LocalMcpRuntime& r) {
    return r.app_handle().state == app.state &&
           r.app_handle().services_double == app.services_double;
  };
  if (s.runtime && s.runtime->serving() && same_application(*s.runtime)) co_return s.runtime;
  if (s.runtime && !same_application(*s.runtime)) s.runtime->shutdown().cancel();

  rt::CancellationToken shutdown;
  auto bindings = std::make_shared<Bindings>();

  namespace ip = boost::asio::ip;
  auto executor = co_await boost::asio::this_coro::executor;
  ip::tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  const ip::tcp::endpoint wanted(ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(wanted.protocol(), ec);
  if (!ec) acceptor.bind(wanted, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec)
    co_return std::unexpected(fmt::format("Failed to bind local MCP server: {}", ec.message()));
  auto local = acceptor.local_endpoint(ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    co_return std::unexpected(
        fmt::format("Failed to read local MCP server address: {}", ec.message()));
  }
  std::string base_url = fmt::format("http://{}:{}/mcp", local.address().to_string(), local.port());

  auto runtime = std::make_shared<LocalMcpRuntime>(app, base_url, shutdown, bindings);

  TransportOptions options;
  options.path = "/mcp";
  std::weak_ptr<const LocalMcpRuntime> weak = runtime;
  options.make_handler = [weak]() -> std::shared_ptr<SessionHandler> {
    auto r = weak.lock();
    if (!r) return nullptr;
    return std::make_shared<VelkMcpService>(std::move(r));
  };
  options.authorize = [weak](const HttpHead& head) -> std::expected<std::string, RpcError> {
    auto r = weak.lock();
    if (!r) return std::unexpected(invalid_request(kInvalidBearer));
    VELK_TRY_VOID(r->binding_from_head(&head));
    // The key is the token itself: its sessions end with its binding.
    return std::string(*bearer_token(*head.header("Authorization")));
  };
  options.shutdown = shutdown;
  options.server_info = Json{{"name", "velk-mcp"}, {"version", app_identity().version}};
  auto transport = Transport::create(std::move(options));
  {
    std::unique_lock lock(bindings->mutex);
    bindings->transport = transport;
  }

  rt::spawn(serve_task(transport, std::move(acceptor), runtime->serving_), "local MCP server");
  log::info(kServerTarget, "Started local VELK MCP server", {log::kv("url", base_url)});
  s.runtime = runtime;
  co_return runtime;
}

}  // namespace velk::assistant::local_mcp
