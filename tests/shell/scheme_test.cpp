// The application's scheme, the values injected before the first script,
// and the web view's storage under the application's home.
#include <gtest/gtest.h>

#include "shell/support/harness.h"
#include "shell/support/xvfb.h"

namespace velk::testing {
namespace {

// The inline script in the head records what it sees of __VELK__ the moment it runs, so values
// injected any later would leave 'missing' in window.__early.
HarnessOptions pages() {
  HarnessOptions options;
  options.files["/index.html"] = {
      "text/html",
      "<!doctype html><html><head><script>window.__early = typeof __VELK__ === 'object' ? "
      "__VELK__.os.platform : 'missing';</script></head><body><div id=\"root\"></div>"
      "<iframe id=\"same\" src=\"/frame.html\"></iframe></body></html>"};
  options.files["/frame.html"] = {"text/html", "<!doctype html><p>frame</p>"};
  options.files["/app.js"] = {"text/javascript", "export const x = 1;\n"};
  // The key holds a real space while the test asks for a%20b.svg, so the file is found only if the
  // path is decoded before the lookup.
  options.files["/logos/a b.svg"] = {"image/svg+xml",
                                     "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"};
  return options;
}

TEST(Scheme, ServesAssetsByPathWithTheirTypeAndAnswers404Otherwise) {
  Harness harness(pages());
  auto r = harness.eval(R"(
    const probe = async (path) => {
      const response = await fetch(path);
      return [response.status, response.headers.get('content-type'), (await response.text()).length];
    };
    return {
      root: await probe('/'),
      js: await probe('/app.js?v=2'),
      spaced: await probe('/logos/a%20b.svg'),
      missing: await probe('/missing.js'),
      upper: await probe('/APP.JS'),
      route: await probe('/workspace/abc'),
    };
  )");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["root"][0], 200);
  EXPECT_EQ((*r)["root"][1], "text/html");
  // The query ?v=2 plays no part in the lookup, and 20 is the length of the script's text with its
  // newline.
  EXPECT_EQ((*r)["js"], (Json{200, "text/javascript", 20}));
  EXPECT_EQ((*r)["spaced"][0], 200);
  EXPECT_EQ((*r)["spaced"][1], "image/svg+xml");
  EXPECT_EQ((*r)["missing"][0], 404);
  EXPECT_EQ((*r)["upper"][0], 404);
  // A path without a file extension gets the index page, compared here by status, type and length,
  // while the unknown /missing.js gets 404.
  EXPECT_EQ((*r)["route"], (*r)["root"]);
}

TEST(Scheme, OsValuesExistBeforeThePageScriptsAndOnlyInTheTopDocument) {
  Harness harness(pages());
  // The frame may still be loading here. Waiting only when it is not complete matters, because a
  // load event that has already fired would never resolve the promise.
  auto r = harness.eval(R"(
    const frame = document.getElementById('same');
    if (!frame.contentDocument || frame.contentDocument.readyState !== 'complete') {
      await new Promise((resolve) => frame.addEventListener('load', resolve, {once: true}));
    }
    return {early: window.__early, os: __VELK__.os, frame: typeof frame.contentWindow.__VELK__};
  )");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["early"], "linux");
  EXPECT_EQ((*r)["os"]["family"], "unix");
  EXPECT_EQ((*r)["os"]["eol"], "\n");
  EXPECT_FALSE((*r)["os"]["arch"].get<std::string>().empty());
  EXPECT_EQ((*r)["frame"], "undefined");
}

TEST(Storage, LocalStorageLivesUnderTheApplicationHome) {
  const auto home = fresh_dir("storage-home");
  {
    Harness first(HarnessOptions{.home = home});
    auto r = first.eval(
        "localStorage.setItem('velk.theme', 'dark'); sessionStorage.setItem('s', '1');"
        "return localStorage.getItem('velk.theme');");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "dark");
  }
  // The data lands in files under the home, not anywhere else.
  bool written = run_until([&] {
    // With an error code, a directory that does not exist yet gives the end iterator instead of
    // throwing, so the poll simply tries again.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home / "webview", ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // Leaving out the first letter matches both "Local" and "local" in the path.
      if (it->is_regular_file() && it->path().string().find("ocal") != std::string::npos)
        return true;
    }
    return false;
  });
  EXPECT_TRUE(written);
  // A new harness on the same home can know the value only from what the first one stored.
  Harness second(HarnessOptions{.home = home});
  auto r = second.eval("return localStorage.getItem('velk.theme');");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "dark");
}

}  // namespace
}  // namespace velk::testing
