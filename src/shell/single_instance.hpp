#pragma once
// One instance per user: an flock on "<identifier>.lock" in the runtime
// directory, and a Unix socket beside it through which a second launch hands
// over its arguments and working directory.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace shell {

class SingleInstance {
 public:
  struct HandedOver {};  // another instance runs and got our arguments
  using OnSecond = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // Bounds on a connected client: the time it has to deliver its whole
  // message, the message's size, and how many may wait at once (past that,
  // the oldest is dropped).
  static constexpr std::chrono::milliseconds kClientTime{2000};
  static constexpr std::size_t kMaxMessage = 1024 * 1024;
  static constexpr std::size_t kMaxWaiting = 16;

  // The primary instance, or HandedOver after the running one acknowledged.
  static std::expected<std::unique_ptr<SingleInstance>, HandedOver> acquire(const std::filesystem::path& runtime_dir,
                                                                            const std::string& identifier,
                                                                            const std::vector<std::string>& args,
                                                                            const std::string& cwd);
  ~SingleInstance();

  // Serves second launches on the main loop, which never waits for a client:
  // `on_second` runs there once a whole, well-formed message has arrived.
  void listen(OnSecond on_second, std::chrono::milliseconds per_client = kClientTime);
  // Gives the lock and the socket up (before a relaunch, at exit).
  void release();

 private:
  struct Client;
  SingleInstance();
  void admit(int fd);
  void read_from(Client& c);
  void drop(Client& c);
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  unsigned watch_ = 0;
  std::filesystem::path socket_path_;
  OnSecond on_second_;
  std::chrono::milliseconds per_client_ = kClientTime;
  std::list<std::unique_ptr<Client>> waiting_;  // oldest first
};

}  // namespace shell
