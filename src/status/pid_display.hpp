#pragma once
// The pid text as the page and the JSON show it: a pid file that is a settings file by mistake
// (a -pid flag or a link pointed at app/.env) shows no token.

#include <string>
#include <string_view>

namespace cfs {

/// `pid` with each of its lines redacted as a run-log line is, the line feeds between them
/// kept; text without a token or "--token" comes back byte for byte. `runsOn` when the file went
/// on, unread, right after the text's last byte: of its last line, the bytes that the unread
/// ones could still have changed are dropped, so that no start of a token shows.
std::string pidForDisplay(std::string_view pid, bool runsOn);

}  // namespace cfs
