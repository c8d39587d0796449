#include "assistant/tools/web_http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace velk::assistant::tools::web {

namespace {

struct Exchange {
  const HopRequest* request = nullptr;
  HopResponse response;
  bool headers_done = false;
  bool stopped_on_purpose = false;
  bool refused_socket = false;
};

bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  return true;
}

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() &&
         (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return v;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 1xx one, say): forget the previous one.
    ex.response = HopResponse{};
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int status = 0;
      for (std::size_t i = sp + 1;
           i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        status = status * 10 + (line[i] - '0');
      ex.response.status = status;
    }
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    if (ex.response.status >= 200) ex.headers_done = true;
    return line.size();
  }
  if (iequals_prefix(line, "content-type:")) {
    if (!ex.response.content_type) {
      auto v = trim_ows(line.substr(13));
      ex.response.content_type = visible_ascii(v, true) ? std::string(v) : std::string();
    }
  } else if (iequals_prefix(line, "location:")) {
    if (!ex.response.location) ex.response.location = std::string(trim_ows(line.substr(9)));
  }
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (ex.response.status < 200 || ex.response.status > 299) {
    // Redirects and failures are judged by their headers alone.
    ex.stopped_on_purpose = true;
    return 0;
  }
  auto& body = ex.response.body;
  const std::size_t budget = ex.request->body_budget;
  const std::size_t take = std::min(n, budget - body.size());
  if (take > 0) {
    // Grown by hand into a fresh string, whose reserve is exact (growing in
    // place may round up past the budget).
    if (body.capacity() < body.size() + take) {
      std::string bigger;
      bigger.reserve(std::min(budget, std::max(body.capacity() * 2, body.size() + take)));
      bigger.append(body);
      body.swap(bigger);
    }
    body.append(data, take);
  }
  if (take < n) {
    ex.response.cut = true;
    ex.stopped_on_purpose = true;
    return 0;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& ex = *static_cast<Exchange*>(user);
  return ex.request->abandoned && ex.request->abandoned->load() ? 1 : 0;
}

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& ex = *static_cast<Exchange*>(user);
  if (ex.request->may_connect && !ex.request->may_connect(&address->addr, address->addrlen)) {
    ex.refused_socket = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  ~Easy() {
    if (h) curl_easy_cleanup(h);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
  }
};

}  // namespace

bool visible_ascii(std::string_view text, bool tab_allowed) {
  return std::all_of(text.begin(), text.end(), [&](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u < 0x7f) || (tab_allowed && u == '\t');
  });
}

std::string HopFailure::text() const {
  switch (stage) {
    case Stage::Build:
      return fmt::format("Failed to create HTTP client: {}", message);
    case Stage::Send:
      return fmt::format("{}: {}", words.send, message);
    case Stage::Body:
      return fmt::format("{}: {}", words.body, message);
  }
  return message;
}

std::expected<HopResponse, HopFailure> perform(const HopRequest& request) {
  Easy easy;
  if (!easy.h)
    return std::unexpected(
        HopFailure{HopFailure::Stage::Build, "curl_easy_init failed", request.words});
  for (const auto& h : request.headers) easy.headers = curl_slist_append(easy.headers, h.c_str());
  for (const auto& r : request.resolve) easy.resolve = curl_slist_append(easy.resolve, r.c_str());

  Exchange ex;
  ex.request = &request;
  ex.response.body.reserve(std::min(request.initial_capacity, request.body_budget));
  char error[CURL_ERROR_SIZE] = {0};
  CURL* h = easy.h;
  CURLcode set = CURLE_OK;
  auto opt = [&](CURLoption o, auto v) {
    if (set == CURLE_OK) set = curl_easy_setopt(h, o, v);
  };
  opt(CURLOPT_URL, request.url.c_str());
  opt(CURLOPT_HTTPGET, 1L);
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_PROXY, "");
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_USERAGENT, kUserAgent);
  opt(CURLOPT_TIMEOUT_MS, request.timeout_ms);
  opt(CURLOPT_ERRORBUFFER, error);
  opt(CURLOPT_HEADERFUNCTION, &on_header);
  opt(CURLOPT_HEADERDATA, &ex);
  opt(CURLOPT_WRITEFUNCTION, &on_body);
  opt(CURLOPT_WRITEDATA, &ex);
  opt(CURLOPT_NOPROGRESS, 0L);
  opt(CURLOPT_XFERINFOFUNCTION, &on_progress);
  opt(CURLOPT_XFERINFODATA, &ex);
  opt(CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  opt(CURLOPT_OPENSOCKETDATA, &ex);
  if (easy.headers) opt(CURLOPT_HTTPHEADER, easy.headers);
  if (easy.resolve) opt(CURLOPT_RESOLVE, easy.resolve);
  if (set != CURLE_OK)
    return std::unexpected(
        HopFailure{HopFailure::Stage::Build, curl_easy_strerror(set), request.words});

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_WRITE_ERROR && ex.stopped_on_purpose) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    std::string message = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    if (ex.refused_socket) message = "connection to an unchecked address refused";
    auto stage = ex.headers_done ? HopFailure::Stage::Body : HopFailure::Stage::Send;
    return std::unexpected(HopFailure{stage, std::move(message), request.words});
  }
  if (!ex.headers_done) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    ex.response.status = static_cast<int>(code);
  }
  return std::move(ex.response);
}

}  // namespace velk::assistant::tools::web
