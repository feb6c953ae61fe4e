#pragma once
// The help text as users read it, for the unit test of the text and the end-to-end tests of where
// it goes.

#include <string>
#include <string_view>

namespace cfs::testing {

/// The thirteen-line help text of a program invoked as `programName`.
inline std::string expectedHelpText(std::string_view programName) {
  return "Usage of " + std::string(programName) +
         ":\n"
         "  -bin string\n"
         "    \tcloudflared binary\n"
         "  -listen string\n"
         "    \tlisten address (default \"127.0.0.1:20000\")\n"
         "  -log string\n"
         "    \trun log\n"
         "  -pid string\n"
         "    \tcloudflared pidfile\n"
         "  -pkg string\n"
         "    \tpackage dir (default \".\")\n"
         "  -version string\n"
         "    \tversion\n";
}

}  // namespace cfs::testing
