#pragma once
// The X11 window helper (tests/peers/bin/x11_windows) as a test object: it
// shows the windows `specs` describe and is ended with this object.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

class WindowHelper {
 public:
  // Starts `exe` (a copy of the helper) with `specs`, under the name `argv0`
  // (empty: its path), and waits until it says "ready".
  WindowHelper(const std::filesystem::path& exe, const std::vector<std::string>& specs, const std::string& argv0 = "");
  ~WindowHelper();
  WindowHelper(const WindowHelper&) = delete;
  WindowHelper& operator=(const WindowHelper&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace testing_support
