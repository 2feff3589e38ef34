#include "jobs/host.hpp"

namespace host {

Host::Host(std::filesystem::path runtime, std::filesystem::path bin)
    : runtime_dir(std::move(runtime)), bin_dir(std::move(bin)), jobs(std::make_shared<jobs::JobTable>(bin_dir)) {}

std::optional<gate::MoveGuard> begin_move(Host& host) {
  return gate::begin_move(*host.gate, [&host] { return host.jobs->empty(); });
}

}  // namespace host
