#pragma once
// The workspace gate keeps remote calls and a workspace move apart: a move
// begins only when no call is in flight and no job exists, and no call is
// admitted while a move runs.
//
// Lock order: the gate's mutex, then the job table's mutex (the emptiness
// check of begin_move runs under the gate's lock); never the other way.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace gate {

inline constexpr std::string_view kMoving = "WORKSPACE_MOVING";

class Gate;
class CallPass;
class MoveGuard;
std::expected<CallPass, std::string> enter(Gate&);
std::optional<MoveGuard> begin_move(Gate&, const std::function<bool()>&);

// Admission of one remote call; leaves the gate when dropped. The gate must
// outlive it (it lives in Host for the whole run).
class CallPass {
 public:
  CallPass(CallPass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
  CallPass& operator=(CallPass&& other) noexcept;
  CallPass(const CallPass&) = delete;
  CallPass& operator=(const CallPass&) = delete;
  ~CallPass();

 private:
  friend std::expected<CallPass, std::string> gate::enter(Gate&);
  friend void leave(CallPass&);
  explicit CallPass(Gate* gate) : gate_(gate) {}
  Gate* gate_;
};

// A workspace move under way; ends the move when dropped. Holds its own
// reference to the gate.
class MoveGuard {
 public:
  MoveGuard(MoveGuard&& other) noexcept = default;
  MoveGuard& operator=(MoveGuard&& other) noexcept;
  MoveGuard(const MoveGuard&) = delete;
  MoveGuard& operator=(const MoveGuard&) = delete;
  ~MoveGuard();

 private:
  friend std::optional<MoveGuard> gate::begin_move(Gate&, const std::function<bool()>&);
  friend void end_move(MoveGuard&);
  explicit MoveGuard(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  std::shared_ptr<Gate> gate_;
};

class Gate : public std::enable_shared_from_this<Gate> {
 public:
  struct Counts {
    uint64_t in_flight;
    bool moving;
  };
  Counts counts() const;

 private:
  friend std::expected<CallPass, std::string> enter(Gate&);
  friend void leave(CallPass&);
  friend std::optional<MoveGuard> begin_move(Gate&, const std::function<bool()>&);
  friend void end_move(MoveGuard&);

  mutable std::mutex mu_;
  uint64_t in_flight_ = 0;
  bool moving_ = false;
};

// The shared gate (begin_move needs the shared reference).
std::shared_ptr<Gate> make_gate();

// Admits a call, or "WORKSPACE_MOVING" while a move runs.
std::expected<CallPass, std::string> enter(Gate&);
// Leaves early; dropping the pass does the same. A second leave does nothing.
void leave(CallPass&);

// Begins a move when nothing is in flight, no move runs and the job table is
// empty. `table_is_empty` is asked under the gate's lock (it takes the job
// table's lock: gate first, then table). Nothing means the move may not
// begin. The gate must be owned by a shared_ptr (make_gate).
std::optional<MoveGuard> begin_move(Gate&, const std::function<bool()>& table_is_empty);
// Ends the move early; dropping the guard does the same.
void end_move(MoveGuard&);

}  // namespace gate
