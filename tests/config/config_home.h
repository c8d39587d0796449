// A temporary HOME and VELK_HOME for one test: nothing touches the real
// home. The application home is <root>/user/.velk and is not created, so
// that first starts can be tested; the previous environment comes back
// after.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace velk::testing {

class ConfigHome {
 public:
  ConfigHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velk-config-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    std::filesystem::create_directories(user());
    save("HOME", home_);
    save("VELK_HOME", velk_home_);
    ::setenv("HOME", user().c_str(), 1);
    ::setenv("VELK_HOME", velk().c_str(), 1);
  }
  ~ConfigHome() {
    restore("HOME", home_);
    restore("VELK_HOME", velk_home_);
    std::error_code ec;
    std::filesystem::permissions(velk(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }
  ConfigHome(const ConfigHome&) = delete;
  ConfigHome& operator=(const ConfigHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path user() const { return root_ / "user"; }
  std::filesystem::path velk() const { return user() / ".velk"; }
  std::filesystem::path config() const { return velk() / "config.json"; }

 private:
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot)
      ::setenv(name, slot->c_str(), 1);
    else
      ::unsetenv(name);
  }

  std::filesystem::path root_;
  std::optional<std::string> home_, velk_home_;
};

}  // namespace velk::testing
