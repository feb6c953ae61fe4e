#include "status/pid_display.hpp"

#include "status/line_redactor.hpp"
#include "status/redact.hpp"

namespace cfs {

std::string pidForDisplay(std::string_view pid, bool runsOn) {
  const bool holdsSign = findRedactionSign(pid, 0, 0) != std::string_view::npos ||
                         findRedactionSign(pid, 1, 0) != std::string_view::npos;
  // A process id holds neither sign: the usual pid text is shown as it is.
  if (!holdsSign && !runsOn) return std::string(pid);
  std::string shown;
  shown.reserve(pid.size());
  for (std::size_t lf = pid.find('\n'); lf != std::string_view::npos; lf = pid.find('\n')) {
    appendRedacted(shown, pid.substr(0, lf));
    shown += '\n';
    pid.remove_prefix(lf + 1);
  }
  if (!runsOn) {
    appendRedacted(shown, pid);
    return shown;
  }
  // The line is never finished: what the redactor holds back stays unshown.
  LineRedactor lastLine;
  lastLine.feed(pid, shown);
  return shown;
}

}  // namespace cfs
