#include "web/page.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace cfs {
namespace {

using namespace std::literals;

std::string htmlEscaped(std::string_view text) {
  std::string out;
  appendHtmlEscaped(out, text);
  return out;
}

std::string page(const Status& status) {
  std::string out;
  renderPage(status, out);
  return out;
}

TEST(HtmlEscape, ReplacesExactlyTheSevenBytes) {
  struct Case {
    std::string_view name, input, want;
  };
  const Case cases[] = {
      {"NUL", "a\0b"sv,
       "a\xEF\xBF\xBD"
       "b"},
      {"double quote", "\"", "&#34;"},
      {"ampersand", "&", "&amp;"},
      {"single quote", "'", "&#39;"},
      {"plus sign", "+", "&#43;"},
      {"less-than sign", "<", "&lt;"},
      {"greater-than sign", ">", "&gt;"},
      {"mixed log line", "x<1 && y>2 'ok' 1+1", "x&lt;1 &amp;&amp; y&gt;2 &#39;ok&#39; 1&#43;1"},
      {"controls pass", "a\tb\rc\nd\x1B", "a\tb\rc\nd\x1B"},
      {"Chinese passes", "已配置但未运行", "已配置但未运行"},
      {"invalid UTF-8 passes", "\xFF\xC0\xAF\xE4\xB8", "\xFF\xC0\xAF\xE4\xB8"},
      {"other punctuation passes", "/=;%#?!`", "/=;%#?!`"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(htmlEscaped(c.input), c.want);
  }
}

TEST(HtmlEscape, AppendsToWhatIsAlreadyThere) {
  std::string out = "<pre>";
  appendHtmlEscaped(out, "1+1");
  EXPECT_EQ(out, "<pre>1&#43;1");
}

TEST(RenderPage, WritesTheWholeDocument) {
  Status status;
  status.Now = "2025-01-02 03:04:05";
  status.Version = "2024.8.2\nbuilt+1";
  status.Configured = true;
  status.Running = true;
  status.PID = "812";
  status.Detail = "Cloudflare Tunnel 运行中";
  status.CloudflaredVersion = "2024.8.2";
  status.Registered = true;
  status.Metrics = "127.0.0.1:20002";
  status.LastLog = {"Registered tunnel connection", "a \"b\"", "run --token <redacted>"};

  EXPECT_EQ(
      page(status),
      "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width,initial-scale=1\"><title>Cloudflare Tunnel</title><style>\n"
      "body{margin:0;background:#0b0f14;color:#d6deeb;font:13px/1.45 "
      "ui-monospace,SFMono-Regular,Menlo,Consolas,monospace}header{height:42px;display:flex;"
      "align-items:center;padding:0 14px;border-bottom:1px solid "
      "#263241;background:#111821}h1{font-size:14px;margin:0}.wrap{padding:14px;display:grid;"
      "gap:12px}.grid{display:grid;grid-template-columns:repeat(auto-fit,minmax(230px,1fr));"
      "gap:8px}.card{border:1px solid #263241;background:#101720;padding:10px}.k{color:#7c8da6}"
      ".ok{color:#3ddc97}.bad{color:#ff6b6b}.warn{color:#f6c177}pre{white-space:pre-wrap;"
      "word-break:break-word;margin:0;max-height:520px;overflow:auto}.btn{display:inline-block;"
      "border:1px solid #334155;color:#d6deeb;text-decoration:none;padding:4px "
      "8px;margin-right:6px;background:#17202b}b{font-weight:700}</style></head><body><header>"
      "<h1>Cloudflare Tunnel 状态</h1></header><div class=\"wrap\"><div><a class=\"btn\" "
      "href=\"/\">刷新</a><a class=\"btn\" href=\"/api/status\">JSON</a><a class=\"btn\" "
      "href=\"/logs\">日志</a></div>\n"
      "<div class=\"grid\"><div class=\"card\"><div class=\"k\">Tunnel</div><b "
      "class=\"ok\">运行中</b><div>PID 812</div><div>Cloudflare Tunnel 运行中</div></div>"
      "<div class=\"card\"><div class=\"k\">注册连接</div><b class=\"ok\">已检测到</b></div>"
      "<div class=\"card\"><div class=\"k\">Metrics</div>127.0.0.1:20002</div>"
      "<div class=\"card\"><div class=\"k\">版本</div><pre>2024.8.2\nbuilt&#43;1</pre></div>"
      "</div>\n"
      "<div class=\"card\"><div class=\"k\">最近日志</div><pre>Registered tunnel connection\n"
      "a &#34;b&#34;\nrun --token &lt;redacted&gt;\n</pre></div></div></body></html>");
}

TEST(RenderPage, HasThreeLineFeedsOfItsOwnAndNoFinalOne) {
  const std::string document = page(Status{});
  EXPECT_EQ(std::count(document.begin(), document.end(), '\n'), 3);
  EXPECT_TRUE(document.starts_with("<!doctype html>"));
  EXPECT_TRUE(document.ends_with("</html>"));
  EXPECT_NE(document.find("<style>\nbody{"), std::string::npos);
  EXPECT_NE(document.find("</a></div>\n<div class=\"grid\">"), std::string::npos);
  EXPECT_NE(document.find("</pre></div></div>\n<div class=\"card\">"), std::string::npos);
}

TEST(RenderPage, LabelsTheTunnelCardByState) {
  struct Case {
    std::string_view name;
    bool running, configured;
    std::string_view label;
  };
  const Case cases[] = {
      {"running, not configured", true, false, "<b class=\"ok\">运行中</b>"},
      {"running and configured", true, true, "<b class=\"ok\">运行中</b>"},
      {"configured, not running", false, true, "<b class=\"warn\">未运行</b>"},
      {"neither", false, false, "<b class=\"bad\">未配置</b>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status status;
    status.Running = c.running;
    status.Configured = c.configured;
    const std::string document = page(status);
    EXPECT_NE(document.find("<div class=\"k\">Tunnel</div>" + std::string(c.label) + "<div>PID "),
              std::string::npos);
  }
}

TEST(RenderPage, LabelsTheRegistrationCard) {
  Status status;
  status.Registered = true;
  EXPECT_NE(page(status).find("注册连接</div><b class=\"ok\">已检测到</b></div>"),
            std::string::npos);
  status.Registered = false;
  EXPECT_NE(page(status).find("注册连接</div><b class=\"warn\">未检测到</b></div>"),
            std::string::npos);
}

TEST(RenderPage, LeavesEmptyValuesEmpty) {
  const std::string document = page(Status{});
  EXPECT_NE(document.find("<div>PID </div><div></div></div>"), std::string::npos);
  EXPECT_NE(document.find("<div class=\"k\">Metrics</div></div>"), std::string::npos);
  EXPECT_NE(document.find("<div class=\"k\">版本</div><pre></pre>"), std::string::npos);
  EXPECT_TRUE(
      document.ends_with("<div class=\"k\">最近日志</div><pre></pre></div></div></body></html>"));
}

TEST(RenderPage, EndsEveryLogLineWithALineFeed) {
  Status status;
  status.LastLog = {"one", "", "x<1\0y"s};
  EXPECT_TRUE(
      page(status).ends_with("<pre>one\n\nx&lt;1\xEF\xBF\xBDy\n</pre></div></div></body></html>"));
}

}  // namespace
}  // namespace cfs
