#include "jobs/callbacks.hpp"

#include "common/http.hpp"
#include "common/record.hpp"
#include "common/url.hpp"
#include "jobs/job_files.hpp"

namespace jobs {

namespace {

const record::Schema<Callback>& callback_schema() {
  static const record::Schema<Callback> schema{
      "Callback", {record::required("base_url", &Callback::base_url), record::required("token", &Callback::token)}};
  return schema;
}

std::optional<std::string> read_bytes(const std::filesystem::path& file) {
  auto bytes = read_job_file(file, kJobTextLimit);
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
  auto opened = open_job_file(file);
  if (!opened) return {};
  const std::uint64_t from = opened->size > count ? opened->size - count : 0;
  return read_range(*opened, from, count);
}

void post_form(const std::string& url, const std::vector<FormPart>& parts, std::chrono::milliseconds timeout) {
  // An empty "Expect:" keeps curl from waiting for "100 Continue" on bodies
  // over 1 KiB.
  common::HttpRequest request(
      url, {.timeout = timeout, .body = common::HttpBody::discard, .headers = {"Expect:"}});
  for (const auto& part : parts) request.add_form_part(part.name, part.data, part.filename);
  (void)request.perform();  // status, body and failures are not looked at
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
