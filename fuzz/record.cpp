// The strict record reader: a record of every field kind, read from text and
// from parsed values; any value read against the JSON parser.
#include "common/record.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "fuzz_support.hpp"

namespace {

struct Inner {
  std::string a;
  std::int32_t b = 0;
};
const record::Schema<Inner>& record_schema(const Inner*) {
  static const record::Schema<Inner> schema{"Inner", {record::required("a", &Inner::a), record::optional("b", &Inner::b)}};
  return schema;
}

struct Outer {
  std::string name;
  bool flag = false;
  std::optional<std::uint16_t> port;
  std::int64_t offset = 0;
  std::uint64_t size = 0;
  std::filesystem::path path;
  std::vector<std::string> tags;
  std::map<std::string, std::uint8_t> counts;
  json env = json::object();
  std::optional<Inner> inner;
  std::vector<Inner> list;
  json any;
};
const record::Schema<Outer>& record_schema(const Outer*) {
  static const record::Schema<Outer> schema{
      "Outer",
      {record::required("name", &Outer::name), record::optional("flag", &Outer::flag),
       record::optional("port", &Outer::port), record::optional("offset", &Outer::offset),
       record::optional("size", &Outer::size), record::optional("path", &Outer::path),
       record::optional("tags", &Outer::tags), record::optional("counts", &Outer::counts),
       record::optional("env", &Outer::env, record::read_object_or_null), record::optional("inner", &Outer::inner),
       record::optional("list", &Outer::list), record::optional("any", &Outer::any)}};
  return schema;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  std::string_view text = in.rest();
  switch (mode % 3) {
    case 0: {
      auto r = record::parse<Outer>(text);
      if (!r) FUZZ_CHECK(!r.error().empty());
      break;
    }
    case 1: {
      // Any value the strict reader takes is JSON, and the same value.
      auto any = record::parse<json>(text);
      if (any) {
        json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
        FUZZ_CHECK(!parsed.is_discarded());
        FUZZ_CHECK(parsed == *any);
      }
      break;
    }
    default: {
      // A value of a call: whatever the link's reader made of the text.
      json value = common::parse_outside(text);
      if (value.is_discarded()) break;
      auto r = record::from_json<Outer>(value);
      if (!r) FUZZ_CHECK(!r.error().empty());
      break;
    }
  }
  return 0;
}
