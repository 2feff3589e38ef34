#pragma once
// The application's root state: the link held now and the connect token of
// the most recent link start. Registered once at start-up, empty, and never
// released.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace lib {

struct LinkInfo {
  std::string device_id;
  std::string device_token;
  uint64_t user_id = 0;
  bool operator==(const LinkInfo&) const = default;
};

// The cancel flag of one link start, shared by AppState and the link task.
// It only ever goes from false to true; reading and setting take no lock.
class ConnectToken {
 public:
  ConnectToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { flag_->store(true); }
  bool cancelled() const { return flag_->load(); }
  bool same_as(const ConnectToken& other) const { return flag_ == other.flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

struct AppState {
  std::mutex link_mu;
  std::optional<LinkInfo> link;
  std::mutex token_mu;
  std::optional<ConnectToken> token;
  // Held across every change that must keep the token, the link slot and the
  // tunnels' connection in step (a start, a disconnect, an unlink), so a
  // disconnect racing a start never leaves a link slot without a live link.
  // Taken before token_mu or link_mu, never after them.
  std::mutex change_mu;
};

}  // namespace lib
