// The wire format: the header frame as the phone sends it, the reply lines
// byte for byte, the activity payloads and the pairing link.
#include <gtest/gtest.h>

#include <cstring>

#include "handoff/activity.hpp"
#include "handoff/control.hpp"
#include "handoff/protocol.hpp"

using namespace nembrosa;
using namespace nembrosa::handoff;

namespace {

// The phone's direction as bytes; reads past the end fail like a finished stream.
class MemoryReader final : public PhoneReader {
 public:
  explicit MemoryReader(std::string bytes) : bytes_(std::move(bytes)) {}
  // All or nothing: either the whole span is filled or an error comes back and the rest counts as
  // used up. pos_ does not pass the size, so the unsigned subtraction cannot wrap.
  Status read_exact(std::span<std::uint8_t> out) override {
    if (bytes_.size() - pos_ < out.size()) {
      pos_ = bytes_.size();
      return Error("the phone finished its direction early");
    }
    std::memcpy(out.data(), bytes_.data() + pos_, out.size());
    pos_ += out.size();
    return {};
  }
  // Lets a test prove that the header reader stopped at the right byte and left the audio behind
  // it alone.
  std::size_t consumed() const { return pos_; }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

// Most significant byte first: 8193 is 0x2001 and becomes the bytes 0, 0, 32, 1. The brace list
// makes a string of exactly four chars, zeros included.
std::string length_prefix(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}
// The length counts the bytes of the header and not the four of the prefix.
std::string frame(const std::string& header) {
  return length_prefix(static_cast<std::uint32_t>(header.size())) + header;
}

const std::string kToken = "0123456789abcdef0123456789abcdef";

}  // namespace

TEST(HandoffHeaderFrame, ReadingRules) {
  const std::string ok = R"({"token":")" + kToken + R"("})";
  std::string at_limit = R"({"token":")" + kToken + R"(","pad":")";
  // Fills the header to exactly 8192 bytes, the largest length accepted. The text so far has 51
  // bytes and the closing quote and brace need 2, which leaves 8139 letters.
  at_limit += std::string(8192 - at_limit.size() - 2, 'p') + "\"}";
  struct Case {
    const char* what;
    // The whole input, prefix included. Where it holds zero bytes the size is given explicitly,
    // since a string built from a bare literal would end at the first zero.
    std::string bytes;
    std::string error;  // empty: read; a prefix of the message otherwise
  } cases[] = {
      {"a token alone", frame(ok), ""},
      {"8192 bytes", frame(at_limit), ""},
      {"unknown keys of any type", frame(R"({"token":"t","foo":[1,{"x":null}],"bar":{}})"), ""},
      {"whitespace after the value", frame(ok + " \t\r\n"), ""},
      {"the array form", frame(R"(["t","d","n","pair","f.m4a","audio/mp4","de",true])"), ""},
      {"null everywhere but the token",
       frame(R"({"token":"t","deviceToken":null,"deviceName":null,"op":null,"filename":null,"mime":null,)"
             R"("lang":null,"translate":null})"),
       ""},
      {"length 0", length_prefix(0) + ok, "header length 0 out of range"},
      {"length 8193", length_prefix(8193) + std::string(8193, ' '), "header length 8193 out of range"},
      {"length beyond 32 bits of sense", length_prefix(0xffffffffu), "header length 4294967295 out of range"},
      {"three bytes of length", std::string("\0\0\1", 3), "failed to read header length: "},
      {"shorter than its length", length_prefix(40) + ok.substr(0, 10), "failed to read header: "},
      {"no token", frame("{}"), "malformed header: missing field `token`"},
      {"null token", frame(R"({"token":null})"), "malformed header: "},
      {"op twice", frame(R"({"token":"t","op":"pair","op":"pair"})"), "malformed header: duplicate field `op`"},
      {"only spaces", frame("      "), "malformed header: "},
      {"trailing text", frame(ok + "x"), "malformed header: "},
      {"two values", frame(ok + ok), "malformed header: "},
      {"translate as text", frame(R"({"token":"t","translate":"yes"})"), "malformed header: "},
      {"op as a number", frame(R"({"token":"t","op":1})"), "malformed header: "},
      {"array of seven", frame(R"(["t",null,null,null,null,null,null])"), "malformed header: "},
      {"not an object", frame(R"("t")"), "malformed header: "},
  };
  for (const auto& c : cases) {
    // The extra bytes play the audio that follows a header. Error rows go without them, because
    // they could complete a frame that is meant to be short: after the bytes 0, 0, 1 the letter A
    // (0x41) would make a length of 321.
    MemoryReader in(c.error.empty() ? c.bytes + "AUDIO" : c.bytes);
    auto read = read_handoff_header(in);
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<HandoffHeader>(read))
          << c.what << ": " << std::get<HandoffError>(read).message;
      EXPECT_EQ(in.consumed(), c.bytes.size()) << c.what << ": read past the header";
    } else {
      ASSERT_TRUE(std::holds_alternative<HandoffError>(read)) << c.what;
      const auto& e = std::get<HandoffError>(read);
      EXPECT_EQ(e.code, "invalid_request") << c.what;
      // rfind with position 0 looks at the start alone, so this is a prefix test. It leaves open
      // the reader's or parser's own words after the colon.
      EXPECT_EQ(e.message.rfind(c.error, 0), 0u) << c.what << ": " << e.message;
    }
  }
  // Nothing beyond the length is read when it is out of range.
  MemoryReader big(length_prefix(8193) + std::string(8193, ' '));
  (void)read_handoff_header(big);
  EXPECT_EQ(big.consumed(), 4u);
}

