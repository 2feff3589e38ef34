#pragma once
// Job callbacks: a job started by the platform may carry a base URL and a
// token; its "started" and "done" events are POSTed there as multipart forms
// (http and https only). Outcomes are ignored: no retry, no trace.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace jobs {

struct Callback {
  std::string base_url;
  std::string token;
  bool operator==(const Callback&) const = default;
};

inline constexpr std::chrono::milliseconds kStartedTimeout{5000};
inline constexpr std::chrono::milliseconds kDoneTimeout{10000};
inline constexpr std::uint64_t kLogTailBytes = 4000;

// "callback" of a call: absent or null gives none; anything else must read as
// a Callback, else "bad callback: " and the reader's message.
std::expected<std::optional<Callback>, std::string> parse_callback(const json& params);

// base_url without trailing '/', then "/{job_id}/{event}", with the token as
// the form-encoded query pair "token"; none when that is no URL.
std::optional<std::string> callback_url(const Callback& callback, std::string_view job_id,
                                        std::string_view event);

// The last `count` bytes of a job's file (all of it when shorter; empty when
// it cannot be opened or is no regular file: see job_files.hpp).
std::string tail_bytes(const std::filesystem::path& file, std::uint64_t count);

// One part of a multipart form; no part carries a content type.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string data;
};

// POSTs `parts` as multipart/form-data with a total time-out; the outcome is
// not looked at. Only http and https URLs are fetched.
void post_form(const std::string& url, const std::vector<FormPart>& parts,
               std::chrono::milliseconds timeout);

// The two events. They block until the request ends or times out; only the
// job's own threads call them.
void post_started(const Callback& callback, std::string_view job_id, const std::filesystem::path& job_dir,
                  std::chrono::milliseconds timeout = kStartedTimeout);
void post_done(const Callback& callback, std::string_view job_id, const std::filesystem::path& job_dir,
               std::int32_t exit_code, bool killed, std::chrono::milliseconds timeout = kDoneTimeout);

// Bodies of the short report threads: a start that failed ("started", then
// "done" with the code), and a kill ("done" with killed).
void report_spawn_failure(Callback callback, std::string job_id, std::filesystem::path job_dir,
                          std::int32_t exit_code);
void report_killed(Callback callback, std::string job_id, std::filesystem::path job_dir,
                   std::int32_t exit_code);

}  // namespace jobs
