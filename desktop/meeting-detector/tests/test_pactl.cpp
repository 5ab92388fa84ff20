// The sound server's two output forms, as `pactl list source-outputs` prints them.
#include <gtest/gtest.h>

#include "meeting_detector/meeting_detector.hpp"

namespace nembrosa::meeting_detector {
namespace {

// Expected value for the equality checks. The fourth member is left empty in every case here.
MicrophoneClient client(std::optional<std::uint32_t> pid, std::string name,
                        std::optional<std::string> exe = std::nullopt) {
  return MicrophoneClient{pid, std::move(name), std::move(exe), std::nullopt};
}

// Shaped like pactl 16's JSON: properties are strings, "corked" a boolean.
constexpr std::string_view kTwoStreams = R"([
  {"index": 41, "driver": "protocol-native.c", "corked": false, "state": "SUSPENDED",
   "properties": {"media.name": "RecordStream", "application.name": "ZOOM VoiceEngine",
                  "application.process.id": "4242", "application.process.binary": "/opt/zoom/zoom"}},
  {"index": 42, "corked": true,
   "properties": {"application.name": "Firefox", "application.process.id": "77"}},
  {"index": 43, "corked": false,
   "properties": {"media.name": "RecordStream", "application.name": "ZOOM VoiceEngine",
                  "application.process.id": "4242", "application.process.binary": "/opt/zoom/zoom"}},
  "not a stream", 7
])";

// Stream 41 is taken although its state is SUSPENDED, because "corked": false settles it. Stream
// 42 is corked and dropped, and 43 has the same owner as 41, so two active streams give one
// client. The trailing string and number are skipped without failing the parse.
TEST(PactlJson, TakesUncorkedStreamsOnceEachAndIgnoresNonObjects) {
  const auto r = parse_pactl_json(kTwoStreams);
  // Stops the test on a failed parse, since the lines below dereference the result.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->mic_in_use);
  ASSERT_EQ(r->clients.size(), 1u);
  EXPECT_EQ(r->clients[0], client(4242, "ZOOM VoiceEngine", "/opt/zoom/zoom"));
}

// A boolean "corked" wins over the state. Without one a textual state decides, and with neither
// the stream counts as active.
TEST(PactlJson, CorkedDecidesFirstThenState) {
  struct Case {
    std::string_view stream;
    bool taken;
  };
  // "corked": "no" is a string, not a boolean, so it is passed over and IDLE makes the stream
  // inactive. With 0 and 3 neither value has a usable type, which leaves the stream active, just
  // like the empty object.
  const Case cases[] = {
      {R"({"corked": false, "state": "CORKED"})", true},
      {R"({"corked": true, "state": "RUNNING"})", false},
      {R"({"state": "RUNNING"})", true},
      {R"({"state": "running"})", true},
      {R"({"state": "SUSPENDED"})", false},
      {R"({"corked": "no", "state": "IDLE"})", false},
      {R"({"corked": 0, "state": 3})", true},
      {R"({})", true},
  };
  for (const auto& c : cases) {
    // The brackets are needed because the parser accepts only a top-level array.
    const auto r = parse_pactl_json("[" + std::string(c.stream) + "]");
    ASSERT_TRUE(r) << c.stream;
    EXPECT_EQ(r->mic_in_use, c.taken) << c.stream;
    // Without properties nobody is named.
    EXPECT_TRUE(r->clients.empty()) << c.stream;
  }
}

// The name comes from application.name, then media.name, then the binary, and last the fixed
// "microphone client". A bad pid costs only the pid: the client is still reported.
TEST(PactlJson, NameAndPidRules) {
  struct Case {
    std::string_view props;
    MicrophoneClient expected;
  };
  // A pid may be a number or a string, and "+0031" reads as 31. 4294967295 is the largest value 32
  // bits hold, so one more gives no pid instead of wrapping to 0. "12a" is refused whole, not cut
  // to 12.
  const Case cases[] = {
      {R"({"application.name": "Teams", "media.name": "m", "application.process.id": 12})", client(12, "Teams")},
      {R"({"media.name": "WEBRTC VoiceEngine", "application.process.id": "+0031"})",
       client(31, "WEBRTC VoiceEngine")},
      {R"({"application.process.binary": "/usr/bin/x", "application.process.id": "4294967295"})",
       client(4294967295u, "/usr/bin/x", "/usr/bin/x")},
      {R"({"application.process.id": "4294967296"})", client(std::nullopt, "microphone client")},
      {R"({"application.process.id": "-5"})", client(std::nullopt, "microphone client")},
      {R"({"application.process.id": "12a"})", client(std::nullopt, "microphone client")},
      {R"({"application.process.id": "+"})", client(std::nullopt, "microphone client")},
      {R"({"application.process.id": -5})", client(std::nullopt, "microphone client")},
      {R"({"application.process.id": 12.5})", client(std::nullopt, "microphone client")},
      {R"({"application.process.id": 4294967296})", client(std::nullopt, "microphone client")},
      {R"({"application.name": 3, "media.name": null, "application.process.binary": 1})",
       client(std::nullopt, "microphone client")},
  };
  for (const auto& c : cases) {
    // "corked": false makes the stream active, so every case must give exactly one client, even
    // when none of its properties is usable.
    const auto r = parse_pactl_json(R"([{"corked": false, "properties": )" + std::string(c.props) + "}]");
    ASSERT_TRUE(r) << c.props;
    ASSERT_EQ(r->clients.size(), 1u) << c.props;
    EXPECT_EQ(r->clients[0], c.expected) << c.props;
  }
}

