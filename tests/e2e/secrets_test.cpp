// Secrets: no token from the run log and no token value of the settings files reaches any
// response of any route.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "package.hpp"
#include "route_answer.hpp"

namespace {

using e2e::getBody;
using e2e::Package;

// token-char = ALPHA / DIGIT / "_" / "+" / "\" / "/" / "=" / "." / "-"
constexpr std::string_view kTokenChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_+\\/=.-";
// Bytes that stop a run of token characters, and other filler around tokens.
const std::string kStoppers[] = {" ", "\t", "\"", ":", ",", "'", "\xC3\xA9", "[", "]", "\r", "<"};

class SecretMaker {
 public:
  explicit SecretMaker(std::uint32_t seed) : random_(seed) {}

  std::size_t below(std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_);
  }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }

  /// "eyJ" and 40 to 90 token characters.
  std::string token() {
    std::string out = "eyJ";
    const std::size_t length = 40 + below(51);
    while (out.size() < 3 + length) out += kTokenChars[below(kTokenChars.size())];
    return out;
  }
  /// A clear-text secret as it may follow "--token": no token form, no line end.
  std::string clearSecret() {
    std::string out = "S3CR";
    for (int i = 0; i < 24; ++i) out += kTokenChars[below(62)];
    return out;
  }
  std::string stopper() { return kStoppers[below(std::size(kStoppers))]; }
  /// Harmless text that shares bytes with tokens.
  std::string filler() {
    static const std::string kWords[] = {"INF",      "tunnel",  "connIndex=0", "eyJ",
                                         "eyJshort", "--tok",   "-token",      "run",
                                         "=",        "abc/def", "2025-01-02"};
    return kWords[below(std::size(kWords))];
  }

 private:
  std::mt19937 random_;
};

/// `body` with the escapes of its route undone (HTML references for the page, string escapes
/// for the JSON), so that a secret is found in the form in which it was written.
std::string unescaped(const std::string& target, std::string_view body) {
  constexpr std::pair<std::string_view, char> kHtml[] = {{"&#43;", '+'}, {"&amp;", '&'},
                                                         {"&lt;", '<'},  {"&gt;", '>'},
                                                         {"&#34;", '"'}, {"&#39;", '\''}};
  std::string out;
  for (std::size_t at = 0; at < body.size();) {
    bool replaced = false;
    if (target == "/" && body[at] == '&') {
      for (const auto& [reference, c] : kHtml) {
        if (body.substr(at, reference.size()) == reference) {
          out += c;
          at += reference.size();
          replaced = true;
          break;
        }
      }
    } else if (target == "/api/status" && body[at] == '\\' && at + 1 < body.size() &&
               (body[at + 1] == '\\' || body[at + 1] == '"')) {
      out += body[at + 1];
      at += 2;
      replaced = true;
    }
    if (!replaced) out += body[at++];
  }
  return out;
}

/// Every piece of 12 bytes of a secret, each of which must stay out of every response.
constexpr std::size_t kPiece = 12;

void addPieces(const std::string& secret, std::unordered_set<std::string>& pieces) {
  for (std::size_t at = 0; at + kPiece <= secret.size(); ++at)
    pieces.insert(secret.substr(at, kPiece));
}

/// The first piece of a secret found in `text`, or nothing.
std::optional<std::string> leakedPiece(std::string_view text,
                                       const std::unordered_set<std::string>& pieces) {
  for (std::size_t at = 0; at + kPiece <= text.size(); ++at) {
    const std::string piece(text.substr(at, kPiece));
    if (pieces.contains(piece)) return piece;
  }
  return std::nullopt;
}

