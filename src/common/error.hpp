#pragma once
// System failures carry the call that failed and errno; they render as the
// system's message followed by " (os error N)".
#include <expected>
#include <string>
#include <string_view>

namespace common {

std::string os_error_text(int code);
// "<what>: " and the text above, for a failure that names its object.
std::string os_error_text(std::string_view what, int code);

struct SysError {
  std::string_view call;  // the system call or step that failed (static text)
  int code = 0;           // errno
  // The display text, as the page and the platform are shown it.
  std::string text() const { return os_error_text(code); }
  // For logs: the display text after the call's name ("open: ...").
  std::string log_text() const { return os_error_text(call, code); }
};

template <class T>
using SysResult = std::expected<T, SysError>;

inline std::unexpected<SysError> sys_fail(std::string_view call, int code) {
  return std::unexpected(SysError{call, code});
}

}  // namespace common