// An empty result means the text was not a JSON array, which differs from an array with no
// streams. Both a cut-off array and a second value after the first count as failures.
TEST(PactlJson, AnythingButAnArrayFailsSoTheTextFormIsTried) {
  for (std::string_view text : {"", "{}", "null", "[1,", "Connection failure: Connection refused\n", "[] []"}) {
    EXPECT_FALSE(parse_pactl_json(text)) << text;
  }
  // "[]" is a good answer that says nobody records, so it must not look like a failure.
  const auto empty = parse_pactl_json("[]");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->mic_in_use);
}

TEST(PactlJson, InvalidUtf8IsReplacedNotFatal) {
  // The byte 0xFF can never occur in UTF-8. The hex escape ends at "o", which is no hex digit, so
  // exactly one bad byte sits inside the name.
  const auto r = parse_pactl_json("[{\"properties\": {\"application.name\": \"Zo\xFFom\"}}]");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->clients.size(), 1u);
  // The three bytes are U+FFFD, the replacement character, and the letters around it survive.
  EXPECT_EQ(r->clients[0].name, "Zo\xEF\xBF\xBDom");
}

// Shaped like pactl 16's text output (C locale).
constexpr std::string_view kText =
    "Source Output #41\r\n"
    "\tDriver: protocol-native.c\n"
    "\tOwner Module: 9\n"
    "\tCorked: no\n"
    "\tProperties:\n"
    "\t\tmedia.name = \"RecordStream\"\n"
    "\t\tapplication.name = \"Say \\\"hi\\\" C:\\\\temp\"\n"
    "\t\tapplication.process.id = \"4242\"\n"
    "\t\tapplication.process.binary = \"zoom\"\n"
    "\t\tapplication.language = \"en_US.UTF-8\"\n"
    "\n"
    "Source Output #42\n"
    "\tCorked: YES\n"
    "\tProperties:\n"
    "\t\tapplication.name = \"Firefox\"\n"
    "Source Output #43\n"
    "\tProperties:\n"
    "\t\tapplication.name = unquoted value\n"
    "\t\tapplication.name = \"replaced\"\n"
    "\t\tmedia.name = \"\n"
    "\t\tapplication.process.id = \"-1\"\n"
    "Source Output #44\n"
    "\tCorked: maybe\n";

// Block 41 has a CRLF header and block 43 follows 42 with no blank line, so the header alone must
// start a new block. "YES" drops 42, so corked is matched without regard to case. That leaves 41,
// 43 and 44.
TEST(PactlText, BlocksCorkingQuotesAndEscapes) {
  const auto r = parse_pactl_text(kText);
  EXPECT_TRUE(r.mic_in_use);
  ASSERT_EQ(r.clients.size(), 3u);
  EXPECT_EQ(r.clients[0], client(4242, "Say \"hi\" C:\\temp", "zoom"));
  // A later line of a key replaces the earlier one.
  EXPECT_EQ(r.clients[1], client(std::nullopt, "replaced"));
  // An unknown corked value is active; a block without properties is the default name.
  EXPECT_EQ(r.clients[2], client(std::nullopt, "microphone client"));
}

// A header needs its "#": "Source Output 1" opens no block, and a property line before any block
// is ignored.
TEST(PactlText, NothingOutsideBlocksAndNoBlockIsNoStream) {
  const auto none = parse_pactl_text("application.name = \"zoom\"\nSource Output 1\n");
  EXPECT_FALSE(none.mic_in_use);
  EXPECT_TRUE(none.clients.empty());
  // Indentation by spaces works like tabs, and the properties need no "Properties:" line above
  // them.
  const auto corked = parse_pactl_text("Source Output #1\n  Corked: yes\n  application.name = \"zoom\"\n");
  EXPECT_FALSE(corked.mic_in_use);
  // Duplicated owners count once.
  const auto twice = parse_pactl_text(
      "Source Output #1\napplication.name = \"a\"\nSource Output #2\napplication.name = \"a\"\n");
  // Neither block has a pid, so the equal names alone make them one client.
  EXPECT_EQ(twice.clients.size(), 1u);
}

// Outer quotes are stripped only as a pair. Then each backslash-quote becomes a quote, and after
// that each double backslash becomes a single one.
TEST(PactlText, EscapesAreUndoneInOrderQuotesFirst) {
  struct Case {
    std::string_view raw;
    std::string_view name;
  };
  // With the two steps swapped, the third case would lose its backslash and give a"b. A lone quote
  // is no pair and stays, a quoted empty value gives an empty name and not the default one, and
  // inner quotes stay when the value does not begin with one.
  const Case cases[] = {
      {R"("a\\b")", R"(a\b)"},
      {R"("a\"b")", R"(a"b)"},
      // The quote pair goes first: backslash-backslash-quote leaves a backslash and a quote.
      {R"("a\\"b")", R"(a\"b)"},
      {R"(")", R"(")"},
      {R"("")", ""},
      {R"(x"y")", R"(x"y")"},
  };
  for (const auto& c : cases) {
    const auto r = parse_pactl_text("Source Output #7\n application.name = " + std::string(c.raw) + "\n");
    ASSERT_EQ(r.clients.size(), 1u) << c.raw;
    EXPECT_EQ(r.clients[0].name, c.name) << c.raw;
  }
}

}  // namespace
}  // namespace nembrosa::meeting_detector
