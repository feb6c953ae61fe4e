// The status page as a person sees it: rendered by headless Chromium, checked on its DOM.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "harness.hpp"
#include "support/temp_dir.hpp"

namespace {

using cfs::testing::TempDir;

// Starts the server over a scratch package, has the browser load its root page through a shell
// pipe, and searches the text that comes back. That text is the browser's own serialisation of the
// parsed page, so the expected strings follow its escaping and quoting, not necessarily the bytes
// sent.
constexpr const char* kChromium = "/usr/bin/chromium";

// Chromium's serialisation of the DOM after the page has loaded.
std::string renderedDom(std::uint16_t port, const std::string& profileDir) {
  // The timeout ends a browser that hangs, which closes the pipe and lets the read loop finish;
  // dropping stderr keeps diagnostics out of the DOM text.
  const std::string command =
      std::string("timeout 90 ") + kChromium +
      " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
      " --disable-background-networking --disable-component-update --disable-sync"
      " --user-data-dir=" +
      profileDir + " --dump-dom http://127.0.0.1:" + std::to_string(port) + "/ 2>/dev/null";
  // Stays empty when the pipe cannot be opened; the exit status is ignored, so the caller must
  // check for empty output.
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 65536> chunk{};
    std::size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
    ::pclose(pipe);
  }
  return out;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PageInBrowser, RendersTitleLinksCardsAndLog) {
  if (::access(kChromium, X_OK) != 0) {
    GTEST_SKIP()
        << "chromium is not installed (apt-get install chromium); the page is not rendered";
  }
  TempDir dir;
  // A token but no pid file: the page should show one ok mark and one warning.
  dir.write("app/.env", "CF_TUNNEL_TOKEN=t\n");
  const std::string log = dir.write("run.log", "first <line>\nRegistered tunnel connection\n");
  e2e::Server server({"-pkg", dir.path(), "-log", log, "-version", "v1 & more"});

  const std::string dom = renderedDom(server.port(), dir.path() + "/profile");
  ASSERT_FALSE(dom.empty()) << "chromium printed nothing";
  EXPECT_NE(dom.find("<title>Cloudflare Tunnel</title>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<h1>Cloudflare Tunnel 状态</h1>"), std::string::npos) << dom;
  EXPECT_NE(dom.find(R"(<a class="btn" href="/">刷新</a>)"), std::string::npos) << dom;
  EXPECT_NE(dom.find(R"(<a class="btn" href="/api/status">JSON</a>)"), std::string::npos) << dom;
  EXPECT_NE(dom.find(R"(<a class="btn" href="/logs">日志</a>)"), std::string::npos) << dom;
  EXPECT_EQ(count(dom, R"(<div class="card">)"), 5u) << dom;
  EXPECT_EQ(count(dom, R"(<div class="k">)"), 5u) << dom;
  EXPECT_NE(dom.find(R"(<b class="warn">未运行</b>)"), std::string::npos) << dom;
  EXPECT_NE(dom.find(R"(<b class="ok">已检测到</b>)"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<pre>v1 &amp; more</pre>"), std::string::npos) << dom;
  // Sent raw, <line> would be parsed as an element and come back as a tag; the escaped form shows
  // it arrived as text.
  EXPECT_NE(dom.find("<pre>first &lt;line&gt;\nRegistered tunnel connection\n</pre>"),
            std::string::npos)
      << dom;
  // The tag is left unclosed so that one with attributes matches too.
  EXPECT_EQ(dom.find("<script"), std::string::npos);
}

}  // namespace
