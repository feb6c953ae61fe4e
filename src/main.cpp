// cloudflared-status: a read-only status web server for one Cloudflare Tunnel connector.

#include <malloc.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.hpp"
#include "common/standard_error.hpp"
#include "http/router.hpp"
#include "server/log.hpp"
#include "server/server.hpp"
#include "web/routes.hpp"

namespace {

constexpr int kMmapThresholdBytes = 1 << 20;
constexpr int kTrimThresholdBytes = 2 << 20;

}  // namespace

int main(int argc, char** argv) {
  // Every request allocates and frees buffers of tens to hundreds of KiB (file blocks, the
  // body); without these settings glibc returns those pages after each request and the next
  // one faults them in again. Free pages that a crowd of requests leaves below the top of the
  // heap go back when the server falls idle (common/idle_heap.hpp).
  ::mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
  // One heap for every thread: a serving thread started for a slow file would otherwise get a
  // heap of its own, which stays mapped after the thread ends. Threads that run handlers at once
  // then wait on the one heap's lock, which costs little: allocation is a small part of a
  // request, and such threads are few.
  ::mallopt(M_ARENA_MAX, 1);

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
  cfs::server::flushLogLines(cfs::server::kLogFlushPatience);
  cfs::writeStandardError(failure + "\n");
  // A thread still held inside file work may go on using app and router: the process ends
  // here without destroying anything.
  std::_Exit(1);
}
