/*
 * Checks how option and transcript records are read from JSON and how transcript segments are
 * written. Option texts go through the strict parser and then from_json, so a test sees one Result
 * with either the record or an error message. Segments are written to a string, compared byte for
 * byte, and read back to show that the two directions agree. The error cases compare whole
 * messages, so a change of wording in the reader shows up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/records.hpp"

using nembrosa::DaverizeziOptions;
using nembrosa::json;
using nembrosa::Result;
using nembrosa::TranscriptSegment;
using nembrosa::TranscriptWord;

namespace {

// Parsed strictly, as the command's argument reader sees it.
Result<DaverizeziOptions> read_options(const std::string& text) {
  const json value = NEMBROSA_TRY(nembrosa::parse_json_strict(text));
  return nembrosa::from_json<DaverizeziOptions>(value);
}

// The strings differ from one another and so do the integers, so a reader that swapped two of them
// would not compare equal. The order matches kFullArray, and the two have to be changed together.
DaverizeziOptions full_options() {
  DaverizeziOptions o;
  o.path = "/m/a.wav";
  o.lang = "de";
  o.verbose = false;
  o.n_threads = 4;
  o.init_prompt = "hi";
  o.temperature = 0.2F;
  o.translate = true;
  o.max_text_ctx = 16;
  o.word_timestamps = true;
  o.max_sentence_len = 30;
  o.sampling_strategy = "beam search";
  o.best_of = 5;
  o.beam_size = 2;
  o.diarize_model = "d.onnx";
  o.stable_timestamps = false;
  o.vad_model = "v.bin";
  return o;
}

// The 16 values of full_options() in declaration order.
const char* const kFullArray =
    R"(["/m/a.wav","de",false,4,"hi",0.2,true,16,true,30,"beam search",5,2,"d.onnx",false,"v.bin"])";

// Starts from an empty string because the writer adds to what its output already holds.
std::string written(const TranscriptSegment& segment) {
  std::string out;
  nembrosa::write_transcript_segment(segment, out);
  return out;
}

}  // namespace

TEST(RecordsOptions, OnlyPathIsRequired) {
  const Result<DaverizeziOptions> read = read_options(R"({"path":"/m/a.wav"})");
  ASSERT_TRUE(read.ok()) << read.error().message();
  // Members missing from the text must stay at the values a default-constructed record has.
  DaverizeziOptions expected;
  expected.path = "/m/a.wav";
  EXPECT_EQ(*read, expected);

  // Null optional members and unknown members change nothing.
  const Result<DaverizeziOptions> with_nulls = read_options(
      R"({"lang":null,"n_threads":null,"temperature":null,"Path":"x","unknown":[1],"path":"/m/a.wav"})");
  ASSERT_TRUE(with_nulls.ok()) << with_nulls.error().message();
  // Equality also shows that names are matched by case: "Path" is skipped like the other unknown
  // member and neither replaces path nor counts as a duplicate of it.
  EXPECT_EQ(*with_nulls, expected);
}

TEST(RecordsOptions, ObjectInAnyOrderAndArrayFormReadAlike) {
  // The same record as an object in declaration order, as an object in reverse order, and as a
  // bare array.
  const char* const texts[] = {
      R"({"path":"/m/a.wav","lang":"de","verbose":false,"n_threads":4,"init_prompt":"hi",
          "temperature":0.2,"translate":true,"max_text_ctx":16,"word_timestamps":true,
          "max_sentence_len":30,"sampling_strategy":"beam search","best_of":5,"beam_size":2,
          "diarize_model":"d.onnx","stable_timestamps":false,"vad_model":"v.bin"})",
      R"({"vad_model":"v.bin","stable_timestamps":false,"diarize_model":"d.onnx","beam_size":2,
          "best_of":5,"sampling_strategy":"beam search","max_sentence_len":30,
          "word_timestamps":true,"max_text_ctx":16,"translate":true,"temperature":0.2,
          "init_prompt":"hi","n_threads":4,"verbose":false,"lang":"de","path":"/m/a.wav"})",
      kFullArray,
  };
  for (const char* text : texts) {
    const Result<DaverizeziOptions> read = read_options(text);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(*read, full_options()) << text;
  }

  // The array form has no names, so a null has to hold the place of each optional member left out:
  // path comes first, then 14 nulls, then vad_model in the sixteenth place.
  const Result<DaverizeziOptions> sparse = read_options(
      R"(["/m/a.wav",null,null,null,null,null,null,null,null,null,null,null,null,null,null,"v"])");
  ASSERT_TRUE(sparse.ok()) << sparse.error().message();
  EXPECT_EQ(sparse->vad_model, "v");
  EXPECT_EQ(sparse->lang, std::nullopt);
}

TEST(RecordsOptions, NumberRules) {
  struct Case {
    const char* member;
    const char* number;
  };
  // Covers both ends of the i32 range and zero. A float member also takes a whole number and an
  // exponent, while the integer members refuse 4.0 and 1e3 in the rejection test below.
  const Case accepted[] = {
      {"n_threads", "2147483647"}, {"max_text_ctx", "-2147483648"}, {"best_of", "0"},
      {"temperature", "1"},        {"temperature", "0.1"},          {"temperature", "2e-1"},
  };
  for (const Case& c : accepted) {
    // Doubled braces are fmt's way to write a literal brace, so the first case becomes
    // {"path":"p","n_threads":2147483647}.
    const std::string text = fmt::format(R"({{"path":"p","{}":{}}})", c.member, c.number);
    EXPECT_TRUE(read_options(text).ok()) << text;
  }
  EXPECT_EQ(read_options(R"({"path":"p","n_threads":2147483647})")->n_threads, 2147483647);
  // The literal 2147483648 does not fit an int, so the smallest int is spelled as a subtraction to
  // keep the type int.
  EXPECT_EQ(read_options(R"({"path":"p","beam_size":-2147483648})")->beam_size, -2147483647 - 1);
  EXPECT_EQ(read_options(R"({"path":"p","temperature":1})")->temperature, 1.0F);
  // Compared with 0.1F because the float nearest to 0.1 is not equal to the double 0.1.
  EXPECT_EQ(read_options(R"({"path":"p","temperature":0.1})")->temperature, 0.1F);
}

TEST(RecordsOptions, RejectsBrokenOptions) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Base for the two wrong lengths. Cutting at the last comma drops the vad_model value and leaves
  // 15; replacing the closing bracket with ",null]" gives 17, so an extra null counts as a value
  // too.
  const std::string sixteen(kFullArray);
  // A value of the wrong kind is an "invalid type", even 4.0, which is whole; a number of the
  // right kind but out of range is an "invalid value", such as 2147483648, one above the i32
  // maximum. Floats are reported in a normal form, so 1e3 is named as 1000.0. A null is refused
  // for path but not for optional members.
  const std::vector<Case> cases = {
      {R"({"lang":"de"})", "missing field `path`"},
      {R"({})", "missing field `path`"},
      {R"({"path":null})", "field `path`: invalid type: null, expected a string"},
      {R"({"path":"a","path":"b"})", "duplicate field `path`"},
      {R"({"path":"a","n_threads":4.0})",
       "field `n_threads`: invalid type: floating point `4.0`, expected i32"},
      {R"({"path":"a","max_text_ctx":1e3})",
       "field `max_text_ctx`: invalid type: floating point `1000.0`, expected i32"},
      {R"({"path":"a","n_threads":2147483648})",
       "field `n_threads`: invalid value: integer `2147483648`, expected i32"},
      {R"({"path":"a","best_of":-2147483649})",
       "field `best_of`: invalid value: integer `-2147483649`, expected i32"},
      {R"({"path":"a","n_threads":"4"})",
       "field `n_threads`: invalid type: string \"4\", expected i32"},
      {R"({"path":5})", "field `path`: invalid type: integer `5`, expected a string"},
      {R"({"path":"a","lang":true})", "field `lang`: invalid type: boolean `true`, expected a string"},
      {R"({"path":"a","verbose":"true"})",
       "field `verbose`: invalid type: string \"true\", expected a boolean"},
      {R"({"path":"a","translate":1})",
       "field `translate`: invalid type: integer `1`, expected a boolean"},
      {R"({"path":"a","temperature":"0.5"})",
       "field `temperature`: invalid type: string \"0.5\", expected f32"},
      // 15 and 17 values.
      {sixteen.substr(0, sixteen.rfind(',')) + "]",
       "invalid length 15, expected DaverizeziOptions with 16 elements"},
      {sixteen.substr(0, sixteen.size() - 1) + ",null]",
       "invalid length 17, expected DaverizeziOptions with 16 elements"},
      {R"("/m/a.wav")", "invalid type: string \"/m/a.wav\", expected DaverizeziOptions"},
  };
  for (const Case& c : cases) {
    const Result<DaverizeziOptions> read = read_options(c.text);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error().message(), c.message) << c.text;
  }
}

TEST(RecordsSegmentWriter, WritesCompactJsonInMemberOrder) {
  // An absent speaker or word list leaves out its key, and an empty word list is written like an
  // absent one. Speakers 0 and -1 are real values and must appear, so presence cannot be judged by
  // whether the number is zero or negative. The stop value 9000000000 needs more than 32 bits.
  struct Case {
    TranscriptSegment segment;
    std::string expected;
  };
  // Some literals are split, as in "a\xff" "b", because a hex escape takes in as many hex digits
  // as follow it; unsplit, the b would become part of the escape.
  const std::vector<Case> cases = {
      {{0, 150, "Hello", std::nullopt, std::nullopt}, R"({"start":0,"stop":150,"text":"Hello"})"},
      {{5, 6, "a", 0, std::nullopt}, R"({"start":5,"stop":6,"text":"a","speaker":0})"},
      {{5, 6, "a", -1, std::vector<TranscriptWord>{}},
       R"({"start":5,"stop":6,"text":"a","speaker":-1})"},
      {{-1, 9000000000, "", std::nullopt, std::vector<TranscriptWord>{{1, 2, "x"}, {3, 4, "y"}}},
       R"({"start":-1,"stop":9000000000,"text":"","words":[{"start":1,"stop":2,"text":"x"},{"start":3,"stop":4,"text":"y"}]})"},
      {{1, 2, "b", 3, std::vector<TranscriptWord>{{1, 2, "b"}}},
       R"({"start":1,"stop":2,"text":"b","speaker":3,"words":[{"start":1,"stop":2,"text":"b"}]})"},
      // Quotes, backslash, control characters escaped; non-ASCII and '/' kept as they are.
      {{0, 1, "say \"hi\"\\\n\t\x01/ \xc3\xa9\xe2\x82\xac", std::nullopt,
        std::vector<TranscriptWord>{{0, 1, "\"\r"}}},
       "{\"start\":0,\"stop\":1,\"text\":\"say \\\"hi\\\"\\\\\\n\\t\\u0001/ \xc3\xa9\xe2\x82\xac\","
       "\"words\":[{\"start\":0,\"stop\":1,\"text\":\"\\\"\\r\"}]}"},
      // Invalid UTF-8 becomes U+FFFD rather than failing.
      {{0, 1, "a\xff" "b", std::nullopt, std::nullopt},
       "{\"start\":0,\"stop\":1,\"text\":\"a\xef\xbf\xbd" "b\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(written(c.segment), c.expected);
}

TEST(RecordsSegmentWriter, AppendsToOutput) {
  std::string out = "[";
  // The writer neither clears the string nor adds separators, so the brackets and the comma come
  // from the caller.
  nembrosa::write_transcript_segment({0, 1, "a", std::nullopt, std::nullopt}, out);
  out += ',';
  nembrosa::write_transcript_segment({1, 2, "b", std::nullopt, std::nullopt}, out);
  out += ']';
  EXPECT_EQ(out, R"([{"start":0,"stop":1,"text":"a"},{"start":1,"stop":2,"text":"b"}])");
}

TEST(RecordsSegmentReader, ReadsBackWhatWasWritten) {
  // No segment here has an empty word list: that is written without a "words" key and reads back
  // as no list, which would not equal the original.
  const std::vector<TranscriptSegment> segments = {
      {0, 150, "Hello \"you\"\n\xc3\xa9", std::nullopt, std::nullopt},
      {5, 6, "a", 0, std::nullopt},
      {-1, 9000000000, "", 7, std::vector<TranscriptWord>{{1, 2, "x"}, {3, 4, "y"}}},
  };
  for (const TranscriptSegment& segment : segments) {
    const Result<json> parsed = nembrosa::parse_json_strict(written(segment));
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    const Result<TranscriptSegment> read = nembrosa::from_json<TranscriptSegment>(*parsed);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(*read, segment);
  }
}

TEST(RecordsSegmentReader, FollowsTheRecordRules) {
  // Hands a parsed value straight to from_json, so the errors checked below come from the record
  // rules and not from the strict parser.
  const auto read = [](const char* text) {
    return nembrosa::from_json<TranscriptSegment>(json::parse(text));
  };
  // An empty word list is stored as none.
  const Result<TranscriptSegment> empty_words =
      read(R"({"text":"a","stop":2,"start":1,"words":[],"speaker":null})");
  ASSERT_TRUE(empty_words.ok()) << empty_words.error().message();
  // The members came in a different order from the declaration, and the null speaker counts as
  // absent.
  EXPECT_EQ(*empty_words, (TranscriptSegment{1, 2, "a", std::nullopt, std::nullopt}));

  // The array form also works for nested records: the inner [1,2,"a"] is one word with its start,
  // stop and text.
  const Result<TranscriptSegment> as_array = read(R"([1,2,"a",0,[[1,2,"a"]]])");
  ASSERT_TRUE(as_array.ok()) << as_array.error().message();
  EXPECT_EQ(*as_array, (TranscriptSegment{1, 2, "a", 0, std::vector<TranscriptWord>{{1, 2, "a"}}}));

  struct Case {
    const char* text;
    const char* message;
  };
  // An error inside a word is prefixed with the way to it: the field, the element index counted
  // from 0, then the word's own message. An array needs all 5 places, so four values ending in
  // null are too short, although an object may leave out speaker and words.
  const Case cases[] = {
      {R"({"start":1,"stop":2})", "missing field `text`"},
      {R"({"start":1.5,"stop":2,"text":"a"})",
       "field `start`: invalid type: floating point `1.5`, expected i64"},
      {R"({"start":1,"stop":2,"text":"a","speaker":2147483648})",
       "field `speaker`: invalid value: integer `2147483648`, expected i32"},
      {R"({"start":1,"stop":2,"text":"a","words":[{"start":1,"stop":2}]})",
       "field `words`: element 0: missing field `text`"},
      {R"([1,2,"a",null])", "invalid length 4, expected TranscriptSegment with 5 elements"},
  };
  for (const Case& c : cases) {
    const Result<TranscriptSegment> r = read(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}
