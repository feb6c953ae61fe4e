#include "cli/flags.hpp"

#include <array>

#include "common/path.hpp"

namespace cfs {
namespace {

struct FlagSpec {
  std::string_view name;
  std::string_view usage;
  std::string Options::*field;
};

// In ascending byte order of the names, the order of the help text.
constexpr std::array<FlagSpec, 6> kFlags{{
    {"bin", "cloudflared binary", &Options::bin},
    {"listen", "listen address", &Options::listen},
    {"log", "run log", &Options::log},
    {"pid", "cloudflared pidfile", &Options::pid},
    {"pkg", "package dir", &Options::pkg},
    {"version", "version", &Options::version},
}};

const FlagSpec* findFlag(std::string_view name) {
  for (const FlagSpec& flag : kFlags)
    if (flag.name == name) return &flag;
  return nullptr;
}

FlagResult failure(std::string message) {
  FlagResult result;
  result.outcome = FlagOutcome::Error;
  result.message = std::move(message);
  return result;
}

}  // namespace

FlagResult parseFlags(std::span<const std::string_view> args) {
  FlagResult result;
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string_view arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags; what follows is ignored
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + std::string(arg));
    }
    ++next;
    bool hasValue = false;
    std::string_view value;
    if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const FlagSpec* flag = findFlag(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") {
        result.outcome = FlagOutcome::Help;
        return result;
      }
      return failure("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (next == args.size()) return failure("flag needs an argument: -" + std::string(name));
      value = args[next++];
    }
    result.options.*(flag->field) = std::string(value);
  }
  return result;
}

std::string helpText(std::string_view programName) {
  const Options defaults;
  std::string text = "Usage of " + std::string(programName) + ":\n";
  for (const FlagSpec& flag : kFlags) {
    text += "  -";
    text += flag.name;
    text += " string\n    \t";
    text += flag.usage;
    const std::string& def = defaults.*(flag.field);
    if (!def.empty()) {
      text += " (default \"";
      for (const char c : def) {
        if (c == '"' || c == '\\') text += '\\';
        text += c;
      }
      text += "\")";
    }
    text += '\n';
  }
  return text;
}

App makeApp(const Options& options) {
  App app{options.pkg, options.log, options.version, options.bin, options.pid};
  if (app.binPath.empty()) app.binPath = joinPath({options.pkg, "app/bin/cloudflared"});
  if (app.pidPath.empty()) app.pidPath = joinPath({options.pkg, "app/cache/cloudflared.pid"});
  return app;
}

}  // namespace cfs
