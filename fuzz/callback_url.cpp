// Job callbacks: the "callback" parameter and the URL built from it.
#include <cstdint>

#include "common/json.hpp"
#include "common/url.hpp"
#include "fuzz_support.hpp"
#include "jobs/callbacks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  if (mode & 1) {
    // The parameter as the platform sends it.
    json params = common::parse_outside(in.rest());
    if (params.is_discarded()) return 0;
    auto cb = jobs::parse_callback(params);
    if (!cb) FUZZ_CHECK(cb.error().starts_with("bad callback: "));
    if (!cb || !*cb) return 0;
    (void)jobs::callback_url(**cb, "job-1", "done");
    return 0;
  }
  jobs::Callback cb{std::string(in.field()), std::string(in.field())};
  std::string_view job_id = in.field();
  std::string_view event = in.rest();
  auto url = jobs::callback_url(cb, job_id, event);
  if (!url) return 0;
  // What is built is a URL that carries the token as its form pair.
  auto parsed = common::Url::parse(*url);
  FUZZ_CHECK(parsed);
  bool has_token = false;
  for (const auto& [name, value] : common::form_urldecode(parsed->query().value_or("")))
    if (name == "token") has_token = true;
  FUZZ_CHECK(has_token);
  return 0;
}
