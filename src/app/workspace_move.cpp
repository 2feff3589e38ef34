#include "app/workspace_move.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "app/commands.hpp"
#include "common/error.hpp"
#include "common/fd_io.hpp"
#include "common/path_components.hpp"
#include "common/paths.hpp"
#include "common/unique_fd.hpp"

namespace lib {
namespace fs = std::filesystem;

std::string MoveError::text() const {
  switch (kind) {
    case MoveErrorKind::TargetInside:
      return std::string(kTargetInside);
    case MoveErrorKind::TargetNotEmpty:
      return std::string(kTargetNotEmpty);
    case MoveErrorKind::Io:
      break;
  }
  return io_text;
}

namespace {

std::unexpected<std::string> os_fail(int code) { return std::unexpected(common::os_error_text(code)); }

std::expected<void, std::string> copy_file_content(const fs::path& from, const fs::path& to, const struct stat& st) {
  // O_NONBLOCK: should the item have turned into a FIFO since it was listed,
  // the open does not hang; fstat then refuses it.
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return os_fail(errno);
  common::UniqueFd in_fd(in);
  struct stat now {};
  if (::fstat(in, &now) != 0) return os_fail(errno);
  if (!S_ISREG(now.st_mode)) return {};
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) return os_fail(errno);
  common::UniqueFd out_fd(out);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = common::read_some(in, buf, sizeof buf);
    if (n < 0) return os_fail(errno);
    if (n == 0) break;
    if (!common::write_all(out, std::string_view(buf, static_cast<size_t>(n)))) return os_fail(errno);
  }
  if (::fchmod(out, st.st_mode & 07777) != 0) return os_fail(errno);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out, times) != 0) return os_fail(errno);
  if (::close(out_fd.release()) != 0) return os_fail(errno);
  return {};
}

std::expected<void, std::string> copy_tree(const fs::path& from, const fs::path& to, mode_t dir_mode) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return os_fail(ec.value());
  // The folder stays writable for the copy; its own mode comes last.
  if (::chmod(to.c_str(), 0700) != 0) return os_fail(errno);

  DIR* dir = ::opendir(from.c_str());
  if (!dir) return os_fail(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  for (;;) {
    errno = 0;
    struct dirent* item = ::readdir(dir);
    if (!item) {
      if (errno != 0) return os_fail(errno);
      break;
    }
    std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    fs::path src = from / item->d_name;
    fs::path dst = to / item->d_name;
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) return os_fail(errno);
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> text(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
      ssize_t len;
      for (;;) {
        len = ::readlink(src.c_str(), text.data(), text.size());
        if (len < 0) return os_fail(errno);
        if (static_cast<size_t>(len) < text.size()) break;
        text.resize(text.size() * 2);
      }
      std::string target(text.data(), static_cast<size_t>(len));
      if (::symlink(target.c_str(), dst.c_str()) != 0) return os_fail(errno);
    } else if (S_ISDIR(st.st_mode)) {
      if (auto done = copy_tree(src, dst, st.st_mode); !done) return done;
    } else if (S_ISREG(st.st_mode)) {
      if (auto done = copy_file_content(src, dst, st); !done) return done;
    } else if (S_ISFIFO(st.st_mode)) {
      // Recreated, never opened: a reader would wait for a writer.
      if (::mkfifo(dst.c_str(), st.st_mode & 07777) != 0) return os_fail(errno);
      if (::chmod(dst.c_str(), st.st_mode & 07777) != 0) return os_fail(errno);
    }
    // Sockets and device nodes are skipped: a socket belongs to the process
    // that listens on it and means nothing at the new place.
  }
  if (::chmod(to.c_str(), dir_mode & 07777) != 0) return os_fail(errno);
  return {};
}

// Links resolved where they exist, "." and ".." folded, no trailing '/'.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path out = fs::weakly_canonical(abs, ec);
  if (ec) out = abs.lexically_normal();
  // A trailing separator leaves an empty last component.
  fs::path trimmed;
  for (const auto& part : out)
    if (!part.empty()) trimmed /= part;
  return trimmed;
}

bool starts_with(const fs::path& whole, const fs::path& prefix) {
  return common::starts_with_components(common::path_components(whole.native()),
                                        common::path_components(prefix.native()));
}

}  // namespace

std::expected<void, std::string> copy_dir_recursive(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return os_fail(errno);
  return copy_tree(from, to, st.st_mode);
}

