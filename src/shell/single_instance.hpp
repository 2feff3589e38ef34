#pragma once
// One instance per user: an flock on "<identifier>.lock" in the runtime
// directory, and a Unix socket beside it through which a second launch hands
// over its arguments and working directory.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace shell {

class SingleInstance {
 public:
  struct HandedOver {};  // another instance runs and got our arguments
  using OnSecond = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // The primary instance, or HandedOver after the running one acknowledged.
  static std::expected<std::unique_ptr<SingleInstance>, HandedOver> acquire(
      const std::filesystem::path& runtime_dir, const std::string& identifier,
      const std::vector<std::string>& args, const std::string& cwd);
  ~SingleInstance();

  // Serves second launches on the main loop.
  void listen(OnSecond on_second);
  // Gives the lock and the socket up (before a relaunch, at exit).
  void release();

 private:
  SingleInstance() = default;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  unsigned watch_ = 0;
  std::filesystem::path socket_path_;
  OnSecond on_second_;
};

}  // namespace shell
