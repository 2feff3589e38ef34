#include "jobs/callbacks.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/files.hpp"
#include "common/record.hpp"
#include "common/unique_fd.hpp"
#include "common/url.hpp"

namespace jobs {

namespace {

const record::Schema<Callback>& callback_schema() {
  static const record::Schema<Callback> schema{
      "Callback", {record::required("base_url", &Callback::base_url), record::required("token", &Callback::token)}};
  return schema;
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The one HTTP client of the callbacks: libcurl's global state, set up by
// the first thread that posts while the others wait.
void ensure_client() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> read_bytes(const std::filesystem::path& file) {
  auto bytes = common::read_file(file);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::expected<std::optional<Callback>, std::string> parse_callback(const json& params) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find("callback");
  if (it == params.end() || it->is_null()) return std::nullopt;
  auto callback = record::from_json<Callback>(*it, callback_schema());
  if (!callback) return std::unexpected("bad callback: " + callback.error());
  return std::move(*callback);
}

std::optional<std::string> callback_url(const Callback& callback, std::string_view job_id, std::string_view event) {
  std::string_view base = callback.base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string text;
  text.append(base).append("/").append(job_id).append("/").append(event);
  auto url = common::Url::parse(text);
  if (!url) return std::nullopt;
  url->append_query_pair("token", callback.token);
  return url->href();
}

std::string tail_bytes(const std::filesystem::path& file, std::uint64_t count) {
  common::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  struct stat st {};
  const std::uint64_t length = ::fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (::lseek(fd.get(), static_cast<off_t>(length > count ? length - count : 0), SEEK_SET) < 0) return {};
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void post_form(const std::string& url, const std::vector<FormPart>& parts, std::chrono::milliseconds timeout) {
  ensure_client();
  CURL* curl = curl_easy_init();
  if (!curl) return;
  curl_mime* mime = curl_mime_init(curl);
  for (const auto& part : parts) {
    curl_mimepart* p = curl_mime_addpart(mime);
    curl_mime_name(p, part.name.c_str());
    curl_mime_data(p, part.data.data(), part.data.size());
    if (part.filename) curl_mime_filename(p, part.filename->c_str());
  }
  // An empty "Expect:" keeps curl from waiting for "100 Continue" on bodies
  // over 1 KiB.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  (void)curl_easy_perform(curl);  // status, body and failures are not looked at
  curl_easy_cleanup(curl);
  curl_mime_free(mime);
  curl_slist_free_all(headers);
}

void post_started(const Callback& callback, std::string_view job_id, const std::filesystem::path& job_dir,
                  std::chrono::milliseconds timeout) {
  auto url = callback_url(callback, job_id, "started");
  if (!url) return;
  std::vector<FormPart> parts{{"cmd", "cmd", read_bytes(job_dir / "cmd").value_or("")}};
  for (const char* name : {"service", "port"})
    if (auto bytes = read_bytes(job_dir / name)) parts.push_back({name, name, std::move(*bytes)});
  post_form(*url, parts, timeout);
}

void post_done(const Callback& callback, std::string_view job_id, const std::filesystem::path& job_dir,
               std::int32_t exit_code, bool killed, std::chrono::milliseconds timeout) {
  auto url = callback_url(callback, job_id, "done");
  if (!url) return;
  std::vector<FormPart> parts{
      {"exit_code", std::nullopt, std::to_string(exit_code)},
      {"log_tail", "tail", tail_bytes(job_dir / "log", kLogTailBytes)},
  };
  if (killed)
    parts.push_back({"killed", std::nullopt, "1"});
  else
    parts.push_back({"oom_delta", std::nullopt, "0"});
  post_form(*url, parts, timeout);
}

void report_spawn_failure(Callback callback, std::string job_id, std::filesystem::path job_dir,
                          std::int32_t exit_code) {
  post_started(callback, job_id, job_dir);
  post_done(callback, job_id, job_dir, exit_code, false);
}

void report_killed(Callback callback, std::string job_id, std::filesystem::path job_dir, std::int32_t exit_code) {
  post_done(callback, job_id, job_dir, exit_code, true);
}

}  // namespace jobs
