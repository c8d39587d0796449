// A temporary home and workspace directory for one test, and the raw files
// the tests put into workspaces.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/workspace_config.h"
#include "core/files.h"
#include "support/temp_home.h"

namespace velk::testing {

class WorkspaceTest : public ::testing::Test {
 protected:
  WorkspaceTest() { std::filesystem::create_directories(workspaces()); }

  std::filesystem::path home_dir() const { return home_.user_home(); }
  std::filesystem::path workspaces() const { return home_.root() / "workspaces"; }
  std::filesystem::path ws(const std::string& name) const { return workspaces() / name; }

  static std::filesystem::path config_file(const std::filesystem::path& root) {
    return config::workspace_config::config_path(root);
  }

  // Writes `text` as the workspace's config.json, as any other program could.
  static void write_raw(const std::filesystem::path& root, const std::string& text) {
    std::filesystem::create_directories(root / ".velk");
    std::ofstream(config_file(root), std::ios::binary) << text;
  }

  static std::string read_raw(const std::filesystem::path& root) {
    auto text = files::read(config_file(root));
    return text ? *text : "<unreadable: " + text.error() + ">";
  }

  // The smallest file the reader takes: only the keys without a default.
  static std::string minimal(const std::string& id, std::int64_t updated_at = 2,
                             const std::string& extra = "") {
    return R"({"id":")" + id + R"(","title":"T","createdAt":1,"updatedAt":)" +
           std::to_string(updated_at) + R"(,"defaultAgentId":"m")" + extra + "}";
  }

 private:
  TempHome home_;
};

}  // namespace velk::testing