TEST(HandoffHeaderFrame, Values) {
  // The array form fills the fields by position. The seven strings all differ, so two swapped
  // fields would show up below.
  MemoryReader in(frame(R"(["t","d","n","pair","f.m4a","audio/mp4","de",true])"));
  auto h = std::get<HandoffHeader>(read_handoff_header(in));
  EXPECT_EQ(h.token, "t");
  // An empty optional is unequal to any value, so these checks also prove that the field was set.
  EXPECT_EQ(h.device_token, "d");
  EXPECT_EQ(h.device_name, "n");
  EXPECT_EQ(h.op, "pair");
  EXPECT_EQ(h.filename, "f.m4a");
  EXPECT_EQ(h.mime, "audio/mp4");
  EXPECT_EQ(h.lang, "de");
  EXPECT_EQ(h.translate, true);

  // A key with null and a key left out both end as an empty optional, so later code has one case
  // to handle.
  auto absent = parse_handoff_header(R"({"token":"t","op":null})");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->op);
  EXPECT_FALSE(absent->translate);
  EXPECT_FALSE(absent->lang);
}

TEST(HandoffReplyLines, ByteForByte) {
  struct Case {
    HandoffEvent event;
    // Without the final line feed, which the check adds.
    std::string line;
  } cases[] = {
      {event::Paired{kToken}, R"({"type":"paired","deviceId":"0123456789abcdef0123456789abcdef"})"},
      {event::Accepted{}, R"({"type":"accepted"})"},
      {handoff_phase_event("loading_model"), R"({"type":"status","phase":"loading_model"})"},
      {handoff_phase_event("transcribing"), R"({"type":"status","phase":"transcribing"})"},
      {event::Capabilities{},
       R"({"type":"capabilities","modelLoaded":false,"modelName":null,"languages":[],"languageDetection":false,)"
       R"("translation":false,"maxAudioBytes":536870912})"},
      {event::Capabilities{true, "ggml-base.bin", {"en", "de"}, true, true, kMaxAudioBytes},
       R"({"type":"capabilities","modelLoaded":true,"modelName":"ggml-base.bin","languages":["en","de"],)"
       R"("languageDetection":true,"translation":true,"maxAudioBytes":536870912})"},
      {event::Progress{-3}, R"({"type":"progress","progress":-3})"},
      {event::Segment{-5, 9'000'000'000'000, "a \"quoted\"\nline\t\u00e9", std::nullopt},
       R"({"type":"segment","start":-5,"stop":9000000000000,"text":"a \"quoted\"\nline\t)"
       "\u00e9"
       R"(","speaker":null})"},
      {event::Segment{0, 150, "x", 2}, R"({"type":"segment","start":0,"stop":150,"text":"x","speaker":2})"},
      {event::Done{"all of it", 7, std::nullopt},
       R"({"type":"done","text":"all of it","processingTimeSec":7,"savedPath":null})"},
      {event::Done{"", 0, "/tmp/phone-1.m4a"},
       R"({"type":"done","text":"","processingTimeSec":0,"savedPath":"/tmp/phone-1.m4a"})"},
      {event::Failed{"unauthorized", "Phone access was revoked."},
       R"({"type":"error","code":"unauthorized","message":"Phone access was revoked."})"},
  };
  for (const auto& c : cases) {
    const auto line = serialize_handoff_event(c.event);
    EXPECT_EQ(line, c.line + "\n");
    // The phone splits replies at line feeds, so the first one must be the last byte. A line feed
    // within the text has to go out as the escape \n.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "a raw line feed inside: " << line;
  }
  // Text that is not UTF-8 cannot be written: the fixed line instead.
  EXPECT_EQ(serialize_handoff_event(event::Done{"bad \xff byte", 1, std::nullopt}), kFallbackLine);
  // The comparison above has the constant on both sides and would pass with any wording; the size
  // at least pins its length.
  EXPECT_EQ(kFallbackLine.size(), 79u);
}

