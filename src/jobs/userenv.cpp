#include "jobs/userenv.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "common/files.hpp"
#include "common/text.hpp"

extern char** environ;

namespace userenv {

namespace fs = std::filesystem;

namespace {

bool name_start(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool name_char(char c) { return name_start(c) || common::ascii::is_digit(c); }

bool valid_name(std::string_view name) {
  return !name.empty() && name_start(name[0]) && std::all_of(name.begin(), name.end(), name_char);
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The *.conf files of a folder, by file name; `extra` joins them under the
// name it is given, unless the folder has a file of that name itself. Each
// stamp is taken before its reading, so a change during it shows next time.
std::vector<EnvValue> folder_values(const fs::path& dir,
                                    std::optional<std::pair<std::string, fs::path>> extra = {},
                                    std::vector<FileStamp>* stamps = nullptr) {
  std::vector<std::pair<std::string, fs::path>> files;
  std::error_code ec;
  if (stamps && !dir.empty()) stamps->push_back(stamp_of(dir));
  if (extra && stamps) stamps->push_back(stamp_of(extra->second));
  if (!dir.empty()) {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.starts_with('.') || !name.ends_with(".conf")) continue;
      std::error_code type_ec;
      if (!fs::is_regular_file(it->path(), type_ec)) continue;
      files.emplace_back(name, it->path());
    }
  }
  if (extra && std::none_of(files.begin(), files.end(),
                            [&](const auto& f) { return f.first == extra->first; }))
    files.push_back(*extra);
  std::sort(files.begin(), files.end());
  std::vector<EnvValue> out;
  for (const auto& [name, path] : files) {
    if (stamps && !(extra && path == extra->second)) stamps->push_back(stamp_of(path));
    auto text = common::read_file(path);
    if (!text) continue;
    for (auto& value : parse_env_file(*text)) out.push_back(std::move(value));
  }
  return out;
}

// Finds the '}' that closes a "${" whose body starts at `from`.
size_t closing_brace(std::string_view text, size_t from) {
  int depth = 1;
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      ++depth;
      ++i;
    } else if (text[i] == '}' && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

EnvRoots default_roots() {
  EnvRoots roots{"/etc/environment", "/etc/environment.d", {}};
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (config && config[0] == '/') roots.user_dir = fs::path(config) / "environment.d";
  else if (home && home[0] != '\0') roots.user_dir = fs::path(home) / ".config" / "environment.d";
  return roots;
}

EnvList process_env() {
  EnvList list;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    // A leading '=' belongs to the name.
    size_t eq = text.find('=', 1);
    if (eq == std::string_view::npos) continue;
    list.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return list;
}

std::vector<EnvValue> parse_env_file(std::string_view text) {
  enum class State { PreKey, Comment, Key, PreValue, Value, ValueEscape, Single, Double, DoubleEscape };
  std::vector<EnvValue> out;
  State state = State::PreKey;
  std::string key, value;
  size_t kept = 0;  // length of value without trailing blanks
  auto finish = [&] {
    while (!key.empty() && blank(key.back())) key.pop_back();
    value.resize(kept);
    if (valid_name(key)) out.push_back({key, value});
    key.clear();
    value.clear();
    kept = 0;
    state = State::PreKey;
  };
  auto keep = [&](char c) {
    value.push_back(c);
    kept = value.size();
  };
  for (char c : text) {
    switch (state) {
      case State::PreKey:
        if (c == '#' || c == ';') state = State::Comment;
        else if (!blank(c) && c != '\n') {
          key.assign(1, c);
          state = State::Key;
        }
        break;
      case State::Comment:
        if (c == '\n') state = State::PreKey;
        break;
      case State::Key:
        if (c == '=') state = State::PreValue;
        else if (c == '\n') {  // no '=': not an assignment
          key.clear();
          state = State::PreKey;
        } else key.push_back(c);
        break;
      case State::PreValue:
        if (c == '\n') finish();
        else if (c == '\'') state = State::Single;
        else if (c == '"') state = State::Double;
        else if (c == '\\') state = State::ValueEscape;
        else if (!blank(c)) {
          keep(c);
          state = State::Value;
        }
        break;
      case State::Value:
        if (c == '\n') finish();
        else if (c == '\\') state = State::ValueEscape;
        else if (c == '\'') state = State::Single;
        else if (c == '"') state = State::Double;
        else if (blank(c)) value.push_back(c);
        else keep(c);
        break;
      case State::ValueEscape:
        if (c != '\n') keep(c);  // backslash-newline continues the line
        state = State::Value;
        break;
      case State::Single:
        if (c == '\'') {
          kept = value.size();
          state = State::Value;
        } else value.push_back(c);
        break;
      case State::Double:
        if (c == '"') {
          kept = value.size();
          state = State::Value;
        } else if (c == '\\') state = State::DoubleEscape;
        else value.push_back(c);
        break;
      case State::DoubleEscape:
        if (c == '"' || c == '\\' || c == '`' || c == '$') value.push_back(c);
        else if (c != '\n') {
          value.push_back('\\');
          value.push_back(c);
        }
        state = State::Double;
        break;
    }
  }
  if (state == State::PreValue || state == State::Value || state == State::ValueEscape) finish();
  // An unclosed quote at the end of the file keeps what it holds.
  if (state == State::Single || state == State::Double || state == State::DoubleEscape) {
    kept = value.size();
    finish();
  }
  return out;
}

namespace {

std::vector<EnvValue> machine_values(const EnvRoots& roots, std::vector<FileStamp>* stamps) {
  // /etc/environment is read as environment.d reads it: as the folder's
  // "99-environment.conf".
  std::optional<std::pair<std::string, fs::path>> extra;
  if (!roots.machine_file.empty()) extra.emplace("99-environment.conf", roots.machine_file);
  return folder_values(roots.machine_dir, extra, stamps);
}

bool operator==(const EnvRoots& a, const EnvRoots& b) {
  return a.machine_file == b.machine_file && a.machine_dir == b.machine_dir && a.user_dir == b.user_dir;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

std::vector<EnvValue> machine_values(const EnvRoots& roots) { return machine_values(roots, nullptr); }

std::vector<EnvValue> user_values(const EnvRoots& roots) { return folder_values(roots.user_dir); }

FileStamp stamp_of(const fs::path& path) {
  FileStamp s{.path = path};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return s;
  s.present = true;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

bool same_stamp(const FileStamp& a, const FileStamp& b) {
  if (a.present != b.present) return false;
  return !a.present || (a.device == b.device && a.inode == b.inode && a.size == b.size &&
                        same_time(a.mtime, b.mtime) && same_time(a.ctime, b.ctime));
}

bool EnvSourceCache::still_valid(const EnvRoots& roots) const {
  if (!settled_ || !roots_ || !(*roots_ == roots)) return false;
  return std::all_of(stamps_.begin(), stamps_.end(),
                     [](const FileStamp& s) { return same_stamp(s, stamp_of(s.path)); });
}

EnvSourceCache::Values EnvSourceCache::values(const EnvRoots& roots) {
  std::lock_guard lock(mutex_);
  if (still_valid(roots)) return values_;
  // Stamps compare against the file system's clock, which the realtime clock
  // is: anything stamped after `limit` is too fresh to vouch for itself.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(now - settle_);
  std::vector<FileStamp> stamps;
  Values fresh{machine_values(roots, &stamps), folder_values(roots.user_dir, {}, &stamps)};
  auto recent = [&](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec) >= limit;
  };
  settled_ = std::none_of(stamps.begin(), stamps.end(),
                          [&](const FileStamp& s) { return s.present && (recent(s.mtime) || recent(s.ctime)); });
  roots_ = roots;
  stamps_ = std::move(stamps);
  values_ = fresh;
  ++reads_;
  return fresh;
}

std::uint64_t EnvSourceCache::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

const std::string* get_var(const EnvList& list, std::string_view name) {
  for (const auto& [n, v] : list)
    if (n == name) return &v;
  return nullptr;
}

void set_var(EnvList& list, std::string_view name, std::string value) {
  for (auto& [n, v] : list) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  list.emplace_back(std::string(name), std::move(value));
}

std::string expand_value(std::string_view text, const EnvList& list) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t dollar = text.find('$', i);
    if (dollar == std::string_view::npos || dollar + 1 >= text.size()) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, dollar - i));
    char next = text[dollar + 1];
    if (name_start(next)) {  // $NAME
      size_t end = dollar + 1;
      while (end < text.size() && name_char(text[end])) ++end;
      if (auto* v = get_var(list, text.substr(dollar + 1, end - dollar - 1))) out += *v;
      i = end;
      continue;
    }
    if (next == '{') {
      size_t close = closing_brace(text, dollar + 2);
      std::string_view body =
          close == std::string_view::npos ? std::string_view{} : text.substr(dollar + 2, close - dollar - 2);
      size_t name_end = 0;
      while (name_end < body.size() && name_char(body[name_end])) ++name_end;
      std::string_view name = body.substr(0, name_end);
      std::string_view rest = body.substr(name_end);
      bool plain = rest.empty();
      bool with_default = rest.starts_with(":-");
      bool with_alternate = rest.starts_with(":+");
      if (close != std::string_view::npos && valid_name(name) && (plain || with_default || with_alternate)) {
        const std::string* v = get_var(list, name);
        bool non_empty = v && !v->empty();
        if (plain) {
          if (v) out += *v;
        } else if (with_default) {
          out += non_empty ? *v : expand_value(rest.substr(2), list);
        } else if (non_empty) {
          out += expand_value(rest.substr(2), list);
        }
        i = close + 1;
        continue;
      }
    }
    out.push_back('$');  // not a reference: kept as written
    i = dollar + 1;
  }
  return out;
}

void prepend_path(EnvList& list, const std::vector<fs::path>& dirs) {
  std::string joined;
  for (const auto& dir : dirs) {
    if (!joined.empty()) joined.push_back(':');
    joined += dir.string();
  }
  if (const std::string* old = get_var(list, "PATH")) {
    // Every old entry survives, an empty one too (it means the working folder).
    joined = dirs.empty() ? *old : joined + ":" + *old;
  }
  set_var(list, "PATH", std::move(joined));
}

EnvList compose_env(EnvList list, const std::vector<EnvValue>& machine,
                    const std::vector<EnvValue>& user) {
  std::optional<std::string> machine_path;
  for (const auto& [name, value] : machine) {
    std::string text = expand_value(value, list);
    if (name == "PATH") machine_path = text;
    set_var(list, name, std::move(text));
  }
  for (const auto& [name, value] : user) {
    std::string text = expand_value(value, list);
    if (name == "PATH" && machine_path) text = *machine_path + ":" + text;
    set_var(list, name, std::move(text));
  }
  return list;
}

EnvList fresh_env(const EnvRoots& roots) {
  static EnvSourceCache cache;
  auto values = cache.values(roots);
  return compose_env(process_env(), values.machine, values.user);
}

void apply_env_param(EnvList& list, const json& env) {
  if (!env.is_object()) return;
  for (const auto& [name, value] : env.items())
    if (value.is_string()) set_var(list, name, value.get<std::string>());
}

EnvList child_env(EnvList fresh, const json& env, const fs::path& bin_dir) {
  apply_env_param(fresh, env);
  prepend_path(fresh, {bin_dir});
  return fresh;
}

EnvList child_env(const json& env, const fs::path& bin_dir) {
  return child_env(fresh_env(), env, bin_dir);
}

}  // namespace userenv
