#pragma once
// The command line: six text flags, the help text and the error messages.

#include <span>
#include <string>
#include <string_view>

#include "status/app.hpp"

namespace cfs {

/// The listen address used when -listen is not given: loopback, so that process and log
/// details stay on the host unless the user chooses a LAN address.
inline constexpr std::string_view kDefaultListen = "127.0.0.1:20000";

struct Options {
  std::string listen{kDefaultListen};
  std::string pkg = ".";
  std::string log;
  std::string version;
  std::string bin;
  std::string pid;
};

enum class FlagOutcome { Run, Help, Error };

struct FlagResult {
  FlagOutcome outcome = FlagOutcome::Run;
  Options options;
  std::string message;  ///< the error line, without its line feed, when outcome is Error
};

/// Parses the arguments after the program name. The first argument that is not a flag, and
/// everything after it, is ignored; "--" ends the flags.
FlagResult parseFlags(std::span<const std::string_view> args);

/// The thirteen-line help text for a program invoked as `programName`.
std::string helpText(std::string_view programName);

/// The App of `options`: the connector paths derived from -pkg where -bin or -pid is empty.
App makeApp(const Options& options);

}  // namespace cfs
