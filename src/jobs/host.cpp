#include "jobs/host.hpp"

namespace host {

Host::Host(std::filesystem::path runtime, std::filesystem::path bin)
    : runtime_dir(std::move(runtime)), bin_dir(std::move(bin)), jobs(std::make_shared<jobs::JobTable>(bin_dir)) {}

DaemonTable::Records DaemonTable::take_all() {
  Records taken;
  std::lock_guard lock(mu_);
  taken.swap(records_);
  return taken;
}

bool DaemonTable::empty() const {
  std::lock_guard lock(mu_);
  return records_.empty();
}

std::size_t DaemonTable::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

std::optional<gate::MoveGuard> begin_move(Host& host) {
  return gate::begin_move(*host.gate, [&host] { return host.jobs->empty(); });
}

}  // namespace host
