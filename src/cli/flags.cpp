/*
 * Turns program arguments into a CommandLine, driven by one table that ties each flag name to its
 * help wording and to an accessor for the string it sets. The parser writes through that accessor,
 * and the help text reads defaults through it from a fresh record. Arguments are taken left to
 * right, and the first error or help request discards what was read so far. Connector paths are
 * filled in last, because they depend on the final package directory.
 */
#include "cli/flags.hpp"

#include <array>

#include "common/path.hpp"

namespace cfs {
namespace {

struct FlagSpec {
  std::string_view name;
  std::string_view usage;
  // Returns a reference into the record passed in, so it serves both for reading and for assigning
  // and must not outlive that record.
  std::string& (*field)(CommandLine&);
};

// In ascending byte order of the names, the order of the help text.
constexpr std::array<FlagSpec, 6> kFlags{{
    {"bin", "cloudflared binary", [](CommandLine& c) -> std::string& { return c.app.binPath; }},
    {"listen", "listen address", [](CommandLine& c) -> std::string& { return c.listen; }},
    {"log", "run log", [](CommandLine& c) -> std::string& { return c.app.runLog; }},
    {"pid", "cloudflared pidfile", [](CommandLine& c) -> std::string& { return c.app.pidPath; }},
    {"pkg", "package dir", [](CommandLine& c) -> std::string& { return c.app.pkgDir; }},
    {"version", "version", [](CommandLine& c) -> std::string& { return c.app.version; }},
}};

const FlagSpec* findFlag(std::string_view name) {
  for (const FlagSpec& flag : kFlags)
    if (flag.name == name) return &flag;
  return nullptr;
}

CommandLine failure(std::string error) {
  CommandLine result;
  result.error = std::move(error);
  return result;
}

// The connector lives in the package unless the command line says otherwise; an empty value
// given explicitly (-bin=) counts as not given.
void deriveConnectorPaths(App& app) {
  if (app.binPath.empty()) app.binPath = joinPath({app.pkgDir, "app/bin/cloudflared"});
  if (app.pidPath.empty()) app.pidPath = joinPath({app.pkgDir, "app/cache/cloudflared.pid"});
}

}  // namespace

CommandLine parseCommandLine(std::span<const std::string_view> args) {
  CommandLine result;
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string_view arg = args[next];
    // A lone "-" also stops here, as an ordinary argument rather than an error.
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
    // Only the first '=' splits, so "-listen=a=b" gives the value "a=b".
    if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const FlagSpec* flag = findFlag(name);
    if (flag == nullptr) {
      // Reached only for names not in the table; "-h=x" asks for help too, its value being
      // ignored.
      if (name == "h" || name == "help") {
        CommandLine help;
        help.helpAsked = true;
        return help;
      }
      return failure("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (next == args.size()) return failure("flag needs an argument: -" + std::string(name));
      // The next argument is taken whatever it looks like: "-log -pid" sets the run log to "-pid".
      value = args[next++];
    }
    // A repeated flag overwrites the earlier value, so the last one wins.
    flag->field(result) = std::string(value);
  }
  deriveConnectorPaths(result.app);
  return result;
}

std::string helpText(std::string_view programName) {
  CommandLine defaults;
  std::string text = "Usage of " + std::string(programName) + ":\n";
  for (const FlagSpec& flag : kFlags) {
    text += "  -";
    text += flag.name;
    text += " string\n    \t";
    text += flag.usage;
    // These defaults have not been through deriveConnectorPaths, so bin and pid are empty here and
    // show no default.
    const std::string& value = flag.field(defaults);
    if (!value.empty()) {
      text += " (default \"";
      for (const char c : value) {
        if (c == '"' || c == '\\') text += '\\';
        text += c;
      }
      text += "\")";
    }
    text += '\n';
  }
  return text;
}

}  // namespace cfs
