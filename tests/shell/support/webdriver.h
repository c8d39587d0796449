// A minimal WebDriver client over HTTP/1.1 on the loopback interface, enough
// to start a session, find elements, run scripts and take screenshots.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "core/json.h"

namespace velk::testing {

struct HttpAnswer {
  int status = 0;
  Json body;
};

// One request; the whole exchange is bounded by `limit`.
std::expected<HttpAnswer, std::string> http_request(int port, const std::string& method,
                                                    const std::string& path, const Json* body,
                                                    std::chrono::seconds limit);

class WebDriverSession {
 public:
  // Starts a session whose browser is `binary` with `args`.
  static std::expected<WebDriverSession, std::string> start(int port, const std::string& binary,
                                                            const std::vector<std::string>& args,
                                                            std::chrono::seconds limit);
  const std::string& id() const { return id_; }

  std::expected<Json, std::string> command(const std::string& method, const std::string& path,
                                           const Json& body = Json::object());
  std::expected<std::string, std::string> find_css(const std::string& selector);
  std::expected<Json, std::string> execute(const std::string& script);
  std::expected<void, std::string> end();

 private:
  int port_ = 0;
  std::string id_;
};

}  // namespace velk::testing
