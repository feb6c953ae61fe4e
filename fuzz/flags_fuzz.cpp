// Any bytes as an argument vector (arguments separated by NUL bytes, as the kernel hands them
// over): parseFlags agrees with a second reading of the command-line rules, message included,
// and the help text and the derived paths can be built from whatever was parsed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.hpp"
#include "fuzz_check.hpp"

namespace {

std::string* fieldOf(cfs::Options& options, std::string_view name) {
  if (name == "bin") return &options.bin;
  if (name == "listen") return &options.listen;
  if (name == "log") return &options.log;
  if (name == "pid") return &options.pid;
  if (name == "pkg") return &options.pkg;
  if (name == "version") return &options.version;
  return nullptr;
}

cfs::FlagResult referenceParse(std::span<const std::string_view> args) {
  cfs::FlagResult result;
  const auto fail = [&](std::string message) {
    result = {};
    result.outcome = cfs::FlagOutcome::Error;
    result.message = std::move(message);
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
    std::string* field = fieldOf(result.options, name);
    if (field == nullptr) {
      if (name == "h" || name == "help") {
        result = {};
        result.outcome = cfs::FlagOutcome::Help;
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

bool sameOptions(const cfs::Options& a, const cfs::Options& b) {
  return a.listen == b.listen && a.pkg == b.pkg && a.log == b.log && a.version == b.version &&
         a.bin == b.bin && a.pid == b.pid;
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

  const cfs::FlagResult got = cfs::parseFlags(args);
  const cfs::FlagResult want = referenceParse(args);
  FUZZ_CHECK(got.outcome == want.outcome);
  FUZZ_CHECK(got.message == want.message);
  if (got.outcome != cfs::FlagOutcome::Run) return 0;
  FUZZ_CHECK(sameOptions(got.options, want.options));

  const cfs::App app = cfs::makeApp(got.options);
  FUZZ_CHECK(app.pkgDir == got.options.pkg && app.runLog == got.options.log);
  FUZZ_CHECK(!app.binPath.empty() && !app.pidPath.empty());
  if (!got.options.bin.empty()) FUZZ_CHECK(app.binPath == got.options.bin);
  if (!got.options.pid.empty()) FUZZ_CHECK(app.pidPath == got.options.pid);
  const std::string help = cfs::helpText(args.empty() ? "" : args.front());
  FUZZ_CHECK(help.starts_with("Usage of ") && help.ends_with("\n"));
  return 0;
}
