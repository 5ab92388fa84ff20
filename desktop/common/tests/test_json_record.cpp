/*
 * Takes JSON from text to typed values and back, and holds the exact wording of the errors fixed.
 * parse_json_strict is tested on its own for repeated keys, depth and syntax. The typed tests
 * parse with plain json::parse and go through from_json, mostly by way of read_message and
 * read_ok. Point and Shape have hand-written readers built on RecordReader, while Mark and Clip
 * declare a field table that drives both reading and writing.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.hpp"

using nembrosa::Error;
using nembrosa::json;
using nembrosa::JsonRead;
using nembrosa::RecordReader;
using nembrosa::Result;

namespace {

// The message of reading `text` as T, or "ok" when the read succeeds.
template <class T>
std::string read_message(const std::string& text) {
  // The text has to be valid JSON: json::parse throws on a syntax error, which would not come back
  // as a message.
  const Result<T> read = nembrosa::from_json<T>(json::parse(text));
  return read.ok() ? "ok" : read.error().message();
}

template <class T>
T read_ok(const std::string& text) {
  Result<T> read = nembrosa::from_json<T>(json::parse(text));
  // The streamed text is evaluated only when the check fails, so error() is not called on a
  // successful read.
  EXPECT_TRUE(read.ok()) << text << ": " << read.error().message();
  // A failed read yields a default value, so the test runs on and later comparisons fail too. T
  // must therefore be default constructible.
  return read.ok() ? std::move(read).value() : T{};
}

// A small record with a nested record and a list of records, to show that the
// path to a bad value is reported.
struct Point {
  std::int32_t x = 0;
  std::optional<std::string> label;
  bool operator==(const Point&) const = default;
};

struct Shape {
  std::string name;
  Point origin;
  std::optional<std::vector<Point>> corners;
  bool operator==(const Shape&) const = default;
};

}  // namespace

// Stands at global scope because a specialization must be declared in a namespace that encloses
// the template, and the unnamed one does not enclose nembrosa. It also has to come before the
// first use that would instantiate JsonRead<Point>.
template <>
struct nembrosa::JsonRead<Point> {
  static Result<Point> read(const json& v) {
    // The order of the names matters as well as their spelling: in the array form members are
    // taken by position, so [1,"o"] gives x = 1 and label = "o".
    const auto r = NEMBROSA_TRY(RecordReader::open(v, "Point", {"x", "label"}));
    Point p;
    // The member's type decides what absence means. Without x the read fails with a missing field,
    // while a missing or null label becomes nullopt.
    NEMBROSA_TRY(r.read("x", p.x));
    NEMBROSA_TRY(r.read("label", p.label));
    return p;
  }
};

template <>
struct nembrosa::JsonRead<Shape> {
  static Result<Shape> read(const json& v) {
    // Same order as the array form ["sq",[1,"o"],[...]]. Moving a name here changes which element
    // fills which member.
    const auto r = NEMBROSA_TRY(RecordReader::open(v, "Shape", {"name", "origin", "corners"}));
    Shape s;
    NEMBROSA_TRY(r.read("name", s.name));
    // Goes through the Point reader, whose error comes back with "field `origin`: " in front.
    NEMBROSA_TRY(r.read("origin", s.origin));
    NEMBROSA_TRY(r.read("corners", s.corners));
    return s;
  }
};

TEST(JsonStrictParse, AcceptsValidDocuments) {
  const Result<json> parsed =
      nembrosa::parse_json_strict(R"({"a":[{"k":1},{"k":2}],"b":{"k":{"k":null}},"k":"x"})");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  // The same key in sibling or nested objects is not a repeat.
  EXPECT_EQ(parsed->at("a").at(1).at("k"), 2);
  EXPECT_TRUE(parsed->at("b").at("k").at("k").is_null());
}

TEST(JsonStrictParse, RejectsRepeatedKeysAtAnyDepth) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Keys are compared within one object only. In the fourth case `b` occurs in two sibling objects
  // without complaint, and the repeat is the outer `a`, met after both have closed.
  const Case cases[] = {
      {R"({"path":"a","path":"b"})", "duplicate field `path`"},
      {R"({"o":{"x":1,"y":2,"x":3}})", "duplicate field `x`"},
      {R"([1,{"k":1},{"k":1,"k":2}])", "duplicate field `k`"},
      {R"({"a":{"b":1},"c":{"b":1},"a":0})", "duplicate field `a`"},
      // The first repeat is reported even when the text breaks after it.
      {R"({"d":1,"d":2,)", "duplicate field `d`"},
  };
  for (const Case& c : cases) {
    const Result<json> parsed = nembrosa::parse_json_strict(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message) << c.text;
  }
}

namespace {

// `levels` arrays, each holding the next.
std::string nested_arrays(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

}  // namespace

TEST(JsonStrictParse, RefusesNestingDeeperThanTheLimit) {
  // The table below stores pointers into this string, so it must outlive the cases.
  const std::string too_deep = "recursion limit exceeded: arrays and objects nested deeper than 512 levels";
  struct Case {
    const char* name;
    std::string text;
    const char* message;  // nullptr: accepted
  };
  std::string objects_512;
  // 511 wrappers around the innermost {} make exactly 512 levels.
  for (int i = 0; i < 511; ++i) objects_512 += R"({"k":)";
  objects_512 += "{}" + std::string(511, '}');
  // Arrays and objects share one count, and the outermost container is level 1: one object around
  // 512 arrays makes 513 and is refused. The last case has both faults, and the repeated key wins
  // because it comes first in the text.
  const Case cases[] = {
      {"512 arrays", nested_arrays(512), nullptr},
      {"512 objects", objects_512, nullptr},
      {"513 arrays", nested_arrays(513), too_deep.c_str()},
      {"513 mixed", R"({"k":)" + nested_arrays(512) + "}", too_deep.c_str()},
      // A settings file of 140 KB, 70,000 levels deep.
      {"70,000 levels", R"({"k":)" + nested_arrays(69'999) + "}", too_deep.c_str()},
      // Never closed: the depth is met before the end of the text.
      {"unclosed", std::string(70'000, '['), too_deep.c_str()},
      {"repeat before the depth", R"({"d":1,"d":)" + nested_arrays(600) + "}", "duplicate field `d`"},
  };
  for (const Case& c : cases) {
    const Result<json> parsed = nembrosa::parse_json_strict(c.text);
    if (c.message == nullptr) {
      EXPECT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().message();
    } else {
      ASSERT_FALSE(parsed.ok()) << c.name;
      EXPECT_EQ(parsed.error().message(), c.message) << c.name;
    }
  }
}

TEST(JsonStrictParse, RejectsSyntaxErrorsWithPosition) {
  const char* const cases[] = {
      "", "{", R"({"a":1} x)", "{'a':1}", R"({"a":1,})", "// c\n{}", "[01]", "\"\xff\"", "NaN",
  };
  for (const char* text : cases) {
    const Result<json> parsed = nembrosa::parse_json_strict(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_NE(parsed.error().message().find("parse error at line 1, column"), std::string::npos)
        << parsed.error().message();
    // This is the place in the C++ code where the error was made, apart from the line and column
    // of the text given in the message.
    EXPECT_TRUE(parsed.error().location().has_value());
  }
}

TEST(JsonRead, Integers) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The kind of number is judged before its range. 4.0 and 1e3 are whole but written as floating
  // point, so they have the wrong type, while 2147483648 is an integer one past the maximum and so
  // has a wrong value.
  const Case i32_cases[] = {
      {"2147483647", "ok"},
      {"-2147483648", "ok"},
      {"0", "ok"},
      {"4.0", "invalid type: floating point `4.0`, expected i32"},
      {"1e3", "invalid type: floating point `1000.0`, expected i32"},
      {"1E3", "invalid type: floating point `1000.0`, expected i32"},
      {"-0.5", "invalid type: floating point `-0.5`, expected i32"},
      {"2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {"\"4\"", "invalid type: string \"4\", expected i32"},
      {"true", "invalid type: boolean `true`, expected i32"},
      {"null", "invalid type: null, expected i32"},
      {"[4]", "invalid type: sequence, expected i32"},
      {"{}", "invalid type: map, expected i32"},
  };
  for (const Case& c : i32_cases) EXPECT_EQ(read_message<std::int32_t>(c.text), c.message) << c.text;

  EXPECT_EQ(read_ok<std::int32_t>("2147483647"), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(read_ok<std::int32_t>("-2147483648"), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(read_ok<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(read_ok<std::uint64_t>("18446744073709551615"),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read_ok<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(read_ok<std::uint32_t>("4294967295"), 4294967295U);

  // 2^63 still fits an unsigned 64-bit integer, so it is reported as an integer out of range. 2^64
  // fits no integer type of the parser, which stores it as a double, and the message shows it as
  // floating point.
  const Case other_cases[] = {
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e+19`, expected i64"},
  };
  for (const Case& c : other_cases) EXPECT_EQ(read_message<std::int64_t>(c.text), c.message);
  EXPECT_EQ(read_message<std::uint16_t>("65536"), "invalid value: integer `65536`, expected u16");
  // A negative number is refused for an unsigned type and does not wrap round to 65535.
  EXPECT_EQ(read_message<std::uint16_t>("-1"), "invalid value: integer `-1`, expected u16");
  EXPECT_EQ(read_message<std::uint32_t>("4294967296"),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_message<std::uint64_t>("-1"), "invalid value: integer `-1`, expected u64");
}

TEST(JsonRead, FloatsTakeAnyNumber) {
  EXPECT_EQ(read_ok<float>("1"), 1.0F);
  EXPECT_EQ(read_ok<float>("-3"), -3.0F);
  EXPECT_EQ(read_ok<float>("0.1"), 0.1F);
  EXPECT_EQ(read_ok<float>("1e-3"), 1e-3F);
  // 2^24 + 1 has no float; the nearest is 2^24.
  EXPECT_EQ(read_ok<float>("16777217"), 16777216.0F);
  // The largest float is about 3.4e38. 1e39 fits the double the parser makes, and narrowing it
  // gives infinity with no error.
  EXPECT_EQ(read_ok<float>("1e39"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(read_ok<float>("-1e39"), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(read_ok<double>("0.1"), 0.1);
  EXPECT_EQ(read_ok<double>("7"), 7.0);
  EXPECT_EQ(read_message<float>("\"0.5\""), "invalid type: string \"0.5\", expected f32");
  EXPECT_EQ(read_message<float>("null"), "invalid type: null, expected f32");
  EXPECT_EQ(read_message<double>("false"), "invalid type: boolean `false`, expected f64");
}

TEST(JsonRead, StringsAndBooleansTakeOnlyTheirOwnType) {
  EXPECT_EQ(read_ok<std::string>(R"("a\"b\u00e9")"), "a\"b\xc3\xa9");
  EXPECT_TRUE(read_ok<bool>("true"));
  EXPECT_FALSE(read_ok<bool>("false"));
  struct Case {
    const char* text;
    const char* as_string;
    const char* as_bool;
  };
  // Nothing is converted between types: 0 is not false, and the string "true" is not a boolean.
  const Case cases[] = {
      {"4", "invalid type: integer `4`, expected a string",
       "invalid type: integer `4`, expected a boolean"},
      {"0", "invalid type: integer `0`, expected a string",
       "invalid type: integer `0`, expected a boolean"},
      {"null", "invalid type: null, expected a string", "invalid type: null, expected a boolean"},
      {"\"true\"", "ok", "invalid type: string \"true\", expected a boolean"},
      {"true", "invalid type: boolean `true`, expected a string", "ok"},
      {"[]", "invalid type: sequence, expected a string", "invalid type: sequence, expected a boolean"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_message<std::string>(c.text), c.as_string) << c.text;
    EXPECT_EQ(read_message<bool>(c.text), c.as_bool) << c.text;
  }
}

TEST(JsonRead, OptionalListAndAnyValue) {
  EXPECT_EQ(read_ok<std::optional<std::int32_t>>("null"), std::nullopt);
  EXPECT_EQ(read_ok<std::optional<std::int32_t>>("5"), 5);
  // A value other than null goes to the reader of the inner type, so the message names i32 and
  // says nothing of the optional.
  EXPECT_EQ(read_message<std::optional<std::int32_t>>("5.5"),
            "invalid type: floating point `5.5`, expected i32");

  EXPECT_EQ(read_ok<std::vector<std::int32_t>>("[1,2,3]"), (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(read_ok<std::vector<std::int32_t>>("[]"), std::vector<std::int32_t>{});
  // Elements are counted from 0, so "2" is element 1.
  EXPECT_EQ(read_message<std::vector<std::int32_t>>(R"([1,"2"])"),
            "element 1: invalid type: string \"2\", expected i32");
  EXPECT_EQ(read_message<std::vector<std::int32_t>>("{}"), "invalid type: map, expected a sequence");

  const json any = json::parse(R"({"x":[1,null,"y"]})");
  // Reading as json accepts a value of any shape and keeps it as it is, nulls included.
  EXPECT_EQ(read_ok<json>(any.dump()), any);
}

TEST(JsonRecord, ReadsObjectInAnyOrderIgnoringUnknownMembers) {
  const Shape expected{"sq", {1, "o"}, std::vector<Point>{{2, std::nullopt}, {3, "c"}}};
  // In the third text `Name` differs from `name` only in case and counts as unknown. Were it
  // matched, its 5 would fail as a string. The fourth mixes both forms within one list.
  const char* const texts[] = {
      R"({"name":"sq","origin":{"x":1,"label":"o"},"corners":[{"x":2},{"x":3,"label":"c"}]})",
      R"({"corners":[{"label":null,"x":2},{"label":"c","x":3}],"origin":{"label":"o","x":1},"name":"sq"})",
      R"({"extra":[1,2],"name":"sq","Name":5,"origin":{"x":1,"label":"o","z":{}},"corners":[{"x":2},{"x":3,"label":"c"}]})",
      // The array form, nested too; null stands for an absent optional member.
      R"(["sq",[1,"o"],[[2,null],{"x":3,"label":"c"}]])",
  };
  for (const char* text : texts) EXPECT_EQ(read_ok<Shape>(text), expected) << text;

  // Leaving corners out and giving null for it both read as nullopt, not as an empty list.
  const Shape minimal{"m", {0, std::nullopt}, std::nullopt};
  EXPECT_EQ(read_ok<Shape>(R"({"name":"m","origin":{"x":0}})"), minimal);
  EXPECT_EQ(read_ok<Shape>(R"({"name":"m","origin":{"x":0},"corners":null})"), minimal);
}

TEST(JsonRecord, ErrorsNameThePathToTheBadValue) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Each level puts its own step in front while the error travels up, so a message reads from the
  // outside in. The array form needs its full length: [1] is refused as a Point although label is
  // optional, and null has to hold its place.
  const Case cases[] = {
      {R"({"origin":{"x":1}})", "missing field `name`"},
      {R"({"name":"a"})", "missing field `origin`"},
      {R"({"name":null,"origin":{"x":1}})", "field `name`: invalid type: null, expected a string"},
      {R"({"name":"a","origin":{"x":1.5}})",
       "field `origin`: field `x`: invalid type: floating point `1.5`, expected i32"},
      {R"({"name":"a","origin":{"x":1},"corners":[{"x":1},{"label":"c"}]})",
       "field `corners`: element 1: missing field `x`"},
      {R"({"name":"a","origin":{"x":1},"corners":[[1,2]]})",
       "field `corners`: element 0: field `label`: invalid type: integer `2`, expected a string"},
      {R"({"name":"a","origin":"here"})",
       "field `origin`: invalid type: string \"here\", expected Point"},
      {R"(["a",[1],null])", "field `origin`: invalid length 1, expected Point with 2 elements"},
      {R"(["a",[1,null],null,null])", "invalid length 4, expected Shape with 3 elements"},
      {R"([])", "invalid length 0, expected Shape with 3 elements"},
      {"true", "invalid type: boolean `true`, expected Shape"},
      {"null", "invalid type: null, expected Shape"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_message<Shape>(c.text), c.message) << c.text;
}

TEST(JsonRecord, ReadingAnUndeclaredMemberIsAnError) {
  // A typo in a record's reader must fail its tests, whichever form the value has.
  for (const char* text : {R"({"x":1})", "[1,null]"}) {
    const json value = json::parse(text);
    const auto reader = RecordReader::open(value, "Point", {"x", "label"});
    ASSERT_TRUE(reader.ok());
    // The name is checked against the list given to open, so the message blames the record and not
    // the value. Names are case-sensitive here too.
    const Result<std::int32_t> read = reader->required<std::int32_t>("X");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), "Point has no member `X` to read");
    // A failed read leaves the reader usable: both declared members can still be read from the
    // same value.
    EXPECT_EQ(reader->required<std::int32_t>("x").value(), 1);
    // The object leaves label out and the array holds null in its place. Both give nullopt.
    EXPECT_EQ(reader->optional<std::string>("label").value(), std::nullopt);
  }
}

namespace {

using nembrosa::field;
using nembrosa::RecordFields;
using nembrosa::WhenNone;

// Records declared by their in-class tables alone: the reader and the writer
// below both come from them.
struct Mark {
  std::int64_t at = 0;
  std::string text;
  bool operator==(const Mark&) const = default;
  // The table stands after the members it names, since the in-class initializer of a static member
  // can use only names declared above it. Its order is also the order of the array form and of the
  // written members.
  static constexpr RecordFields fields{"Mark", field("at", &Mark::at), field("text", &Mark::text)};
};

// Its three optional members cover the three ways of writing none: note becomes null, speaker is
// left out, and marks is left out when it is absent or empty.
struct Clip {
  std::string title;
  std::optional<std::string> note;
  std::optional<std::int32_t> speaker;
  std::optional<std::vector<Mark>> marks;
  Mark first;
  bool operator==(const Clip&) const = default;
  static constexpr RecordFields fields{"Clip",
      field("title", &Clip::title), field("note", &Clip::note), field("speaker", &Clip::speaker, WhenNone::omit),
      field("marks", &Clip::marks, WhenNone::omit_or_empty), field("first", &Clip::first)};
};

}  // namespace

TEST(JsonRecordTable, ReadThenWrittenGivesTheCanonicalJson) {
  struct Case {
    const char* read;
    const char* written;
  };
  const char* const full =
      R"({"title":"t","note":"n","speaker":0,"marks":[{"at":-5,"text":"x"},{"at":9000000000,"text":""}],)"
      R"("first":{"at":1,"text":"a"}})";
  // The written form depends on the value and the table, not on the text that was read.
  // Differences in order, form or unknown members therefore disappear, and each variant of the
  // full record ends as the same text.
  const Case cases[] = {
      // Written as read.
      {full, full},
      {R"({"title":"t","note":null,"first":{"at":1,"text":"a"}})",
       R"({"title":"t","note":null,"first":{"at":1,"text":"a"}})"},
      // Absent and null read alike; each member's none is then written its own way.
      {R"({"title":"t","first":{"at":1,"text":"a"}})", R"({"title":"t","note":null,"first":{"at":1,"text":"a"}})"},
      {R"({"title":"t","note":null,"speaker":null,"marks":null,"first":{"at":1,"text":"a"}})",
       R"({"title":"t","note":null,"first":{"at":1,"text":"a"}})"},
      // An empty list is none.
      {R"({"title":"t","marks":[],"first":{"at":1,"text":"a"}})",
       R"({"title":"t","note":null,"first":{"at":1,"text":"a"}})"},
      // Any order, unknown members, and the array form, nested too, come out in table order.
      {R"({"first":{"text":"a","at":1,"z":0},"marks":[{"text":"x","at":-5},{"at":9000000000,"text":""}],)"
       R"("speaker":0,"note":"n","title":"t","Title":"u"})",
       full},
      {R"(["t","n",0,[[-5,"x"],{"at":9000000000,"text":""}],[1,"a"]])", full},
  };
  for (const Case& c : cases) {
    const Clip clip = read_ok<Clip>(c.read);
    const std::string written = nembrosa::to_json(clip).dump();
    // Compared as text and not as parsed JSON, so the order of the members counts.
    EXPECT_EQ(written, c.written) << c.read;
    // Reading the output back must give an equal Clip. For "marks":[] the output has no marks, so
    // this holds only because the first read already turned the empty list into nullopt.
    EXPECT_EQ(read_ok<Clip>(written), clip) << c.read;
  }
}

TEST(JsonRecordTable, WriterFollowsTheTableForValuesNotRead) {
  // Built in code, not read: the empty list is still left out, and text is
  // written as it is (escaping is the dump's).
  const Clip clip{"say \"hi\"", std::nullopt, -1, std::vector<Mark>{}, {0, "\xc3\xa9"}};
  EXPECT_EQ(nembrosa::to_json(clip).dump(-1, ' ', false),
            "{\"title\":\"say \\\"hi\\\"\",\"note\":null,\"speaker\":-1,\"first\":{\"at\":0,\"text\":\"\xc3\xa9\"}}");
  // The names come from the type, so marks is listed although the text above leaves it out.
  EXPECT_EQ(nembrosa::record_field_names<Clip>(),
            (std::array<std::string_view, 5>{"title", "note", "speaker", "marks", "first"}));
}

TEST(JsonRecordTable, ReadErrorsComeFromTheTable) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The first text lacks four members, but only first is required, so it is the one reported. The
  // array of four is refused for its length before any element matters, as optional members still
  // need a null in their place.
  const Case cases[] = {
      {R"({"title":"t"})", "missing field `first`"},
      {R"({"title":"t","first":{"at":1,"text":"a"},"marks":[{"at":"1","text":""}]})",
       "field `marks`: element 0: field `at`: invalid type: string \"1\", expected i64"},
      {R"({"title":"t","speaker":2147483648,"first":[1,"a"]})",
       "field `speaker`: invalid value: integer `2147483648`, expected i32"},
      {R"(["t",null,null,null])", "invalid length 4, expected Clip with 5 elements"},
      {R"({"title":"t","first":[1]})", "field `first`: invalid length 1, expected Mark with 2 elements"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_message<Clip>(c.text), c.message) << c.text;
}
