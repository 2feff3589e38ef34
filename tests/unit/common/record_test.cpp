#include "common/record.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

struct Hook {
  std::string base_url, token;
};
const record::Schema<Hook>& record_schema(const Hook*) {
  static const record::Schema<Hook> schema{"Hook", {record::required("base_url", &Hook::base_url),
                                                    record::required("token", &Hook::token)}};
  return schema;
}

struct Probe {
  std::string name;
  bool flag = false;
  std::optional<std::uint16_t> port;
  std::vector<std::string> tags;
  json env = json::object();
  std::optional<Hook> hook;
};
const record::Schema<Probe>& record_schema(const Probe*) {
  static const record::Schema<Probe> schema{
      "Probe",
      {record::required("name", &Probe::name), record::optional("flag", &Probe::flag),
       record::optional("port", &Probe::port), record::optional("tags", &Probe::tags),
       record::optional("env", &Probe::env, record::read_object_or_null), record::optional("hook", &Probe::hook)}};
  return schema;
}

std::string error_of(std::string_view text) {
  auto r = record::parse<Probe>(text);
  return r ? "ok" : r.error();
}

TEST(Record, ReadsKeysInAnyOrderAndSkipsUnknownOnes) {
  auto p = record::parse<Probe>(
      R"({"zzz": [1, {"q": null}, "\u00e9"], "port": 8080, "env": {"B": 1, "A": [true]},
          "hook": {"token": "t", "base_url": "http://h/", "x": 1}, "name": "a\"b", "flag": true}  )"
      "\n\t\r\n");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->name, "a\"b");
  EXPECT_TRUE(p->flag);
  EXPECT_EQ(p->port, 8080);
  EXPECT_EQ(p->env, json::parse(R"({"A":[true],"B":1})"));
  ASSERT_TRUE(p->hook);
  EXPECT_EQ(p->hook->base_url, "http://h/");
  EXPECT_EQ(p->hook->token, "t");

  auto nulls = record::parse<Probe>(R"({"name": "", "port": null, "env": null, "hook": null})");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_FALSE(nulls->port);
  EXPECT_EQ(nulls->env, json::object());
  EXPECT_FALSE(nulls->hook);
}

TEST(Record, ArrayFormFillsFieldsInOrder) {
  auto p = record::parse<Probe>(R"(["n", true, 7, ["x"]])");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->name, "n");
  EXPECT_TRUE(p->flag);
  EXPECT_EQ(p->port, 7);
  EXPECT_EQ(p->tags, std::vector<std::string>{"x"});
  EXPECT_EQ(p->env, json::object());
}

