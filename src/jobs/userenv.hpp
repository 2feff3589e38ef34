#pragma once
// The environment every child gets: the program's own environment, refreshed
// from the machine's and the user's environment files at each start, so a
// change the user makes reaches the next child without a restart.
//
// Linux sources: machine = /etc/environment and /etc/environment.d/*.conf,
// user = $XDG_CONFIG_HOME/environment.d/*.conf, read and expanded the way
// environment.d reads them. Names compare exactly (Linux names are
// case-sensitive); values are bytes, passed on unchanged.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace userenv {

// Ordered (name, value) pairs: the program's own order first, new names
// appended in the order they were set. A child gets exactly these pairs.
using EnvList = std::vector<std::pair<std::string, std::string>>;

// One assignment read from an environment file, value not yet expanded.
struct EnvValue {
  std::string name;
  std::string value;
};

// Where the environment files live; tests point these at fixture folders.
struct EnvRoots {
  std::filesystem::path machine_file;  // /etc/environment
  std::filesystem::path machine_dir;   // /etc/environment.d
  std::filesystem::path user_dir;      // $XDG_CONFIG_HOME/environment.d; empty: none
};
EnvRoots default_roots();

// The program's own environment, in block order.
EnvList process_env();

// Assignments of one environment file, in file order: KEY=VALUE lines, '#'
// and ';' comments, single and double quotes, backslash escapes and line
// continuations. Lines without a valid name are skipped.
std::vector<EnvValue> parse_env_file(std::string_view text);

// The machine's and the user's assignments: every *.conf of the folder in
// file-name order; /etc/environment counts as "99-environment.conf" of the
// machine folder. Missing or unreadable files count as empty.
std::vector<EnvValue> machine_values(const EnvRoots& roots);
std::vector<EnvValue> user_values(const EnvRoots& roots);

// First value named exactly `name`, or null.
const std::string* get_var(const EnvList& list, std::string_view name);

// Replaces the value of the first entry named `name`, else appends the pair.
void set_var(EnvList& list, std::string_view name, std::string value);

// Expands ${NAME}, $NAME, ${NAME:-default} and ${NAME:+alternate} against
// `list`; an unset name expands to nothing. Any other '$' stays as it is.
std::string expand_value(std::string_view text, const EnvList& list);

// Puts `dirs`, in order, in front of the entries of PATH (':'-separated);
// without a PATH entry, PATH is appended holding `dirs` alone.
void prepend_path(EnvList& list, const std::vector<std::filesystem::path>& dirs);

// The process environment overlaid with the machine's and then the user's
// values, each expanded against the list as it stands; a user PATH is joined
// behind the machine PATH with ':'.
EnvList compose_env(EnvList process, const std::vector<EnvValue>& machine,
                    const std::vector<EnvValue>& user);

// What a file or folder looked like when its contents were read: any write,
// replacement, creation or removal changes it.
struct FileStamp {
  std::filesystem::path path;
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
};
FileStamp stamp_of(const std::filesystem::path& path);
bool same_stamp(const FileStamp& a, const FileStamp& b);

// The machine's and the user's values, read again only when a file or folder
// they came from changed since. A change stamped within `settle` of the
// reading is not trusted to show in the stamps (timestamps are coarse: a
// second write of the same size in the same tick looks the same), so such
// sources are read again at every call until they have settled.
class EnvSourceCache {
 public:
  explicit EnvSourceCache(std::chrono::milliseconds settle = std::chrono::seconds(2)) : settle_(settle) {}
  struct Values {
    std::vector<EnvValue> machine;
    std::vector<EnvValue> user;
  };
  Values values(const EnvRoots& roots);
  std::uint64_t reads() const;  // how often the sources were read

 private:
  bool still_valid(const EnvRoots& roots) const;

  const std::chrono::milliseconds settle_;
  mutable std::mutex mutex_;
  std::optional<EnvRoots> roots_;
  std::vector<FileStamp> stamps_;
  bool settled_ = false;
  Values values_;
  std::uint64_t reads_ = 0;
};

// compose_env over the live sources: the process environment as it is now,
// the files' values through one shared EnvSourceCache.
EnvList fresh_env(const EnvRoots& roots = default_roots());

// Sets every string member of a call's "env" object, in ascending name order;
// other members and values that are not objects are ignored.
void apply_env_param(EnvList& list, const json& env);

// The environment of jobs and "exec": fresh_env, the call's "env", and the
// bin folder (where the "zorbu" command lives) first on PATH.
EnvList child_env(const json& env, const std::filesystem::path& bin_dir);
EnvList child_env(EnvList fresh, const json& env, const std::filesystem::path& bin_dir);

}  // namespace userenv
