// Any bytes as an argument vector (arguments separated by NUL bytes, as the kernel hands them
// over): parseCommandLine agrees with a second reading of the command-line rules, error text
// included, and the help text and the derived paths can be built from whatever was parsed.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.hpp"
#include "fuzz_check.hpp"

namespace {

std::string* fieldOf(cfs::CommandLine& commandLine, std::string_view name) {
  if (name == "bin") return &commandLine.app.binPath;
  if (name == "listen") return &commandLine.listen;
  if (name == "log") return &commandLine.app.runLog;
  if (name == "pid") return &commandLine.app.pidPath;
  if (name == "pkg") return &commandLine.app.pkgDir;
  if (name == "version") return &commandLine.app.version;
  return nullptr;
}

// The flags as given, before the connector paths are derived.
cfs::CommandLine referenceParse(std::span<const std::string_view> args) {
  cfs::CommandLine result;
  const auto fail = [&](std::string message) {
    result = {};
    result.error = std::move(message);
    return result;
  };
  for (std::size_t i = 0; i < args.size();) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    ++i;
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail("bad flag syntax: " + std::string(arg));
    std::string_view value;
    bool hasValue = false;
    if (const std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      hasValue = true;
    }
    std::string* field = fieldOf(result, name);
    if (field == nullptr) {
      if (name == "h" || name == "help") {
        result = {};
        result.helpAsked = true;
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (i == args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    *field = value;
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  for (std::size_t start = 0; start < bytes.size();) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string_view::npos) end = bytes.size();
    args.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }

  const cfs::CommandLine got = cfs::parseCommandLine(args);
  const cfs::CommandLine given = referenceParse(args);
  FUZZ_CHECK(got.helpAsked == given.helpAsked);
  FUZZ_CHECK(got.error == given.error);
  if (got.helpAsked || !got.error.empty()) return 0;
  FUZZ_CHECK(got.listen == given.listen);
  FUZZ_CHECK(got.app.pkgDir == given.app.pkgDir && got.app.runLog == given.app.runLog &&
             got.app.version == given.app.version);
  // Connector paths given are kept; those left empty are derived, and never empty.
  FUZZ_CHECK(!got.app.binPath.empty() && !got.app.pidPath.empty());
  if (!given.app.binPath.empty()) FUZZ_CHECK(got.app.binPath == given.app.binPath);
  if (!given.app.pidPath.empty()) FUZZ_CHECK(got.app.pidPath == given.app.pidPath);
  const std::string help = cfs::helpText(args.empty() ? "" : args.front());
  FUZZ_CHECK(help.starts_with("Usage of ") && help.ends_with("\n"));
  return 0;
}
