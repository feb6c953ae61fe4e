/*
 * Checks the HTML escaper by itself, then the rendered status page byte for byte. The escaper
 * cases compare the text appended to a string and, under a limit, the input position reached. The
 * page cases take the status from runningStatus(), edit it, and expect the reference page with the
 * matching pieces replaced. Those pieces are matched literally, so a change to the fixture or the
 * markup has to be carried into both the reference page and the replacement strings.
 */
#include "web/page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/documents.hpp"
#include "support/escape_within_cases.hpp"
#include "support/status_fixture.hpp"

namespace cfs {
namespace {

using namespace std::literals;

std::string htmlEscaped(std::string_view text) {
  std::string out;
  // With npos as the limit nothing is cut, so one call takes the whole text and the returned
  // position is not needed.
  appendHtmlEscapedWithin(out, text, 0, std::string::npos);
  return out;
}

std::string page(const Status& status) {
  return testing::pageText(status);
}

TEST(HtmlEscape, ReplacesExactlyTheSevenBytes) {
  struct Case {
    std::string_view name, input, want;
  };
  // The sv suffix keeps the NUL inside the input; a view built from a plain literal would end at
  // "a". The expected text is split before "b" because b is a hex digit and would otherwise be
  // read as part of the \xBD escape.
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

// The markup already in the string must come through unescaped: "<pre>" stays as it is and just
// the new "1+1" turns into "1&#43;1".
TEST(HtmlEscape, AppendsToWhatIsAlreadyThere) {
  std::string out = "<pre>";
  appendHtmlEscapedWithin(out, "1+1", 0, std::string::npos);
  EXPECT_EQ(out, "<pre>1&#43;1");
}

// Writing within a limit: a reference that does not fit whole is left for the next call.
TEST(HtmlEscape, StopsBeforeWhatDoesNotFitTheLimit) {
  // Each row gives the text, start position, limit, expected output and expected position. In
  // "a<b", "a" takes 1 byte and "&lt;" takes 4, so a limit of 4 stops after "a" at position 1,
  // while 5 holds both and stops at 2. Starting from 1 with 5 bytes gives "&lt;b" and reaches the
  // end, 3.
  const cfs::testing::EscapeWithinCase cases[] = {
      {"plain run cut at the limit", "abcdef", 0, 3, "abc", 3},
      {"reference one byte short", "a<b", 0, 4, "a", 1},
      {"reference that just fits", "a<b", 0, 5, "a&lt;", 2},
      {"resumed where it stopped", "a<b", 1, 5, "&lt;b", 3},
  };
  cfs::testing::expectEscapedWithin(
      cases, [](std::string& out, std::string_view text, std::size_t from, std::size_t limit) {
        return appendHtmlEscapedWithin(out, text, from, limit);
      });
}

// The whole page of runningStatus(): three line feeds of its own, none at the end.
constexpr std::string_view kReferencePage =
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
    "a &#34;b&#34;\nrun --token &lt;redacted&gt;\n</pre></div></div></body></html>";

using Change = std::pair<std::string_view, std::string_view>;

// `text` with each change's text, which must stand in it exactly once, replaced.
std::string withChanges(std::string text, const std::vector<Change>& changes) {
  // Changes apply in order to the text as already changed, so a replacement must not bring in text
  // that a later change searches for.
  for (const auto& [from, to] : changes) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // EXPECT_NE records the failure but does not stop, and replace() at npos would throw; skipping
    // lets the remaining changes still be checked.
    if (at == std::string::npos) continue;
    // Searched before the replacement, so the new text cannot count as a second match. Starting at
    // `at + 1` catches overlapping matches too.
    EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
    text.replace(at, from.size(), to);
  }
  return text;
}

// The tag is part of the searched text because the words alone also occur in the detail line,
// which would break the exactly-once rule.
constexpr Change kNotConfigured = {"<b class=\"ok\">运行中</b>", "<b class=\"bad\">未配置</b>"};
constexpr Change kNotRegistered = {"<b class=\"ok\">已检测到</b>",
                                   "<b class=\"warn\">未检测到</b>"};
// Just the values go: the "PID " label with its space and the empty detail div stay in the page.
constexpr Change kNoPidNorDetail = {"<div>PID 812</div><div>Cloudflare Tunnel 运行中</div>",
                                    "<div>PID </div><div></div>"};
constexpr Change kNoMetrics = {"Metrics</div>127.0.0.1:20002</div>", "Metrics</div></div>"};
// Matched against escaped output, hence "&#43;" where the version holds a plus sign.
constexpr Change kNoVersion = {"<pre>2024.8.2\nbuilt&#43;1</pre>", "<pre></pre>"};
// Every log line ends with a line feed, the last included, so one stands before the closing tag;
// the version block has none there.
constexpr std::string_view kReferenceLog =
    "<pre>Registered tunnel connection\na &#34;b&#34;\nrun --token &lt;redacted&gt;\n</pre>";
constexpr Change kNoLog = {kReferenceLog, "<pre></pre>"};

struct Variant {
  std::string_view name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*edit)(Status&);
  std::vector<Change> changes;  // from the reference page
};

// An empty change list means the page must equal the reference exactly. The first rows fix the
// precedence of the state label: Running wins whatever Configured says, and Configured chooses
// between the "warn" and "bad" labels once Running is false.
const Variant kVariants[] = {
    {"every field set", [](Status&) {}, {}},
    {"running but not configured", [](Status& s) { s.Configured = false; }, {}},
    {"configured, not running",
     [](Status& s) { s.Running = false; },
     {{"<b class=\"ok\">运行中</b>", "<b class=\"warn\">未运行</b>"}}},
    {"neither running nor configured",
     [](Status& s) { s.Running = s.Configured = false; },
     {kNotConfigured}},
    {"not registered", [](Status& s) { s.Registered = false; }, {kNotRegistered}},
    {"time and first version line are not shown",
     [](Status& s) { s.Now = s.CloudflaredVersion = "not on the page"; },
     {}},
    {"log lines each end with a line feed, NUL replaced",
     [](Status& s) {
       // The s suffix keeps the NUL in the third line. The empty second line still yields its own
       // line feed, giving "one\n\n" before the third.
       s.LastLog = {"one", "", "x<1\0y"s};
     },
     {{kReferenceLog, "<pre>one\n\nx&lt;1\xEF\xBF\xBDy\n</pre>"}}},
    {"empty values stay empty",
     [](Status& s) {
       // The flags are left alone here, so the running and registered labels keep their reference
       // text.
       s.PID = s.Detail = s.Metrics = s.Version = "";
       s.LastLog = {};
     },
     {kNoPidNorDetail, kNoMetrics, kNoVersion, kNoLog}},
    {"empty snapshot",
     [](Status& s) { s = Status{}; },
     {kNotConfigured, kNotRegistered, kNoPidNorDetail, kNoMetrics, kNoVersion, kNoLog}},
};

TEST(RenderPage, WritesTheWholeDocumentForEachSnapshot) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    // A fresh status for each variant keeps one edit from leaking into the next.
    Status status = cfs::testing::runningStatus();
    v.edit(status);
    EXPECT_EQ(page(status), withChanges(std::string(kReferencePage), v.changes));
  }
}

}  // namespace
}  // namespace cfs
