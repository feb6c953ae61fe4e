#include "status/status.hpp"

#include <ctime>

#include "common/local_time.hpp"
#include "common/path.hpp"
#include "common/trim.hpp"
#include "status/pid_display.hpp"
#include "status/process.hpp"
#include "status/settings.hpp"
#include "status/tail.hpp"

namespace cfs {
namespace {

constexpr std::string_view kPackageSettingsFile = "app/.env";
constexpr std::string_view kSharedSecretsFile = "config/secrets.env";

// The keys a snapshot reads. Of the tokens only whether they are empty counts.
constexpr std::string_view kTunnelTokenKey = "CF_TUNNEL_TOKEN";
constexpr std::string_view kConnectorTokenKey = "CLOUDFLARED_TOKEN";
constexpr std::string_view kMetricsEnableKey = "CLOUDFLARED_METRICS_ENABLE";
constexpr std::string_view kMetricsAddressKey = "CLOUDFLARED_METRICS_ADDR";
constexpr std::string_view kMetricsPortKey = "CLOUDFLARED_METRICS_PORT";

// Only these keys are kept, so that a settings file of a million keys costs no more memory
// than one of five.
constexpr std::string_view kPackageKeys[] = {kTunnelTokenKey, kConnectorTokenKey, kMetricsEnableKey,
                                             kMetricsAddressKey, kMetricsPortKey};
constexpr std::string_view kSecretsKeys[] = {kTunnelTokenKey};

constexpr std::string_view kDetailRunning = "Cloudflare Tunnel 运行中";
constexpr std::string_view kDetailConfigured = "已配置但未运行";
constexpr std::string_view kDetailUnconfigured = "未配置";

constexpr std::string_view kMetricsOff = "0";
constexpr std::string_view kDefaultMetricsHost = "127.0.0.1";
constexpr std::string_view kDefaultMetricsPort = "20002";

constexpr std::string_view kRegisteredText = "Registered tunnel connection";

constexpr char kNowFormat[] = "%Y-%m-%d %H:%M:%S";
// "2024-01-31 08:05:09" is 10 + 1 + 8 = 19 characters; the buffer adds one for the NUL, without
// which strftime would return 0 and the text would be empty.
constexpr std::size_t kNowBytes = 19;

// A missing key reads as an empty value.
std::string_view valueOf(const Settings& settings, std::string_view key) {
  const auto found = settings.find(std::string(key));
  return found == settings.end() ? std::string_view() : std::string_view(found->second);
}

std::string_view orDefault(std::string_view value, std::string_view fallback) {
  // A key written with nothing after its "=" gets the fallback too, just like a missing key.
  return value.empty() ? fallback : value;
}

bool isConfigured(const Settings& package, const Settings& secrets) {
  return !valueOf(package, kTunnelTokenKey).empty() ||
         !valueOf(package, kConnectorTokenKey).empty() ||
         !valueOf(secrets, kTunnelTokenKey).empty();
}

std::string metricsAddress(const Settings& package) {
  if (valueOf(package, kMetricsEnableKey) == kMetricsOff) return {};
  std::string address(orDefault(valueOf(package, kMetricsAddressKey), kDefaultMetricsHost));
  address += ':';
  address += orDefault(valueOf(package, kMetricsPortKey), kDefaultMetricsPort);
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
  // Running is tested first, so a live process is reported as running even when no token is found
  // in the settings.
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
  // Trimming comes first, so leading blank lines don't yield an empty result. Without a line feed,
  // find gives npos and substr takes the whole text.
  return trimmed.substr(0, trimmed.find('\n'));
}

Status status(const App& app) {
  const Settings package = readEnvKeys(joinPath({app.pkgDir, kPackageSettingsFile}), kPackageKeys);
  const Settings secrets =
      readEnvKeys(joinPath({parentDir(app.pkgDir), kSharedSecretsFile}), kSecretsKeys);
  const PidFile pid = readPidFile(app.pidPath);
  Tail lastLog = readTail(app.runLog, kStatusLogLines, kRegisteredText);
  const bool configured = isConfigured(package, secrets);
  const bool running = pidRunning(pid.text, app.binPath);

  Status snapshot;
  snapshot.Detail = detailFor(running, configured);
  snapshot.Metrics = metricsAddress(package);
  snapshot.Now = localNow();
  snapshot.CloudflaredVersion = firstLine(app.version);
  snapshot.Registered = lastLog.stream ? lastLog.watchedSeen : holdsRegistration(lastLog.lines);
  snapshot.Version = app.version;
  snapshot.Configured = configured;
  snapshot.Running = running;
  snapshot.PID = pidForDisplay(pid.text, pid.runsOn);
  snapshot.LastLog = std::move(lastLog.lines);
  snapshot.LastLogStream = std::move(lastLog.stream);
  return snapshot;
}

}  // namespace cfs