std::expected<MoveOutcome, MoveError> move_dir(const fs::path& from, const fs::path& to) {
  auto io = [](int code) { return std::unexpected(MoveError{MoveErrorKind::Io, common::os_error_text(code)}); };
  fs::path real_from = resolved(from);
  fs::path real_to = resolved(to);
  if (real_from == real_to) return MoveOutcome::SamePath;
  // Resolved, so a target reached through a link into the source is caught
  // too (its copy would contain itself without end).
  if (starts_with(real_to, real_from)) return std::unexpected(MoveError{MoveErrorKind::TargetInside, {}});

  struct stat st {};
  if (::stat(to.c_str(), &st) == 0) {
    DIR* dir = ::opendir(to.c_str());
    if (!dir) return io(errno);
    bool empty = true;
    for (;;) {
      errno = 0;
      struct dirent* item = ::readdir(dir);
      if (!item) {
        if (errno != 0) empty = false;  // a failed first item counts as one
        break;
      }
      std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      empty = false;
      break;
    }
    ::closedir(dir);
    if (!empty) return std::unexpected(MoveError{MoveErrorKind::TargetNotEmpty, {}});
    if (::rmdir(to.c_str()) != 0) return io(errno);
  }

  std::error_code ec;
  struct stat source_st {};
  if (::stat(from.c_str(), &source_st) != 0) {
    fs::create_directories(to, ec);
    if (ec) return io(ec.value());
    return MoveOutcome::CreatedTarget;
  }

  if (to.has_parent_path()) {
    fs::create_directories(to.parent_path(), ec);
    if (ec) return io(ec.value());
  }

  if (::rename(from.c_str(), to.c_str()) == 0) return MoveOutcome::Moved;
  // Only another file system calls for a copy; any other refusal (a busy
  // file, no access) is the answer.
  if (errno != EXDEV) return io(errno);

  if (auto copied = copy_dir_recursive(from, to); !copied) {
    fs::remove_all(to, ec);
    return std::unexpected(MoveError{MoveErrorKind::Io, copied.error()});
  }
  fs::remove_all(from, ec);
  if (ec) return io(ec.value());
  return MoveOutcome::Moved;
}

std::expected<MovedWorkspace, std::string> move_workspace(settings::Store& store, const fs::path& target,
                                                          const MoveDeps& deps) {
  auto guard = gate::begin_move(*deps.host->gate, deps.table_is_empty ? deps.table_is_empty : [] { return true; });
  if (!guard) return std::unexpected(std::string(kWorkspaceBusy));
  // Read only now: a move that finished meanwhile has changed it.
  fs::path source = paths::expand_home(settings::snapshot(store).workspace_root.string());
  if (deps.stop_all_daemons) deps.stop_all_daemons();
  auto moved = move_dir(source, target);
  if (!moved) return std::unexpected(moved.error().text());
  return MovedWorkspace{std::move(*guard), std::move(source), *moved};
}

std::expected<void, std::string> workspace_move(const std::string& path, WorkspaceMoveContext& context) {
  if (!context.settings || !context.deps.host) return std::unexpected(std::string("the application is still starting"));
  // The settings' readers expand "~"; the folder must go where they will look.
  fs::path target = paths::expand_home(path);
  auto moved = move_workspace(*context.settings, target, context.deps);
  if (!moved) return std::unexpected(moved.error());

  if (auto saved = settings::set_workspace_root(*context.settings, target); !saved) {
    // Put the data back where the saved root still points.
    std::error_code ec;
    if (moved->outcome == MoveOutcome::Moved)
      (void)move_dir(target, moved->source);
    else if (moved->outcome == MoveOutcome::CreatedTarget)
      fs::remove(target, ec);
    return std::unexpected(saved.error());
  }

  if (context.hub) {
    state::set_workspace_root(*context.hub, target);
    if (context.refresh) context.refresh(target);
  }

  if (context.link && context.link->state) {
    std::optional<LinkInfo> held;
    {
      std::lock_guard lock(context.link->state->link_mu);
      held = context.link->state->link;
    }
    if (held) {
      auto started = start_link(credentials::DeviceCredential{held->device_id, held->device_token}, held->user_id,
                                *context.link);
      if (!started) return std::unexpected(started.error());
    }
  }
  return {};
}

void add_workspace_commands(commands::Dispatcher& dispatcher, std::shared_ptr<WorkspaceMoveContext> context) {
  dispatcher.add({"workspace_move", commands::Kind::Async, [context](const json& raw) -> commands::Reply {
                    commands::Args args("workspace_move", raw);
                    auto path = args.text("path");
                    if (!path) return std::unexpected(path.error());
                    auto done = workspace_move(*path, *context);
                    if (!done) return std::unexpected(done.error());
                    return commands::reply_null();
                  }});
}

}  // namespace lib
