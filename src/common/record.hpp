#pragma once
// Strict reading of JSON records from files and parameters, with the JSON
// reader's messages that peers and stored files have always seen:
//   missing field `token`            duplicate field `autostart`
//   invalid type: string "x", expected a boolean
//   invalid value: integer `70000`, expected u16
//   invalid length 1, expected struct Service with 8 elements
// Text read whole (a file) adds the place: "... at line 1 column 17", and
// refuses anything but white space after the value. Keys come in any order,
// unknown keys are skipped, a key given twice is an error, and a record may
// also come as an array of its values in field order.
//
// A record type is described once:
//   const record::Schema<Callback> kCallback{"Callback", {
//       record::required("base_url", &Callback::base_url),
//       record::required("token", &Callback::token)}};
//   auto cb = record::from_json<Callback>(params.at("callback"), kCallback);
// and read inside other types when a `record_schema(const T*)` returning its
// schema is declared next to T (found by argument-dependent lookup).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"

namespace record {

struct FieldSpec {
  std::string_view name;
  bool required = false;  // absent from an object: "missing field"; else the start value stays
};

// One JSON text being read. Readers of a type call these in the order the
// text holds the values; a failure unwinds to parse()/from_json().
class Cursor {
 public:
  enum class Source { text, value };  // value: no places in messages
  Cursor(std::string_view text, Source source) : text_(text), source_(source) {}

  bool read_bool();
  std::string read_string(std::string_view expected = "a string");
  // Whole numbers in [min, max]; `expected` names the type ("u16", "i32").
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected);
  std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
  // Consumes a null and says so; anything else stays to be read.
  bool read_null();
  json read_any();
  void skip();
  // Containers: `element` reads one value per call; `entry` reads the value of `key`.
  void read_sequence(std::string_view expected, const std::function<void()>& element);
  void read_map(std::string_view expected, const std::function<void(std::string key)>& entry);
  void read_record(std::string_view name, std::span<const FieldSpec> fields, std::size_t array_min,
                   const std::function<void(std::size_t index)>& field);
  void finish();  // only white space may follow
  [[noreturn]] void fail(std::string message);  // a reader's own data error

  struct Failure {
    std::string message;
    std::size_t line = 0, column = 0;  // line 0: no place yet
    std::string text() const;
  };

 private:
  int peek() const;
  int skip_space();
  [[noreturn]] void fail_here(std::string_view code);   // at the last byte read
  [[noreturn]] void fail_ahead(std::string_view code);  // at the next byte
  [[noreturn]] void invalid_type(std::string_view expected);
  Failure placed(Failure f) const;
  Failure placed(Failure f, std::size_t index) const;
  void enter();
  bool has_next_element(bool& first);
  std::optional<std::string> next_key(bool& first);
  void expect_colon();
  void end_sequence(std::size_t read);
  void end_map();
  void closing(const std::function<void()>& body, const std::function<void()>& end);
  void any(json* out);
  std::string string_body(bool check_utf8);
  struct Number;
  Number number();

  std::string_view text_;
  Source source_;
  std::size_t at_ = 0;
  int depth_ = 128;
};

// --- readers of value types ------------------------------------------------
void read(Cursor& in, bool& out);
void read(Cursor& in, std::string& out);
void read(Cursor& in, std::filesystem::path& out);  // a string, taken as written
void read(Cursor& in, json& out);                   // any value

std::string integer_name(bool is_signed, int bits);  // "u16", "i64"

template <std::integral T>
  requires(!std::same_as<T, bool>)
void read(Cursor& in, T& out) {
  const auto name = integer_name(std::is_signed_v<T>, sizeof(T) * 8);
  if constexpr (std::is_signed_v<T>)
    out = static_cast<T>(in.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name));
  else
    out = static_cast<T>(in.read_unsigned(std::numeric_limits<T>::max(), name));
}

template <class T>
void read(Cursor& in, std::optional<T>& out) {  // null: none
  if (in.read_null()) {
    out.reset();
  } else {
    T value{};
    read(in, value);
    out = std::move(value);
  }
}

template <class T>
void read(Cursor& in, std::vector<T>& out) {
  out.clear();
  in.read_sequence("a sequence", [&] {
    T value{};
    read(in, value);
    out.push_back(std::move(value));
  });
}

template <class Map>
  requires(!std::same_as<Map, json>) && requires(Map m) { m[std::string()]; typename Map::mapped_type; }
