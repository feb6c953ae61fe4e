#pragma once
// Reads the bytes that one connection received as the replies to the requests sent on it, in
// order, and says whether every byte belongs to a well-formed reply: whole replies, then at
// most one reply cut short where the connection ended, and nothing after it.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

/// What one request must get.
struct Expectation {
  bool head = false;  ///< a HEAD request: the reply carries no body
  int status = 200;
  bool dated = true;  ///< carries a Date field; refusals of unreadable requests carry none
  /// True when `body` may be the whole body of the reply (`whole`), or the beginning of one.
  std::function<bool(std::string_view body, bool whole)> bodyFits;
};

struct StreamReport {
  int whole = 0;      ///< replies received complete and well formed
  bool cut = false;   ///< a reply began and the connection ended before its end
  std::string fault;  ///< what is wrong with the first bytes that are not a reply or the
                      ///< beginning of one; empty when there are none
};

/// Judges `stream`, what the connection received so far, as the replies to `asked`; `ended`
/// says that the server has closed the connection, so that nothing more comes.
StreamReport judgeReplies(std::string_view stream, const std::vector<Expectation>& asked,
                          bool ended);

/// A body test for a fixed body: the whole of `body`, or a beginning of it.
std::function<bool(std::string_view, bool)> exactly(std::string body);

}  // namespace e2e
