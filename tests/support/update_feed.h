// A release feed on loopback HTTPS for the updater's tests: a CA and a
// server certificate made with the openssl tool, `openssl s_server -HTTP`
// answering each path with a whole HTTP response the test wrote (status
// line, headers, body: any status, a missing Content-Length, a body cut
// short), and a minisign key pair to sign packages with Debian's minisign.
// Everything lives in a temporary directory removed at the end.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/app_info.h"
#include "core/json.h"
#include "core/process.h"
#include "support/temp_home.h"

namespace velk::testing {

class UpdateFeed {
 public:
  UpdateFeed();
  ~UpdateFeed();
  UpdateFeed(const UpdateFeed&) = delete;
  UpdateFeed& operator=(const UpdateFeed&) = delete;

  // "https://127.0.0.1:PORT/<name>".
  std::string url(const std::string& name) const;
  const std::filesystem::path& ca_file() const { return ca_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The public key file's text, and that text in base64 (how settings hold it).
  const std::string& public_key() const { return public_key_; }
  std::string public_key_base64() const;
  // Feed address "latest.json", the key and the CA.
  UpdaterSettings settings() const;

  // /<name> answers `status` with `body`; Content-Length is the body's
  // size, or `declared_length` when given (a body cut short), or none.
  enum class Length { Exact, None };
  void serve(const std::string& name, int status, const std::string& body,
             Length length = Length::Exact,
             const std::vector<std::pair<std::string, std::string>>& headers = {});
  void serve_cut_short(const std::string& name, const std::string& body,
                       std::size_t declared_length);
  // /<name> is the package `bytes`, signed for `version` on `target` (the
  // trusted comment "VELK <version> <target>"); its feed entry's JSON.
  Json publish_package(const std::string& name, const std::string& bytes,
                       const std::string& version, const std::string& target,
                       Length length = Length::Exact);
  // /<name> is a package of `size` bytes, written to the disk piece by
  // piece (the test never holds it), with an exact Content-Length.
  void serve_large(const std::string& name, std::uint64_t size);
  // The .minisig text of `bytes` by this feed's key, or by a key of its own,
  // with `comment` as its trusted comment.
  std::string sign(const std::string& bytes, bool other_key = false,
                   const std::string& comment = "velk test package") const;
  // "latest.json": the manifest with `platforms` (target -> entry).
  void serve_manifest(const std::string& version, const Json& platforms = Json::object(),
                      const Json& extra = Json::object());

 private:
  TempDir dir_;
  std::filesystem::path www_, ca_;
  std::string public_key_;
  int port_ = 0;
  std::unique_ptr<proc::Child> server_;
};

}  // namespace velk::testing
