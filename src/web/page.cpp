#include "web/page.hpp"

#include <cstddef>
#include <memory>
#include <utility>

#include "common/html_escape.hpp"
#include "web/rendered_body.hpp"
#include "web/streamed_document.hpp"

namespace cfs {
namespace {

// The seven bytes that must not reach the markup as they are: NUL, the two quotes (attribute
// values), & (references), + (kept out of UTF-7 guessing) and the two angle brackets (tags).
// The quotes and the plus sign are written as decimal references.
constexpr HtmlEscaping kPageEscaping = makeHtmlEscaping({
    {'\0', "\xEF\xBF\xBD"},
    {'"', "&#34;"},
    {'&', "&amp;"},
    {'\'', "&#39;"},
    {'+', "&#43;"},
    {'<', "&lt;"},
    {'>', "&gt;"},
});

// The page's fixed text in document order; the escaped values go between the pieces. The
// only line feeds of the document's own are the one after "<style>", the one after the links
// and the one after the grid.
constexpr std::string_view kStyle =
    "body{margin:0;background:#0b0f14;color:#d6deeb;"
    "font:13px/1.45 ui-monospace,SFMono-Regular,Menlo,Consolas,monospace}"
    "header{height:42px;display:flex;align-items:center;padding:0 14px;"
    "border-bottom:1px solid #263241;background:#111821}"
    "h1{font-size:14px;margin:0}"
    ".wrap{padding:14px;display:grid;gap:12px}"
    ".grid{display:grid;grid-template-columns:repeat(auto-fit,minmax(230px,1fr));gap:8px}"
    ".card{border:1px solid #263241;background:#101720;padding:10px}"
    ".k{color:#7c8da6}"
    ".ok{color:#3ddc97}"
    ".bad{color:#ff6b6b}"
    ".warn{color:#f6c177}"
    "pre{white-space:pre-wrap;word-break:break-word;margin:0;max-height:520px;overflow:auto}"
    ".btn{display:inline-block;border:1px solid #334155;color:#d6deeb;text-decoration:none;"
    "padding:4px 8px;margin-right:6px;background:#17202b}"
    "b{font-weight:700}";

constexpr std::string_view kDocumentStart =
    "<!doctype html><html><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
    "<title>Cloudflare Tunnel</title><style>\n";

constexpr std::string_view kTunnelCardStart =
    "</style></head><body><header><h1>Cloudflare Tunnel 状态</h1></header>"
    "<div class=\"wrap\"><div><a class=\"btn\" href=\"/\">刷新</a>"
    "<a class=\"btn\" href=\"/api/status\">JSON</a><a class=\"btn\" href=\"/logs\">日志</a></div>\n"
    "<div class=\"grid\"><div class=\"card\"><div class=\"k\">Tunnel</div>";

constexpr std::string_view kLabelRunning = "<b class=\"ok\">运行中</b>";
constexpr std::string_view kLabelStopped = "<b class=\"warn\">未运行</b>";
constexpr std::string_view kLabelUnconfigured = "<b class=\"bad\">未配置</b>";

constexpr std::string_view kPidStart = "<div>PID ";
constexpr std::string_view kDetailStart = "</div><div>";
constexpr std::string_view kRegisteredCardStart =
    "</div></div><div class=\"card\"><div class=\"k\">注册连接</div>";

constexpr std::string_view kRegisteredYes = "<b class=\"ok\">已检测到</b>";
constexpr std::string_view kRegisteredNo = "<b class=\"warn\">未检测到</b>";

constexpr std::string_view kMetricsCardStart =
    "</div><div class=\"card\"><div class=\"k\">Metrics</div>";
constexpr std::string_view kVersionCardStart =
    "</div><div class=\"card\"><div class=\"k\">版本</div><pre>";
constexpr std::string_view kLogCardStart =
    "</pre></div></div>\n<div class=\"card\"><div class=\"k\">最近日志</div><pre>";
constexpr std::string_view kDocumentEnd = "</pre></div></div></body></html>";

std::string_view stateLabel(const Status& status) noexcept {
  if (status.Running) return kLabelRunning;
  if (status.Configured) return kLabelStopped;
  return kLabelUnconfigured;
}

std::string_view registeredLabel(const Status& status) noexcept {
  return status.Registered ? kRegisteredYes : kRegisteredNo;
}

}  // namespace

std::size_t appendHtmlEscapedWithin(std::string& out, std::string_view text, std::size_t from,
                                    std::size_t limit) {
  return appendEscapedWithin(out, text, from, limit, kPageEscaping);
}

namespace {

// The page before the log: the fixed texts with the values between them.
constexpr HeadPiece kHeadPieces[] = {
    fixedText(kDocumentStart),
    fixedText(kStyle),
    fixedText(kTunnelCardStart),
    unescapedText(stateLabel),
    fixedText(kPidStart),
    escapedText(fieldText<&Status::PID>),
    fixedText(kDetailStart),
    escapedText(fieldText<&Status::Detail>),
    fixedText(kRegisteredCardStart),
    unescapedText(registeredLabel),
    fixedText(kMetricsCardStart),
    escapedText(fieldText<&Status::Metrics>),
    fixedText(kVersionCardStart),
    escapedText(fieldText<&Status::Version>),
    fixedText(kLogCardStart),
};

// The page in document order: the pieces above, then for each log line the line escaped and
// its line feed, then the end of the document.
class PageDocument final : public RenderedBody {
 public:
  explicit PageDocument(const Status& status) noexcept
      : RenderedBody(appendHtmlEscapedWithin, kHeadPieces, status) {}

 private:
  DocumentPiece linePiece(std::size_t line, int part) const override {
    return part == 0 ? DocumentPiece{snapshot().LastLog[line], true} : DocumentPiece{"\n", false};
  }
  DocumentPiece endPiece() const override { return {kDocumentEnd, false}; }
};

// The log lines of a long tail, read again as the page is sent.
constexpr LogLineForm kStreamedLines{
    "", "", "\n", kDocumentEnd, kDocumentEnd, appendHtmlEscapedWithin,
    // "&amp;" and the decimal references are the longest replacements.
    5, nullptr};

}  // namespace

std::unique_ptr<http::BodySource> pageBody(Status status) {
  if (std::shared_ptr<TailStream> stream = status.LastLogStream) {
    return std::make_unique<StreamedDocument>(kHeadPieces, appendHtmlEscapedWithin, kStreamedLines,
                                              std::move(status), std::move(stream));
  }
  return std::make_unique<OwningBody<PageDocument, Status>>(std::move(status));
}

}  // namespace cfs
