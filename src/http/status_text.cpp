#include "http/status_text.hpp"

namespace cfs::http {

// The statuses this server sends: the routes' 200 and 404, the cleaning redirect's 307, the 400
// of an asterisk target, and the refusals' 400, 431, 501 and 505, whose reasons repeat these
// phrases.
std::string_view statusText(int status) noexcept {
  switch (status) {
    case 200:
      return "OK";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return {};
  }
}

}  // namespace cfs::http
