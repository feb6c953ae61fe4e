#include "status/status.hpp"

#include <ctime>

#include "common/local_time.hpp"
#include "common/path.hpp"
#include "common/trim.hpp"
#include "status/process.hpp"
#include "status/settings.hpp"
#include "status/tail.hpp"

namespace cfs {
namespace {

constexpr std::string_view kPackageSettingsFile = "app/.env";
constexpr std::string_view kSharedSecretsFile = "config/secrets.env";

constexpr std::string_view kDetailRunning = "Cloudflare Tunnel 运行中";
constexpr std::string_view kDetailConfigured = "已配置但未运行";
constexpr std::string_view kDetailUnconfigured = "未配置";

constexpr std::string_view kMetricsOff = "0";
constexpr std::string_view kDefaultMetricsHost = "127.0.0.1";
constexpr std::string_view kDefaultMetricsPort = "20002";

constexpr std::string_view kRegisteredText = "Registered tunnel connection";

constexpr char kNowFormat[] = "%Y-%m-%d %H:%M:%S";
constexpr std::size_t kNowBytes = 19;

// A missing key reads as an empty value.
std::string_view valueOf(const Settings& settings, const std::string& key) {
  const auto found = settings.find(key);
  return found == settings.end() ? std::string_view() : std::string_view(found->second);
}

std::string_view orDefault(std::string_view value, std::string_view fallback) {
  return value.empty() ? fallback : value;
}

bool isConfigured(const Settings& package, const Settings& secrets) {
  return !valueOf(package, "CF_TUNNEL_TOKEN").empty() ||
         !valueOf(package, "CLOUDFLARED_TOKEN").empty() ||
         !valueOf(secrets, "CF_TUNNEL_TOKEN").empty();
}

std::string metricsAddress(const Settings& package) {
  if (valueOf(package, "CLOUDFLARED_METRICS_ENABLE") == kMetricsOff) return {};
  std::string address(orDefault(valueOf(package, "CLOUDFLARED_METRICS_ADDR"), kDefaultMetricsHost));
  address += ':';
  address += orDefault(valueOf(package, "CLOUDFLARED_METRICS_PORT"), kDefaultMetricsPort);
  return address;
}

// Only the kept lines count, as redacted: a registration further back in the log, or one cut
// away with a "--token" option before it, is not seen. The phrase holds no line feed, so each
// line is searched on its own.
bool holdsRegistration(const LineList& lines) {
  for (const std::string_view line : lines) {
    if (line.find(kRegisteredText) != std::string_view::npos) return true;
  }
  return false;
}

std::string_view detailFor(bool running, bool configured) {
  if (running) return kDetailRunning;
  return configured ? kDetailConfigured : kDetailUnconfigured;
}

}  // namespace

std::string localNow() {
  const std::tm local = localTimeNow();
  char text[kNowBytes + 1] = {};
  const std::size_t written = std::strftime(text, sizeof text, kNowFormat, &local);
  return std::string(text, written);
}

std::string_view firstLine(std::string_view text) noexcept {
  const std::string_view trimmed = trimSpace(text);
  return trimmed.substr(0, trimmed.find('\n'));
}

Status status(const App& app) {
  const Settings package = readEnv(joinPath({app.pkgDir, kPackageSettingsFile}));
  const Settings secrets = readEnv(joinPath({parentDir(app.pkgDir), kSharedSecretsFile}));
  std::string pid = readPid(app.pidPath);
  Tail lastLog = readTail(app.runLog, kStatusLogLines, kRegisteredText);
  const bool configured = isConfigured(package, secrets);
  const bool running = pidRunning(pid, app.binPath);

  Status snapshot;
  snapshot.Detail = detailFor(running, configured);
  snapshot.Metrics = metricsAddress(package);
  snapshot.Now = localNow();
  snapshot.CloudflaredVersion = firstLine(app.version);
  snapshot.Registered = lastLog.stream ? lastLog.watchedSeen : holdsRegistration(lastLog.lines);
  snapshot.Version = app.version;
  snapshot.Configured = configured;
  snapshot.Running = running;
  snapshot.PID = std::move(pid);
  snapshot.LastLog = std::move(lastLog.lines);
  snapshot.LastLogStream = std::move(lastLog.stream);
  return snapshot;
}

}  // namespace cfs
