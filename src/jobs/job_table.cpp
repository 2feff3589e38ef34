#include "jobs/job_table.hpp"

#include <algorithm>

#include "common/path_components.hpp"

namespace jobs {

namespace {

bool under(const fs::path& path, const common::PathComponents& folder) {
  return common::starts_with_components(common::path_components(path.native()), folder);
}

}  // namespace

fs::path jobs_folder(const fs::path& base) { return base / ".zorbu" / "jobs"; }

fs::path job_dir(const fs::path& base, std::string_view job_id) { return jobs_folder(base) / job_id; }

void StartHandoff::settle(proctree::JobHandle tree) {
  {
    std::lock_guard lock(mu_);
    if (tree_) return;
    tree_ = std::move(tree);
  }
  settled_.notify_all();
}

proctree::JobHandle StartHandoff::wait() const {
  std::unique_lock lock(mu_);
  settled_.wait(lock, [&] { return tree_.has_value(); });
  return *tree_;
}

JobEntry* JobTable::Entries::find(const fs::path& dir) {
  auto it = jobs_.find(dir);
  return it == jobs_.end() ? nullptr : &it->second;
}

std::optional<JobEntry> JobTable::Entries::take(const fs::path& dir) {
  auto node = jobs_.extract(dir);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

bool JobTable::empty() const {
  std::lock_guard lock(mu_);
  return jobs_.empty();
}

bool JobTable::contains(const fs::path& dir) const {
  std::lock_guard lock(mu_);
  return jobs_.contains(dir);
}

std::uint64_t JobTable::count_running() const {
  std::lock_guard lock(mu_);
  return static_cast<std::uint64_t>(
      std::ranges::count_if(jobs_, [](const auto& kv) { return kv.second.state == EntryState::Running; }));
}

std::optional<proctree::JobHandle> JobTable::mark(const fs::path& dir, EntryState state) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(dir);
  if (it == jobs_.end()) return std::nullopt;
  it->second.state = state;
  return it->second.handle;
}

std::vector<std::pair<fs::path, proctree::JobHandle>> JobTable::mark_stopping(bool only_reapable) {
  std::vector<std::pair<fs::path, proctree::JobHandle>> out;
  std::lock_guard lock(mu_);
  for (auto& [dir, entry] : jobs_) {
    if (entry.state != EntryState::Running || (only_reapable && !entry.reapable)) continue;
    entry.state = EntryState::Stopping;
    out.emplace_back(dir, entry.handle);
  }
  return out;
}

bool JobTable::has_running_under(const fs::path& base) const {
  const fs::path jobs = jobs_folder(base);
  const auto folder = common::path_components(jobs.native());  // views into `jobs`
  std::lock_guard lock(mu_);
  return std::ranges::any_of(
      jobs_, [&](const auto& kv) { return kv.second.state == EntryState::Running && under(kv.first, folder); });
}

std::vector<proctree::JobHandle> JobTable::trees_under(const fs::path& base) const {
  const fs::path jobs = jobs_folder(base);
  const auto folder = common::path_components(jobs.native());  // views into `jobs`
  std::vector<proctree::JobHandle> out;
  std::lock_guard lock(mu_);
  for (const auto& [dir, entry] : jobs_)
    if (entry.handle && under(dir, folder)) out.push_back(entry.handle);
  return out;
}

bool JobTable::tree_under_holds(const fs::path& base, pid_t pid) const {
  const fs::path jobs = jobs_folder(base);
  const auto folder = common::path_components(jobs.native());  // views into `jobs`
  std::lock_guard lock(mu_);
  return std::ranges::any_of(jobs_, [&](const auto& kv) { return under(kv.first, folder) && kv.second.handle.contains(pid); });
}

}  // namespace jobs