TEST(HostileSecrets, NoTokenReachesAnyResponseOfAnyRoute) {
  constexpr int kRounds = 12;
  Package p;
  e2e::Server server(p.args());
  SecretMaker make(20250102);
  const std::string targets[] = {"/",         "/api/status", "/logs",        "/logs?n=1",
                                 "/logs?n=7", "/logs?n=220", "/logs?n=1000", "/logs?n=abc"};

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> secrets;
    std::unordered_set<std::string> pieces;

    // Settings files: the token keys at random places among other lines, the token written
    // bare, quoted, with blanks or with CR line ends.
    const auto settingsFile = [&](std::initializer_list<std::string_view> keys) {
      std::vector<std::string> lines = {
          "# settings", "CLOUDFLARED_METRICS_ENABLE=1",
          "CLOUDFLARED_METRICS_PORT=2000" + std::to_string(round % 10), "OTHER=value"};
      for (const std::string_view key : keys) {
        const std::string token = make.token();
        secrets.push_back(token);
        std::string value = token;
        if (make.chance(25)) value = "\"" + token + "\"";
        if (make.chance(20)) value = " " + value + " ";
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(make.below(lines.size() + 1)),
                     std::string(key) + "=" + value);
      }
      std::string content;
      for (const std::string& line : lines) content += line + (make.chance(30) ? "\r\n" : "\n");
      return content;
    };
    p.dir.write("pkg/app/.env", settingsFile({"CF_TUNNEL_TOKEN", "CLOUDFLARED_TOKEN"}));
    p.dir.write("config/secrets.env", settingsFile({"CF_TUNNEL_TOKEN"}));
    const std::vector<std::string> settingsTokens = secrets;

    // The run log: lines of filler with tokens (fresh ones and those of the settings files)
    // and "--token" options at random places.
    std::string log;
    const int lines = 150 + static_cast<int>(make.below(300));
    for (int i = 0; i < lines; ++i) {
      std::string line = "2025-01-02T03:04:05Z INF ";
      const int pieces = 1 + static_cast<int>(make.below(6));
      for (int k = 0; k < pieces; ++k) {
        const std::size_t kind = make.below(10);
        if (kind < 3) {
          const std::string token =
              make.chance(50) ? settingsTokens[make.below(settingsTokens.size())] : make.token();
          secrets.push_back(token);
          line += (make.chance(30) ? std::string("abc=") : "") + token;
        } else if (kind == 3) {
          const std::string secret = make.chance(50) ? make.clearSecret() : make.token();
          secrets.push_back(secret);
          line += "--token" + std::string(make.chance(70) ? " " : "=") + secret;
        } else {
          line += make.filler();
        }
        line += make.stopper();
      }
      log += line + (make.chance(20) ? "\r\n" : "\n");
    }
    p.dir.write("run.log", log);

    for (const std::string& secret : secrets) addPieces(secret, pieces);
    for (const std::string& target : targets) {
      SCOPED_TRACE(target);
      const std::string body = getBody(server.port(), target);
      const std::optional<std::string> leaked = leakedPiece(unescaped(target, body), pieces);
      ASSERT_FALSE(leaked) << "a piece of a secret, " << *leaked << ", in\n" << body;
    }
  }
}

TEST(HostileSecrets, APidFileThatIsTheSettingsFileShowsNoToken) {
  SecretMaker make(20250103);
  const std::string token = make.token(), clear = make.clearSecret();
  std::unordered_set<std::string> pieces;
  addPieces(token, pieces);
  addPieces(clear, pieces);
  Package p;
  p.dir.write("pkg/app/.env", "CF_TUNNEL_TOKEN=" + token + "\nEXTRA=--token " + clear +
                                  "\nCLOUDFLARED_METRICS_PORT=20003\n");
  // The pid file a link to the settings file, or the flag pointed at it.
  std::filesystem::create_directories(std::filesystem::path(p.pid).parent_path());
  std::filesystem::create_symlink(p.env, p.pid);
  std::vector<std::string> pointedAtIt = p.args();
  pointedAtIt.insert(pointedAtIt.end(), {"-pid", p.env});
  for (const std::vector<std::string>& args : {p.args(), pointedAtIt}) {
    SCOPED_TRACE(args.size() == 4 ? "link" : "flag");
    e2e::Server server(args);
    // Each line redacted as a log line is, in the JSON's escapes.
    const std::string pid =
        R"("pid":"CF_TUNNEL_TOKEN=\u003ctoken-redacted\u003e\nEXTRA=--token \u003credacted\u003e)"
        R"(\nCLOUDFLARED_METRICS_PORT=20003")";
    const std::string json = getBody(server.port(), "/api/status");
    EXPECT_NE(json.find(pid), std::string::npos) << json;
    for (const std::string target : {"/", "/api/status"}) {
      SCOPED_TRACE(target);
      const std::string body = getBody(server.port(), target);
      const std::optional<std::string> leaked = leakedPiece(unescaped(target, body), pieces);
      EXPECT_FALSE(leaked) << "a piece of a secret, " << *leaked << ", in\n" << body;
    }
  }
}

}  // namespace
