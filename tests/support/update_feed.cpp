/*
 * Sets up keys, certificates and a child `openssl s_server` in a temporary directory, then lets a
 * test decide each answer by writing a file. With -HTTP that server sends a requested file as it
 * stands, so the serve functions write a whole response, status line included, to a file named
 * after the path under www_. Nothing is passed to the running server: writing a name again changes
 * what the next request for it gets. The constructor must finish the keys before it starts the
 * server, and it throws when a step fails, while signing later reuses the key files it left
 * behind.
 */
#include "support/update_feed.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/base64.h"
#include "net/http.h"

namespace velk::testing {

namespace {

// Binary mode brings key and signature texts back byte for byte. A file that cannot be opened
// gives an empty string, not an error.
std::string feed_read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file,
// so a command or request that follows finds it complete.
void feed_write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Runs a tool to its end with `cwd` as its directory, which is why callers can pass bare file
// names. A tool that could not be run and one that ended badly both throw, the second with its
// stderr text.
void feed_run(const std::string& program, std::vector<std::string> args,
              const std::filesystem::path& cwd) {
  proc::Command cmd{.program = program, .args = std::move(args), .cwd = cwd};
  auto out = proc::run_blocking(std::move(cmd));
  if (!out || !out->success())
    throw std::runtime_error(
        fmt::format("{} failed: {}", program, out ? out->stderr_text : out.error().text()));
}

// Binding to port 0 makes the kernel choose a free port, which getsockname then reads back. The
// port is not reserved after the close, so the constructor is ready to try again with another one.
int feed_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// A plain TCP connect is enough to see whether somebody listens; no TLS handshake is made.
bool feed_accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// `length` is written as given and never compared with the body, which is what lets a test promise
// more bytes than it sends. Without a value the header is left out, and only the end of the
// connection marks the end of the body.
std::string feed_response(int status, const std::string& body, std::optional<std::size_t> length,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string text =
      fmt::format("HTTP/1.1 {}\r\nConnection: close\r\n", net::http::status_text(status));
  for (const auto& [k, v] : headers) text += k + ": " + v + "\r\n";
  if (length) text += fmt::format("Content-Length: {}\r\n", *length);
  return text + "\r\n" + body;
}

}  // namespace

UpdateFeed::UpdateFeed()
    : dir_("velk-update-feed"), www_(dir_.path() / "www"), ca_(dir_.path() / "ca.pem") {
  std::filesystem::create_directories(www_);
  const auto& d = dir_.path();
  const std::string openssl = "/usr/bin/openssl";
  // -nodes leaves the private key unencrypted, so openssl does not stop to ask for a passphrase.
  // The extensions mark the certificate as an authority that may sign the server's.
  feed_run(
      openssl,
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=velk-test-ca", "-days", "2", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
      d);
  feed_run(openssl,
           {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
           d);
  feed_write(d / "ext.cnf", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  feed_run(openssl,
           {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf"},
           d);
  // -W makes a key without a password, so that sign() can run unattended. The second pair is just
  // as valid but does not belong to public_key_, which gives tests a well-formed signature by the
  // wrong key.
  feed_run("/usr/bin/minisign", {"-G", "-W", "-p", "feed.pub", "-s", "feed.sec"}, d);
  feed_run("/usr/bin/minisign", {"-G", "-W", "-p", "other.pub", "-s", "other.sec"}, d);
  public_key_ = feed_read(d / "feed.pub");

  // Tries up to five ports. Each server gets up to 100 probes with 50 ms between them, about five
  // seconds, before it is killed and the next port is tried.
  for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
    port_ = feed_free_port();
    // The server looks up requested paths in its working directory, so that is www_, while the
    // certificate and key lie one level up and are named through `d`.
    proc::Command cmd{
        .program = openssl,
        .args = {"s_server", "-quiet", "-accept", fmt::format("127.0.0.1:{}", port_), "-cert",
                 (d / "server.pem").string(), "-key", (d / "server.key").string(), "-HTTP"},
        .cwd = www_};
    auto child = proc::Child::spawn(std::move(cmd), {.stderr_mode = proc::StderrMode::Discard});
    if (!child) throw std::runtime_error("openssl s_server did not start: " + child.error().text());
    auto started = std::make_unique<proc::Child>(std::move(*child));
    for (int i = 0; i < 100 && !feed_accepts(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (feed_accepts(port_))
      server_ = std::move(started);
    else
      started->kill();
  }
  if (!server_) throw std::runtime_error("openssl s_server did not listen");
}

UpdateFeed::~UpdateFeed() {
  if (server_) {
    // The server runs until it is killed, so the kill has to come before the wait, which then
    // collects the ended process. The directory is removed after this, when the members are
    // destroyed.
    server_->kill();
    (void)server_->wait_blocking();
  }
}

std::string UpdateFeed::url(const std::string& name) const {
  return fmt::format("https://127.0.0.1:{}/{}", port_, name);
}

std::string UpdateFeed::public_key_base64() const { return base64_encode(public_key_); }

UpdaterSettings UpdateFeed::settings() const {
  return UpdaterSettings{
      .endpoints = {url("latest.json")}, .pubkey = public_key_base64(), .ca_file = ca_.string()};
}

void UpdateFeed::serve(const std::string& name, int status, const std::string& body, Length length,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  std::optional<std::size_t> declared;
  if (length == Length::Exact) declared = body.size();
  feed_write(www_ / name, feed_response(status, body, declared, headers));
}

// With a 10-byte body and a declared length of 100, the client reads 10 bytes and then meets the
// end of the connection with 90 still owed.
void UpdateFeed::serve_cut_short(const std::string& name, const std::string& body,
                                 std::size_t declared_length) {
  feed_write(www_ / name, feed_response(200, body, declared_length, {}));
}

std::string UpdateFeed::sign(const std::string& bytes, bool other_key,
                             const std::string& comment) const {
  const auto& d = dir_.path();
  feed_write(d / "to-sign", bytes);
  // Removes the previous call's signature, so the text read back below comes from this run. On the
  // first call there is nothing to remove, which is no error. The file names are fixed, so calls
  // on one feed must not overlap.
  std::filesystem::remove(d / "to-sign.minisig");
  feed_run("/usr/bin/minisign",
           {"-S", "-s", other_key ? "other.sec" : "feed.sec", "-m", "to-sign", "-x",
            "to-sign.minisig", "-t", comment},
           d);
  return feed_read(d / "to-sign.minisig");
}

Json UpdateFeed::publish_package(const std::string& name, const std::string& bytes,
                                 const std::string& version, const std::string& target,
                                 Length length) {
  // The signature covers the package bytes alone, not the response head stored in front of them in
  // the served file.
  serve(name, 200, bytes, length, {{"Content-Type", "application/octet-stream"}});
  return Json{{"url", url(name)},
              {"signature", sign(bytes, false, fmt::format("VELK {} {}", version, target))}};
}

void UpdateFeed::serve_large(const std::string& name, std::uint64_t size) {
  std::ofstream out(www_ / name, std::ios::binary | std::ios::trunc);
  // Only the head comes from feed_response, with an empty body but the full size declared; the
  // loop below supplies the body.
  out << feed_response(200, "", size, {{"Content-Type", "application/octet-stream"}});
  const std::string piece(1 << 20, 'p');
  // A size of 2500000 is written as two pieces of 1048576 bytes and a last one of 402848. A size
  // of 0 writes the head only.
  for (std::uint64_t left = size; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    out.write(piece.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

void UpdateFeed::serve_manifest(const std::string& version, const Json& platforms,
                                const Json& extra) {
  // Starting from `extra` means that `version` and a non-empty `platforms` win over the same keys
  // in it. With empty `platforms` the key stays as `extra` has it, or is absent.
  Json manifest = extra;
  manifest["version"] = version;
  if (!platforms.empty()) manifest["platforms"] = platforms;
  serve("latest.json", 200, json::dump(manifest), Length::Exact,
        {{"Content-Type", "application/json"}});
}

}  // namespace velk::testing
