// The embedded table as the build step produced it.
#include "shell/base/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "shell/base/context.h"

namespace velk::shell {
namespace {

// Binary mode and raw stream iterators keep the bytes exact, with no newline translation and no
// skipped whitespace. A path that cannot be opened gives an empty string, so it shows up as a
// content mismatch for an entry that has content.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::filesystem::path asset_dir() { return VELK_ASSET_DIR; }

bool embeds_the_ui() {
  return std::filesystem::path(VELK_ASSET_DIR) !=
         std::filesystem::path(VELK_SOURCE_DIR) / "src" / "shell" / "standin";
}

// Equal counts and a byte comparison for each key work together: the first notices a file left out
// of the table, the second an entry with no matching file or with altered content.
TEST(Assets, EveryKeyDecompressesToItsSourceFile) {
  const AssetTable table(embedded_assets());
  const auto dir = asset_dir();
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) ++files;
  }
  ASSERT_EQ(table.entries().size(), files);
  for (const auto& entry : table.entries()) {
    // The slash must be there and must be cut off below, because joining a folder with an absolute
    // path discards the folder. "/icon.png" becomes "icon.png" inside the asset folder.
    ASSERT_TRUE(entry.key.starts_with("/")) << entry.key;
    auto bytes = AssetTable::decompress(entry);
    ASSERT_TRUE(bytes) << entry.key;
    EXPECT_EQ(*bytes, read(dir / std::string(entry.key.substr(1)))) << entry.key;
    // Small or incompressible files may grow when packed. An empty file may take up to 15 bytes
    // here.
    EXPECT_LT(entry.size, entry.original_size + 16) << entry.key;
  }
  if (embeds_the_ui()) {
    // Adding or removing a UI file changes this exact count.
    EXPECT_EQ(table.entries().size(), 44u);
    for (const char* key : {"/favicon.ico", "/icon.png", "/assets/index.js",
                            "/assets/highlighter.js", "/assets/mermaid.min.js",
                            "/assets/TerminalPanel.js", "/provider-catalog/anthropic-dark.svg",
                            "/mcp-catalog/whimsical.svg", "/icons/opencode.svg"}) {
      EXPECT_NE(table.find(key), nullptr) << key;
    }
  }
}

TEST(Assets, LookupAndTypes) {
  const AssetTable table(embedded_assets());
  const AssetEntry* index = table.find("/index.html");
  ASSERT_NE(index, nullptr);
  // Pointer equality shows that both short forms give the very same entry.
  EXPECT_EQ(table.find("/"), index);
  EXPECT_EQ(table.find(""), index);
  EXPECT_EQ(index->mime, "text/html");
  auto html = AssetTable::decompress(*index);
  ASSERT_TRUE(html);
  EXPECT_TRUE(html->starts_with("<!doctype html>"));
  if (embeds_the_ui()) {
    // The document paints its splash on its own and fetches the script.
    EXPECT_NE(html->find("<div id=\"splash-screen\""), std::string::npos);
    EXPECT_NE(html->find("<style>"), std::string::npos);
    EXPECT_NE(html->find("src=\"/assets/index.js\""), std::string::npos);
    const AssetEntry* script = table.find("/assets/index.js");
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(script->mime, "text/javascript");
  }
  const AssetEntry* icon = table.find("/icon.svg");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->mime, "image/svg+xml");
  // Lookup is exact in case and in the trailing slash.
  EXPECT_EQ(table.find("/INDEX.HTML"), nullptr);
  EXPECT_EQ(table.find("/index.html/"), nullptr);
  EXPECT_EQ(table.find("/missing.js"), nullptr);

  // Routes of the UI get the document; missing files stay missing.
  for (const char* route :
       {"/fleet", "/workspace/0b6c2f0e-1d2a-4c43-9a43-5b1c1e0f7a11", "/settings/"}) {
    EXPECT_EQ(table.find_page(route), index) << route;
  }
  EXPECT_EQ(table.find_page("/icon.svg"), icon);
  for (const char* file : {"/missing.js", "/icons/none.svg", "/INDEX.HTML"}) {
    EXPECT_EQ(table.find_page(file), nullptr) << file;
  }
}

TEST(Assets, CorruptStreamIsAnError) {
  const char junk[] = "not brotli at all";
  // Subtracting one leaves out the terminating NUL, so 17 bytes are passed.
  AssetEntry entry{"/x", "text/plain", junk, sizeof junk - 1, 100};
  EXPECT_FALSE(AssetTable::decompress(entry));
}

// These values are pinned, so a version change has to be repeated here and in the plugin test that
// asks for it.
TEST(Context, WindowAndIdentity) {
  const ShellContext context = generated_shell_context();
  EXPECT_EQ(context.window.label, "main");
  EXPECT_EQ(context.window.title, "VELK");
  EXPECT_EQ(context.window.width, 1280);
  EXPECT_EQ(context.window.height, 800);
  EXPECT_EQ(context.window.background.r, 0x0a);
  EXPECT_EQ(context.window.background.g, 0x0e);
  EXPECT_EQ(context.window.background.b, 0x14);
  EXPECT_EQ(context.window.background.a, 0xff);
  EXPECT_EQ(context.app.version, "26.8.14");
  EXPECT_EQ(context.app.identifier, "local.velk.VELK");
  // At four bytes a pixel this makes 1024 pixels.
  EXPECT_EQ(context.icon_rgba.size(), 4096u);
  // Stops the test before an empty list is indexed.
  ASSERT_EQ(context.updater.endpoints.size(), 1u);
  EXPECT_TRUE(context.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(context.updater.endpoints[0].ends_with("/releases/latest/download/latest.json"));
  EXPECT_EQ(context.updater.pubkey.size(), 152u);
}

}  // namespace
}  // namespace velk::shell
