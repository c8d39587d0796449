/*
 * Speaks just enough HTTP over a loopback socket to drive a WebDriver server. http_request opens a
 * new connection for each call, sends one request, and parses the answer's body as JSON. start()
 * posts the capabilities and keeps the port and session id, which command() puts in front of each
 * later path; find_css and execute are thin layers over command(). Failures travel back as error
 * strings, with the driver's own JSON included when it refuses a command.
 */
#include "shell/support/webdriver.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velk::testing {

std::expected<HttpAnswer, std::string> http_request(int port, const std::string& method,
                                                    const std::string& path, const Json* body,
                                                    std::chrono::seconds limit) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::unexpected(std::string("socket failed"));
  timeval tv{static_cast<time_t>(limit.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return std::unexpected(std::string("connection refused"));
  }
  // Without a body the payload is empty and the request announces Content-Length: 0.
  const std::string payload = body ? json::dump(*body) : std::string();
  std::string request = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nContent-Type: "
      "application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      method, path, port, payload.size(), payload);
  for (size_t sent = 0; sent < request.size();) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      return std::unexpected(std::string("send failed"));
    }
    sent += static_cast<size_t>(n);
  }
  std::string response;
  char buf[65536];
  while (true) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      close(fd);
      return std::unexpected(std::string("no answer within the time limit"));
    }
    // The peer closed the connection, which also ends an answer that carries no Content-Length.
    if (n == 0) break;
    response.append(buf, static_cast<size_t>(n));
    // Stop once the declared body is complete (the driver may keep the socket).
    auto head_end = response.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      auto cl = response.find("Content-Length: ");
      if (cl == std::string::npos) cl = response.find("content-length: ");
      // A match past the head is text from the body, not a header, and is ignored.
      if (cl != std::string::npos && cl < head_end) {
        // The header name, colon and space take 16 characters; stoul stops at the line's end. With
        // the head ending at offset 80 and a length of 20, the answer is complete at 80 + 4 + 20 =
        // 104 bytes.
        size_t length = std::stoul(response.substr(cl + 16));
        if (response.size() >= head_end + 4 + length) break;
      }
    }
  }
  close(fd);
  HttpAnswer answer;
  if (response.size() < 12) return std::unexpected(std::string("short answer"));
  // In "HTTP/1.1 200 OK" the status begins at offset 9 and has 3 digits, which is why fewer than
  // 12 bytes are rejected above.
  answer.status = std::stoi(response.substr(9, 3));
  auto head_end = response.find("\r\n\r\n");
  std::string text = head_end == std::string::npos ? "" : response.substr(head_end + 4);
  // An empty body is not an error; answer.body then stays as it was default-constructed.
  if (!text.empty()) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected("answer is not JSON: " + text.substr(0, 200));
    answer.body = *parsed;
  }
  return answer;
}

std::expected<WebDriverSession, std::string> WebDriverSession::start(
    int port, const std::string& binary, const std::vector<std::string>& args,
    std::chrono::seconds limit) {
  // Asks the driver to launch the given binary as the browser. Under alwaysMatch, a driver that
  // cannot meet the request must refuse the session.
  Json caps = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  auto answer = http_request(port, "POST", "/session", &caps, limit);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return std::unexpected("session refused: " + json::dump(answer->body));
  WebDriverSession session;
  session.port_ = port;
  // The default of "" sends an answer without an id to the error below.
  session.id_ = answer->body["value"].value("sessionId", "");
  if (session.id_.empty()) return std::unexpected("no session id: " + json::dump(answer->body));
  return session;
}

std::expected<Json, std::string> WebDriverSession::command(const std::string& method,
                                                           const std::string& path,
                                                           const Json& body) {
  // With path "/element" the request goes to /session/<id>/element. A GET drops the body argument,
  // default or not.
  auto answer = http_request(port_, method, "/session/" + id_ + path,
                             method == "GET" ? nullptr : &body, std::chrono::seconds(60));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return std::unexpected(json::dump(answer->body));
  return answer->body["value"];
}

std::expected<std::string, std::string> WebDriverSession::find_css(const std::string& selector) {
  auto value = command("POST", "/element", {{"using", "css selector"}, {"value", selector}});
  if (!value) return std::unexpected(value.error());
  // A found element arrives as an object whose key starts with "element-" and whose value is the
  // id. Matching the prefix avoids spelling out the whole key.
  for (auto& [key, id] : value->items()) {
    if (key.starts_with("element-")) return id.get<std::string>();
  }
  return std::unexpected("no element reference in " + json::dump(*value));
}

std::expected<Json, std::string> WebDriverSession::execute(const std::string& script) {
  // The script is a function body, so it needs its own return to give a value. The endpoint
  // requires args even when there are none.
  return command("POST", "/execute/sync", {{"script", script}, {"args", Json::array()}});
}

std::expected<void, std::string> WebDriverSession::end() {
  // Reports only a failed exchange; the status in the driver's answer is not examined.
  auto answer = http_request(port_, "DELETE", "/session/" + id_, nullptr, std::chrono::seconds(60));
  if (!answer) return std::unexpected(answer.error());
  return {};
}

}  // namespace velk::testing
