// cloudflared-status: a read-only status web server for one Cloudflare Tunnel connector.

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.hpp"
#include "common/standard_error.hpp"
#include "http/router.hpp"
#include "server/log.hpp"
#include "server/memory_policy.hpp"
#include "server/server.hpp"
#include "web/routes.hpp"

int main(int argc, char** argv) {
  cfs::server::applyHeapSettings();

  const std::string_view programName = argc > 0 ? argv[0] : "";
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  const cfs::CommandLine commandLine = cfs::parseCommandLine(args);
  if (commandLine.helpAsked) {
    cfs::writeStandardError(cfs::helpText(programName));
    return 0;
  }
  if (!commandLine.error.empty()) {
    cfs::writeStandardError(commandLine.error + "\n" + cfs::helpText(programName));
    return 2;
  }
  const cfs::App& app = commandLine.app;

  cfs::http::Router router;
  router.add(
      "/", [&app](auto& response, const auto& request) { cfs::servePage(app, response, request); },
      cfs::pageReadsFiles);
  router.add("/api/status", [&app](auto& response, const auto& request) {
    cfs::serveStatus(app, response, request);
  });
  router.add("/logs", [&app](auto& response, const auto& request) {
    cfs::serveLogs(app, response, request);
  });

  const std::string failure = cfs::server::listenAndServe(commandLine.listen, router);
  // Both waits are bounded, so that the process ends promptly whatever standard error does.
  cfs::server::flushLogLines(cfs::server::kLogFlushPatience);
  cfs::writeStandardError(failure + "\n");
  // A thread still held inside file work may go on using app and router: the process ends
  // here without destroying anything.
  std::_Exit(1);
}
