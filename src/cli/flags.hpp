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

/// What the command line asks for: the settings record and the address to listen on, the help
/// text, or neither because of an error.
struct CommandLine {
  /// The settings; the connector paths derived from pkgDir where -bin or -pid is empty.
  App app{.pkgDir = ".", .runLog = {}, .version = {}, .binPath = {}, .pidPath = {}};
  std::string listen{kDefaultListen};
  bool helpAsked = false;  ///< -h or -help came before any error
  std::string error;  ///< the error line, without its line feed; empty when the flags were read
};

/// Reads the arguments after the program name. The first argument that is not a flag, and
/// everything after it, is ignored; "--" ends the flags.
CommandLine parseCommandLine(std::span<const std::string_view> args);

/// The thirteen-line help text for a program invoked as `programName`.
std::string helpText(std::string_view programName);

}  // namespace cfs