TEST(HandoffReplyLines, WriteFailureIsInternal) {
  class Broken final : public PhoneWriter {
   public:
    Status write_all(std::string_view) override { return Error("stream reset by the peer"); }
  } broken;
  auto failed = write_handoff_event(broken, event::Accepted{});
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, (HandoffError{"internal_error", "failed to write to phone: stream reset by the peer"}));
  // Only the outermost context reaches the phone: "top" is sent, and the cause "outer" is left
  // out.
  EXPECT_EQ(handoff_internal_error(Error("outer").context("top")), (HandoffError{"internal_error", "top"}));
}

// `message` is written even when unset, as null, while the other optional keys are left out.
TEST(HandoffActivityPayload, KeysOnlyWhenSet) {
  EXPECT_EQ(handoff_activity_json({.state = "ready"}), R"({"state":"ready","message":null})");
  EXPECT_EQ(handoff_activity_json({.state = "error", .message = "boom"}), R"({"state":"error","message":"boom"})");
  // One segment has an empty word list and the other none; neither gets a key for words. An unset
  // speaker is left out here, whereas the reply line to the phone writes it as null.
  HandoffActivity done{.state = "done",
                       .saved_path = "/s/phone-1.m4a",
                       .name = "Phone recording",
                       .segments = std::vector<TranscriptSegment>{{0, 120, "hi", std::nullopt, std::vector<TranscriptWord>{}},
                                                                  {120, 300, "there", 1, std::nullopt}},
                       .model_path = "/m/base.bin"};
  EXPECT_EQ(handoff_activity_json(done),
            R"({"state":"done","message":null,"savedPath":"/s/phone-1.m4a","name":"Phone recording",)"
            R"("segments":[{"start":0,"stop":120,"text":"hi"},{"start":120,"stop":300,"text":"there","speaker":1}],)"
            R"("modelPath":"/m/base.bin"})");
  done.language = "fr";
  // Searching for both keys in one piece also fixes the order: the language comes directly before
  // the model path.
  EXPECT_NE(handoff_activity_json(done).find(R"("language":"fr","modelPath")"), std::string::npos);
}

// Blanks are looked at only to decide whether the variable counts as set. A value with other text
// in it keeps its blanks and loses just its trailing slashes.
TEST(HandoffPairingLink, OriginRules) {
  const std::string built_in = "https://phone.nembrosa.invalid/phone";
  struct Case {
    const char* what;
    const char* variable;  // nullptr: unset
    std::string origin;
  } cases[] = {
      {"unset", nullptr, built_in},
      {"empty", "", built_in},
      {"blanks only", "  \t ", built_in},
      {"not UTF-8", "https://\xff.test", built_in},
      {"set", "https://phone.test/app", "https://phone.test/app"},
      {"two trailing slashes", "https://phone.test//", "https://phone.test"},
      {"not trimmed", " https://phone.test ", " https://phone.test "},
  };
  for (const auto& c : cases) EXPECT_EQ(handoff_origin(c.variable, built_in), c.origin) << c.what;
  // The built-in origin loses its trailing slash as well, so the link does not get a second one.
  EXPECT_EQ(handoff_origin(nullptr, "https://built.in/phone/"), "https://built.in/phone");

  // As long as a SHA-256 hash in hex.
  const std::string id(64, 'a');
  // Id and code follow the #, in the fragment, which a browser does not send to the server. The
  // code therefore stays out of the page request.
  EXPECT_EQ(pairing_url("https://phone.test", id, kToken), "https://phone.test/#" + id + ":" + kToken);
}