void read(Cursor& in, Map& out) {  // a later key given twice wins, as in any JSON map
  out.clear();
  in.read_map("a map", [&](std::string key) {
    typename Map::mapped_type value{};
    read(in, value);
    out[std::move(key)] = std::move(value);
  });
}

// A JSON object of any values, or null for the empty object.
void read_object_or_null(Cursor& in, json& out);

// --- record schemas ----------------------------------------------------------
template <class R>
struct Field : FieldSpec {
  std::function<void(Cursor&, R&)> read;
};

template <class R, class T>
Field<R> required(std::string_view name, T R::*member) {
  return {{name, true}, [member](Cursor& in, R& r) { read(in, r.*member); }};
}
template <class R, class T>
Field<R> optional(std::string_view name, T R::*member) {
  return {{name, false}, [member](Cursor& in, R& r) { read(in, r.*member); }};
}
// The same with a reader of its own: `reader(Cursor&, T&)`.
template <class R, class T, class F>
Field<R> required(std::string_view name, T R::*member, F reader) {
  return {{name, true}, [member, reader](Cursor& in, R& r) { reader(in, r.*member); }};
}
template <class R, class T, class F>
Field<R> optional(std::string_view name, T R::*member, F reader) {
  return {{name, false}, [member, reader](Cursor& in, R& r) { reader(in, r.*member); }};
}

// For Schema's `array_min`: a record that must come as an object.
inline constexpr std::size_t kObjectOnly = std::numeric_limits<std::size_t>::max();

template <class R>
class Schema {
 public:
  // `name` is the type's ("Settings": messages say "struct Settings"). The array form must hold
  // at least `array_min` values; by default every value up to the last
  // required field; kObjectOnly refuses the array form.
  Schema(std::string_view name, std::vector<Field<R>> fields, std::optional<std::size_t> array_min = {})
      : name_(name), fields_(std::move(fields)) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      specs_.push_back(fields_[i]);
      if (fields_[i].required) array_min_ = i + 1;
    }
    if (array_min) array_min_ = *array_min;
  }
  void read(Cursor& in, R& out) const {
    in.read_record(name_, specs_, array_min_, [&](std::size_t i) { fields_[i].read(in, out); });
  }

 private:
  std::string_view name_;
  std::vector<Field<R>> fields_;
  std::vector<FieldSpec> specs_;
  std::size_t array_min_ = 0;
};

template <class T>
  requires requires(const T* p) { record_schema(p); }
void read(Cursor& in, T& out) {
  record_schema(static_cast<const T*>(nullptr)).read(in, out);
}

// --- entry points ------------------------------------------------------------
namespace detail {
std::expected<void, std::string> run(std::string_view text, Cursor::Source source,
                                     const std::function<void(Cursor&)>& body);
std::string dump_for_reading(const json& value);
}  // namespace detail

// One whole JSON text as T; `start` holds the values absent keys keep.
template <class T, class Reader>
  requires requires(const Reader& r, Cursor& c, T& t) { r.read(c, t); }
std::expected<T, std::string> parse(std::string_view text, const Reader& reader, T start = T{}) {
  auto done = detail::run(text, Cursor::Source::text, [&](Cursor& in) {
    reader.read(in, start);
    in.finish();
  });
  if (!done) return std::unexpected(done.error());
  return start;
}
template <class T>
std::expected<T, std::string> parse(std::string_view text, T start = T{}) {
  auto done = detail::run(text, Cursor::Source::text, [&](Cursor& in) {
    read(in, start);
    in.finish();
  });
  if (!done) return std::unexpected(done.error());
  return start;
}

// An already-parsed value as T (a parameter of a call); messages carry no place.
template <class T, class Reader>
  requires requires(const Reader& r, Cursor& c, T& t) { r.read(c, t); }
std::expected<T, std::string> from_json(const json& value, const Reader& reader, T start = T{}) {
  auto done = detail::run(detail::dump_for_reading(value), Cursor::Source::value,
                          [&](Cursor& in) { reader.read(in, start); });
  if (!done) return std::unexpected(done.error());
  return start;
}
template <class T>
std::expected<T, std::string> from_json(const json& value, T start = T{}) {
  auto done = detail::run(detail::dump_for_reading(value), Cursor::Source::value,
                          [&](Cursor& in) { read(in, start); });
  if (!done) return std::unexpected(done.error());
  return start;
}

}  // namespace record