// Messages of text read whole, with the place where reading stopped.
TEST(Record, TextMessages) {
  struct Case { std::string text, error; } cases[] = {
      // fields
      {R"({"flag":true})", "missing field `name` at line 1 column 13"},
      {"{\n  \"flag\": true\n}", "missing field `name` at line 3 column 1"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","zz":1,"zz":2})", "ok"},  // unknown keys may repeat
      {R"({"name":"a","hook":{"base_url":"u"}})", "missing field `token` at line 1 column 35"},
      {R"({"name":"a","hook":{"token":"t","token":"u"}})", "duplicate field `token` at line 1 column 39"},
      // types
      {R"({"name":"a","flag":"x"})", "invalid type: string \"x\", expected a boolean at line 1 column 22"},
      {R"({"name":"a","flag":null})", "invalid type: null, expected a boolean at line 1 column 23"},
      {"{\n  \"flag\": null\n}", "invalid type: null, expected a boolean at line 2 column 14"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":-5})", "invalid type: integer `-5`, expected a string at line 1 column 10"},
      {R"({"name":false})", "invalid type: boolean `false`, expected a string at line 1 column 13"},
      {R"({"name":{}})", "invalid type: map, expected a string at line 1 column 8"},
      {R"({"name":"a","env":[1]})", "invalid type: sequence, expected a map at line 1 column 18"},
      {R"({"name":"a","tags":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 22"},
      {R"({"name":"a","hook":7})", "invalid type: integer `7`, expected struct Hook at line 1 column 20"},
      {R"({"name":"a","flag":"q\"\\\n\u0001é"})",
       "invalid type: string \"q\\\"\\\\\\n\\u{1}é\", expected a boolean at line 1 column 36"},
      // numbers
      {R"({"name":"a","port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 24"},
      {R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 21"},
      {R"({"name":"a","port":1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 22"},
      {R"({"name":"a","port":100.0})", "invalid type: floating point `100.0`, expected u16 at line 1 column 24"},
      {R"({"name":"a","port":1e300})", "invalid type: floating point `1e300`, expected u16 at line 1 column 24"},
      {R"({"name":"a","port":1.5e-7})", "invalid type: floating point `1.5e-7`, expected u16 at line 1 column 25"},
      {R"({"name":"a","port":0.00001})", "invalid type: floating point `0.00001`, expected u16 at line 1 column 26"},
      {R"({"name":"a","port":-0})", "invalid type: floating point `-0.0`, expected u16 at line 1 column 21"},
      {R"({"name":"a","port":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u16 at line 1 column 39"},
      {R"({"name":"a","port":"80"})", "invalid type: string \"80\", expected u16 at line 1 column 23"},
      {R"({"name":"a","port":1e999})", "number out of range at line 1 column 24"},
      {R"({"name":01})", "invalid number at line 1 column 10"},
      // whole-record shapes
      {R"("x")", "invalid type: string \"x\", expected struct Probe at line 1 column 3"},
      {"null", "invalid type: null, expected struct Probe at line 1 column 4"},
      {"[]", "invalid length 0, expected struct Probe with 6 elements at line 1 column 2"},
      {R"(["a",true,80,[],{},null,1])", "trailing characters at line 1 column 25"},
      {R"(["a",true,80,[],{},null,])", "trailing comma at line 1 column 25"},
      // syntax and what follows
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {"\xEF\xBB\xBF{\"name\":\"a\"}", "expected value at line 1 column 1"},
      {R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
      {R"({"name":"a"}{})", "trailing characters at line 1 column 13"},
      {R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
      {R"({"name":"a" "flag":true})", "expected `,` or `}` at line 1 column 13"},
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {R"({name:1})", "key must be a string at line 1 column 2"},
      {R"({"name":tru})", "expected ident at line 1 column 12"},
      {"{\"name\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"name\":\"\xFF\"}", "invalid unicode code point at line 1 column 11"},
      {R"({"name":"\q"})", "invalid escape at line 1 column 11"},
      {R"({"name":"\ud800"})", "unexpected end of hex escape at line 1 column 16"},
      {R"({"name":"a","zz":[1,]})", "trailing comma at line 1 column 21"},
      {R"({"name":"a","zz":)", "EOF while parsing a value at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(Record, DeepNestingIsRefusedNotOverflowed) {
  std::string deep = R"({"name":"a","zz":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_TRUE(error_of(deep).starts_with("recursion limit exceeded at line 1 column ")) << error_of(deep);
}

// A value already parsed (a call's parameters) gives the same texts without a place.
TEST(Record, ValueMessages) {
  struct Case { json value; std::string error; } cases[] = {
      {json::parse(R"({"flag":true})"), "missing field `name`"},
      {json::parse(R"({"name":"a","flag":"x"})"), "invalid type: string \"x\", expected a boolean"},
      {json::parse(R"({"name":"a","port":70000})"), "invalid value: integer `70000`, expected u16"},
      {json::parse(R"({"name":"a","port":2.0})"), "invalid type: floating point `2.0`, expected u16"},
      {json::parse(R"({"name":"a","hook":{"base_url":"u"}})"), "missing field `token`"},
      {nullptr, "invalid type: null, expected struct Probe"},
      {json::array(), "invalid length 0, expected struct Probe with 6 elements"},
      {json::parse(R"(["a",true,80,[],{},null,1,2])"), "invalid length 8, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto r = record::from_json<Probe>(c.value);
    EXPECT_EQ(r ? "ok" : r.error(), c.error) << c.value.dump();
  }
  auto hook = record::from_json<Hook>(json::parse(R"(["u","t"])"));
  ASSERT_TRUE(hook);
  EXPECT_EQ(hook->token, "t");
  EXPECT_EQ(record::from_json<Hook>(json::parse(R"(["u"])")).error(),
            "invalid length 1, expected struct Hook with 2 elements");

  const record::Schema<Hook> object_only{"Hook", {record::required("base_url", &Hook::base_url)}, record::kObjectOnly};
  EXPECT_EQ(record::from_json<Hook>(json::parse(R"(["u","t"])"), object_only).error(),
            "invalid type: sequence, expected struct Hook");
}

TEST(Record, ListsAndMaps) {
  auto list = record::parse<std::vector<Probe>>(R"([{"name":"a"},{"name":"b","port":1}])");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].port, 1);
  EXPECT_EQ(record::parse<std::vector<Probe>>(R"([{"name":"a"},{"flag":true}])").error(),
            "missing field `name` at line 1 column 27");
  EXPECT_EQ(record::from_json<std::vector<Probe>>(nullptr).error(), "invalid type: null, expected a sequence");

  using Ports = std::map<std::string, std::uint16_t>;
  auto ports = record::parse<Ports>(R"({"a:1":1,"b":2,"a:1":3})");
  ASSERT_TRUE(ports) << ports.error();
  EXPECT_EQ(ports->at("a:1"), 3);  // a later key wins in a plain map
  EXPECT_EQ(record::parse<Ports>(R"({"a":70000})").error(),
            "invalid value: integer `70000`, expected u16 at line 1 column 10");
}

}  // namespace
