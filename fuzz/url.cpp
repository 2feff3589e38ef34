// The URL parser: parse (alone and against a base), serialise, re-parse, the
// setters and the form codec.
#include "common/url.hpp"

#include <cstdint>

#include "common/text.hpp"
#include "fuzz_support.hpp"

using common::Url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  std::string_view input = in.field();
  std::string_view other = in.rest();

  static const Url base = *Url::parse("https://user:pw@zorbu.ai:8443/a/b/c?q=1#f");
  auto url = (mode & 1) ? Url::parse(input, &base) : Url::parse(input);
  if (!url) return 0;

  // A serialised URL parses to itself (the parser's output is a fixed point).
  const std::string href = url->href();
  auto again = Url::parse(href);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->href() == href);
  (void)url->origin();
  (void)url->port_or_default();
  (void)common::form_urldecode(url->query().value_or(""));
  FUZZ_CHECK(common::same_origin(*url, *again) == (url->origin() != "null"));

  // A relative reference against the parsed URL.
  if (auto joined = url->join(other)) (void)Url::parse(joined->href());

  switch (mode >> 1 & 3) {
    case 0:
      url->set_scheme(other);
      break;
    case 1:
      url->set_path(other);
      break;
    case 2:
      url->append_query_pair(other, input);
      break;
    default: {
      // Form encoding round trip.
      auto pairs = common::form_urldecode(common::form_urlencode(other) + "=" + common::form_urlencode(input));
      FUZZ_CHECK(pairs.size() == 1);
      FUZZ_CHECK(pairs[0].first == common::lossy_utf8(other));
      FUZZ_CHECK(pairs[0].second == common::lossy_utf8(input));
      break;
    }
  }
  // Whatever the setters did, the result still serialises to a URL.
  FUZZ_CHECK(Url::parse(url->href()));
  return 0;
}
