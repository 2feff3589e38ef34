#include "jobs/gate.hpp"

namespace gate {

CallPass& CallPass::operator=(CallPass&& other) noexcept {
  if (this != &other) {
    leave(*this);
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

CallPass::~CallPass() { leave(*this); }

MoveGuard& MoveGuard::operator=(MoveGuard&& other) noexcept {
  if (this != &other) {
    end_move(*this);
    gate_ = std::move(other.gate_);
  }
  return *this;
}

MoveGuard::~MoveGuard() { end_move(*this); }

Gate::Counts Gate::counts() const {
  std::lock_guard lock(mu_);
  return {in_flight_, moving_};
}

std::shared_ptr<Gate> make_gate() { return std::make_shared<Gate>(); }

std::expected<CallPass, std::string> enter(Gate& gate) {
  std::lock_guard lock(gate.mu_);
  if (gate.moving_) return std::unexpected(std::string(kMoving));
  gate.in_flight_ += 1;
  return CallPass(&gate);
}

void leave(CallPass& pass) {
  Gate* gate = std::exchange(pass.gate_, nullptr);
  if (!gate) return;
  std::lock_guard lock(gate->mu_);
  if (gate->in_flight_ > 0) gate->in_flight_ -= 1;
}

std::optional<MoveGuard> begin_move(Gate& gate, const std::function<bool()>& table_is_empty) {
  std::lock_guard lock(gate.mu_);
  if (gate.moving_ || gate.in_flight_ != 0) return std::nullopt;
  if (!table_is_empty()) return std::nullopt;
  gate.moving_ = true;
  return MoveGuard(gate.shared_from_this());
}

void end_move(MoveGuard& guard) {
  std::shared_ptr<Gate> gate = std::move(guard.gate_);
  if (!gate) return;
  {
    std::lock_guard lock(gate->mu_);
    gate->moving_ = false;
  }
  gate.reset();
}

}  // namespace gate
