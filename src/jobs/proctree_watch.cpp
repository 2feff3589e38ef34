// Watching many children for their end, and reaping keepers of trees that
// were let go, each on one thread that lives as long as the program.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <unordered_map>

#include "common/error.hpp"
#include "jobs/proctree_internal.hpp"

namespace proctree {

using common::UniqueFd;

namespace {

// A lasting failure of a wait (no memory, say) is retried after a pause
// instead of in a busy loop.
void pause_after_failure() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

// Reaps keepers whose trees are ending, off the threads that end them, and
// removes each tree's group once it is empty.
class Reaper {
 public:
  void add(UniqueFd pidfd, std::optional<cgroup::Leaf> group) {
    std::lock_guard lock(mutex_);
    pending_.push_back({std::move(pidfd), std::move(group), {}});
    // Without its wake-up descriptor there is no thread either: the keepers
    // wait, as zombies, for a later call that can start it.
    if (!wake_) {
      wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!wake_) return;
      std::thread([this] { loop(); }).detach();
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

 private:
  struct Dying {
    UniqueFd pidfd;  // until the keeper is reaped
    std::optional<cgroup::Leaf> group;
    UniqueFd events;  // then the group's, until it is empty
  };

  // Whether `d` is done with: its keeper reaped and its group gone.
  static bool advance(Dying& d) {
    if (d.pidfd) {
      siginfo_t info{};
      if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(d.pidfd.get()), &info, WEXITED | WNOHANG) == 0 &&
          info.si_pid == 0)
        return false;
      d.pidfd.reset();
      if (!d.group) return true;
      d.events = cgroup::open_events(d.group->dir.get());
    }
    if (d.events && !cgroup::events_say_empty(d.events.get())) return false;
    cgroup::remove_tree(d.group->path);
    return true;
  }

  void loop() {
    std::vector<Dying> dying;
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign(1, {wake_.get(), POLLIN, 0});
      for (const auto& d : dying)
        fds.push_back(d.pidfd ? pollfd{d.pidfd.get(), POLLIN, 0} : pollfd{d.events.get(), POLLPRI, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno != EINTR) pause_after_failure();
        continue;
      }
      for (std::size_t i = fds.size(); i-- > 1;)
        if (fds[i].revents && advance(dying[i - 1])) dying.erase(dying.begin() + static_cast<std::ptrdiff_t>(i - 1));
      std::uint64_t count;
      (void)!::read(wake_.get(), &count, sizeof count);
      std::vector<Dying> fresh;
      {
        std::lock_guard lock(mutex_);
        fresh.swap(pending_);
      }
      for (auto& d : fresh)
        if (!advance(d)) dying.push_back(std::move(d));
    }
  }

  std::mutex mutex_;
  UniqueFd wake_;
  std::vector<Dying> pending_;
};

}  // namespace

void reap(UniqueFd pidfd, std::optional<cgroup::Leaf> group) {
  static auto* reaper = new Reaper;  // its thread outlives static destruction
  reaper->add(std::move(pidfd), std::move(group));
}

namespace {

// One thread waits for the end of every watched child; what follows an end
// runs on that thread, so it must return at once. Registrations carry a key,
// never an address: an event still queued for an entry that has gone finds
// nothing instead of freed memory.
class Watcher {
 public:
  std::expected<void, std::string> add(ProcChild& child, std::move_only_function<void(ProcChild)> on_end) {
    std::unique_lock lock(mutex_);
    if (!epoll_) {
      UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
      if (!epoll) return std::unexpected(common::os_error_text(errno));
      epoll_ = std::move(epoll);
      std::thread([this] { loop(); }).detach();
    }
    const std::uint64_t key = next_key_++;
    Entry entry{std::move(child), std::move(on_end), -1};
    if (entry.child.ended()) {
      lock.unlock();
      entry.on_end(std::move(entry.child));  // the end is known already
      return {};
    }
    if (int err = arm(key, entry); err != 0) {
      child = std::move(entry.child);
      return std::unexpected(common::os_error_text(err));
    }
    entries_.emplace(key, std::move(entry));
    return {};
  }

 private:
  struct Entry {
    ProcChild child;
    std::move_only_function<void(ProcChild)> on_end;
    int fd;  // the descriptor registered for it; -1: none
  };

  // Registers the child's current end descriptor; an errno on failure.
  int arm(std::uint64_t key, Entry& e) {
    e.fd = e.child.end_fd();
    epoll_event ev{static_cast<std::uint32_t>(e.child.end_events()), {.u64 = key}};
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, e.fd, &ev) == 0) return 0;
    e.fd = -1;
    return errno;
  }

  // Under mutex_: takes in the news behind an event; the entry when ended.
  std::optional<Entry> settle(std::uint64_t key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    Entry& e = it->second;
    // Unregistered before the child may close it: a descriptor still held
    // elsewhere (a child forked meanwhile) would keep the registration.
    if (e.fd >= 0) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, e.fd, nullptr);
    e.fd = -1;
    if (!e.child.take_end()) {
      // A child whose next step cannot be registered is tried again shortly.
      if (arm(key, e) != 0) unarmed_.push_back(key);
      return std::nullopt;
    }
    Entry done = std::move(e);
    entries_.erase(it);
    return done;
  }

  void loop() {
    epoll_event events[64];
    for (;;) {
      int timeout;
      {
        std::lock_guard lock(mutex_);
        timeout = unarmed_.empty() ? -1 : 100;
      }
      const int n = ::epoll_wait(epoll_.get(), events, 64, timeout);
      if (n < 0 && errno != EINTR) pause_after_failure();
      std::vector<Entry> ended;
      {
        std::lock_guard lock(mutex_);
        for (int i = 0; i < n; ++i)
          if (auto e = settle(events[i].data.u64)) ended.push_back(std::move(*e));
        for (auto key : std::exchange(unarmed_, {}))
          if (auto it = entries_.find(key); it != entries_.end() && arm(key, it->second) != 0) unarmed_.push_back(key);
      }
      for (auto& e : ended) e.on_end(std::move(e.child));
    }
  }

  std::mutex mutex_;
  UniqueFd epoll_;
  std::uint64_t next_key_ = 0;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::vector<std::uint64_t> unarmed_;  // entries whose registration failed
};

}  // namespace

std::expected<void, std::string> watch_end(ProcChild& child, std::move_only_function<void(ProcChild)> on_end) {
  static auto* watcher = new Watcher;  // its thread outlives static destruction
  return watcher->add(child, std::move(on_end));
}

}  // namespace proctree
