// The pairing store: names, validation, the legacy code file, saving and its
// rollback, token lookup, and the op "pair" that records a phone.
#include <gtest/gtest.h>

#include <regex>

#include "handoff/pairing.hpp"
#include "handoff/session.hpp"
#include "handoff_fixture.hpp"

using namespace nembrosa;
using namespace nembrosa::handoff;
using nembrosa::test::HandoffFixture;

namespace {

// Both tokens are 32 hex digits, as pairing demands of a code and a device token. They have to
// differ, because a phone that offers the code as its own credential is refused.
const std::string kCode = "0123456789abcdef0123456789abcdef";
const std::string kPhoneToken = "fedcba9876543210fedcba9876543210";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Pads with zeros to the 32 digits of an id or token: 5000 is 1388 in hex, so hex32(5000) is 28
// zeros followed by 1388.
std::string hex32(int n) { return fmt::format("{:032x}", n); }

// Ids count from 1000 and tokens from 5000, so within the hundred or so devices used here no two
// collide. The record keeps just the token's hash; a test that plays device n has to rebuild the
// token as hex32(n + 5000).
DeviceCredential device(int n) {
  return DeviceCredential{hex32(n + 1000), fmt::format("Phone {}", n), "2026-12-19T10:00:00.123+00:00",
                          token_hash(hex32(n + 5000))};
}

// The result depends on the count alone, so a test can compare the store with a freshly built
// config_with(n) to show that nothing changed. The code is kCode and the devices are numbered from
// 0.
PairingConfig config_with(std::size_t devices) {
  PairingConfig c{kCode, {}};
  for (std::size_t i = 0; i < devices; ++i) c.devices.push_back(device(static_cast<int>(i)));
  return c;
}

// The trip through text gives a plain nlohmann::json, the type the tests put into the store and
// compare with. Its objects compare by key, so the order in which keys were written does not
// matter.
nlohmann::json as_json(const PairingConfig& c) { return nlohmann::json::parse(to_json(c).dump()); }

// Stands in for the phone's end of the stream. Writes are appended, so a test that pairs more than
// once clears `written` in between; with `fail` set a write returns an error and keeps none of its
// bytes.
class MemoryWriter final : public PhoneWriter {
 public:
  Status write_all(std::string_view bytes) override {
    if (fail) return Error("connection lost");
    written += bytes;
    return {};
  }
  std::string written;
  bool fail = false;
};

// A missing device token is nullopt, which the op refuses with a different code than a malformed
// one. Without a name the phone is recorded as "Phone".
HandoffHeader pair_header(std::string code, std::optional<std::string> device_token,
                          std::optional<std::string> name = std::nullopt) {
  HandoffHeader h;
  h.token = std::move(code);
  h.device_token = std::move(device_token);
  h.device_name = std::move(name);
  h.op = "pair";
  return h;
}

}  // namespace

// The rows fix the order of the steps: controls are dropped, blanks at both ends trimmed, the rest
// cut to 80 code points, and an empty result becomes "Phone". The last row has 10 + 75 = 85 code
// points and keeps 10 + 70, which is 150 bytes.
TEST(PairingNames, CleanedAsStored) {
  const std::string letters81(81, 'a');
  // 78 letters, two spaces and four letters make 84 characters. The cut at 80 falls right after
  // the spaces, so the name must be trimmed once more after cutting; otherwise the stored name
  // would fail validation.
  const std::string spaced = std::string(78, 'b') + "  cdef";
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"bell, spaces and a line feed", "\a  Ann\n", "Ann"},
      {"spaces only", "    ", "Phone"},
      {"empty", "", "Phone"},
      {"controls inside are dropped", "Pix\tel\x7f 8", "Pixel 8"},
      {"C1 control and no-break spaces", "\u00a0\u0085Zo\u00eb\u2003", "Zo\u00eb"},
      {"81 letters keep 80", letters81, std::string(80, 'a')},
      {"cut that ends in spaces loses them", spaced, std::string(78, 'b')},
      {"80 code points, not bytes", std::string(10, 'x') + repeat("\u00e9", 75),
       std::string(10, 'x') + repeat("\u00e9", 70)},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_device_name(c.in), c.out) << c.what;
}

// Two messages are told apart: a bad code or too many devices condemns the configuration, while a
// bad field or a duplicate among the devices condemns a device record.
TEST(PairingStore, ValidationRules) {
  struct Case {
    const char* what;
    // Runs on a valid record with devices 0 to 2, so it may index up to 2. It takes a reference
    // and can also replace the whole record, as the rows with 100 and 101 devices do.
    std::function<void(PairingConfig&)> change;
    std::string error;  // empty: valid
  } cases[] = {
      {"a valid record", [](PairingConfig&) {}, ""},
      {"upper-case code", [](PairingConfig& c) { c.invitation_token = "ABCDEF0123456789ABCDEF0123456789"; }, ""},
      {"100 devices", [](PairingConfig& c) { c = config_with(100); }, ""},
      {"RFC 3339 with t and Z", [](PairingConfig& c) { c.devices[0].paired_at = "2026-12-19t10:00:00Z"; }, ""},
      {"RFC 3339 with a space and an offset",
       [](PairingConfig& c) { c.devices[0].paired_at = "2026-12-19 10:00:00.5-05:30"; }, ""},
      {"101 devices", [](PairingConfig& c) { c = config_with(101); }, "Invalid saved phone pairing configuration"},
      {"short code", [](PairingConfig& c) { c.invitation_token.pop_back(); },
       "Invalid saved phone pairing configuration"},
      {"code not hex", [](PairingConfig& c) { c.invitation_token[0] = 'g'; },
       "Invalid saved phone pairing configuration"},
      {"name with a leading space", [](PairingConfig& c) { c.devices[1].name = " Ann"; },
       "Invalid saved phone device record"},
      {"name too long", [](PairingConfig& c) { c.devices[1].name = std::string(81, 'n'); },
       "Invalid saved phone device record"},
      {"two devices with one id", [](PairingConfig& c) { c.devices[2].id = c.devices[0].id; },
       "Invalid saved phone device record"},
      {"two devices with one token hash", [](PairingConfig& c) { c.devices[2].token_hash = c.devices[1].token_hash; },
       "Invalid saved phone device record"},
      {"id of 31 digits", [](PairingConfig& c) { c.devices[0].id.pop_back(); }, "Invalid saved phone device record"},
      {"hash of 63 digits", [](PairingConfig& c) { c.devices[0].token_hash.pop_back(); },
       "Invalid saved phone device record"},
      {"time without offset", [](PairingConfig& c) { c.devices[0].paired_at = "2026-12-19T10:00:00"; },
       "Invalid saved phone device record"},
      {"February 30th", [](PairingConfig& c) { c.devices[0].paired_at = "2026-02-30T10:00:00Z"; },
       "Invalid saved phone device record"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so that one row's damage cannot make the next one fail.
    PairingConfig config = config_with(3);
    c.change(config);
    auto valid = validate_pairing_config(config);
    if (c.error.empty()) {
      // gtest evaluates the streamed text only when the check fails, so error() is not called on a
      // valid result.
      EXPECT_TRUE(valid.ok()) << c.what << ": " << valid.error().chain_text();
    } else {
      // Has to be an ASSERT: the next line reads the error, and a result that passed has none.
      ASSERT_FALSE(valid.ok()) << c.what;
      EXPECT_EQ(valid.error().short_form(), c.error) << c.what;
    }
  }
}

// These values fail while being read into a record, before the field rules apply. That is why the
// device with nothing but an id gives the configuration message and not the one for device
// records.
TEST(PairingStore, StoredValuesThatAreNoRecord) {
  const char* cases[] = {
      R"(null)", R"("text")", R"({"invitationToken":"0123456789abcdef0123456789abcdef"})",
      R"({"invitationToken":5,"devices":[]})", R"({"invitationToken":null,"devices":[]})",
      R"({"invitationToken":"0123456789abcdef0123456789abcdef","devices":[{"id":"x"}]})",
  };
  for (const char* stored : cases) {
    HandoffFixture f;
    f.store()->set(std::string(kPairingKey), nlohmann::json::parse(stored));
    auto loaded = load_pairing_config(f.host);
    ASSERT_FALSE(loaded.ok()) << stored;
    EXPECT_EQ(loaded.error().short_form(), "Invalid saved phone pairing configuration") << stored;
  }
  // The array form of both records reads as the same record.
  HandoffFixture f;
  const auto d = device(1);
  // The array form lists the values without keys: code, then devices, and for a device its id,
  // name, time and token hash. nlohmann turns a brace list into an object only if its elements are
  // pairs that start with a string, so four strings stay an array.
  f.store()->set(std::string(kPairingKey),
                 nlohmann::json::array({kCode, {{d.id, d.name, d.paired_at, d.token_hash}}}));
  auto loaded = load_pairing_config(f.host);
  ASSERT_TRUE(loaded.ok()) << loaded.error().chain_text();
  EXPECT_EQ(loaded->config.invitation_token, kCode);
  ASSERT_EQ(loaded->config.devices.size(), 1u);
  EXPECT_EQ(loaded->config.devices[0].token_hash, d.token_hash);
}

// A usable file is trimmed and its code kept in the case it was written in. Text that is not 32
// hex digits is no error: the load carries on with a random code.
TEST(PairingStore, LegacyCodeFileMigration) {
  struct Case {
    const char* what;
    std::string file;
    std::string code;  // empty: a fresh random code
  } cases[] = {
      {"upper-case code and a line feed", "ABCDEF0123456789ABCDEF0123456789\n", "ABCDEF0123456789ABCDEF0123456789"},
      {"surrounded by blanks", "  0123456789abcdef0123456789abcdef \r\n", kCode},
      {"31 digits", "0123456789abcdef0123456789abcde", ""},
      {"not hex", "0123456789abcdef0123456789abcdeg", ""},
  };
  for (const auto& c : cases) {
    HandoffFixture f;
    test::write_file(f.handoff_dir() / "token", c.file);
    // Loading and saving together are one read-modify-write of the record, so the lock is taken
    // before the load and held until the end of the pass.
    auto lock = lock_pairing();
    auto loaded = load_pairing_config(f.host);
    ASSERT_TRUE(loaded.ok()) << c.what << ": " << loaded.error().chain_text();
    // `stored` is what the store held under the key at load time. Empty means the key was absent,
    // which makes the save write the record and clear away the legacy file.
    EXPECT_FALSE(loaded->stored) << c.what;
    if (c.code.empty()) {
      EXPECT_TRUE(std::regex_match(loaded->config.invitation_token, std::regex("[0-9a-f]{32}"))) << c.what;
    } else {
      EXPECT_EQ(loaded->config.invitation_token, c.code) << c.what;
    }
    ASSERT_TRUE(save_pairing_config(f.host, loaded->config, loaded->stored).ok()) << c.what;
    // Holds for the rows with an unusable code too: once a record is saved, the file has no
    // further use.
    EXPECT_FALSE(std::filesystem::exists(f.handoff_dir() / "token")) << c.what << ": the legacy file stays";
    // Reads the file on disk, not the store in memory, to show that the save got that far.
    auto saved = nlohmann::json::parse(test::read_file(f.config_file()));
    EXPECT_EQ(saved[std::string(kPairingKey)]["invitationToken"], loaded->config.invitation_token) << c.what;
  }

  HandoffFixture f;
  // The byte 0xff cannot occur in UTF-8. Unlike text that is merely no code, a file that cannot be
  // read as text fails the load and is not replaced by a random code.
  test::write_file(f.handoff_dir() / "token", "\xff\xfe not text");
  auto loaded = load_pairing_config(f.host);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().short_form(), "Failed to read existing phone pairing code");
}

TEST(PairingStore, SavesOnlyAChangedRecord) {
  HandoffFixture f;
  f.store()->set(std::string(kPairingKey), as_json(config_with(2)));
  ASSERT_TRUE(f.store()->save().ok());
  // The key is already in the store, so this file must be neither read as the code nor deleted.
  test::write_file(f.handoff_dir() / "token", kCode);
  // Taken after the setup's own save, so that the counts below cover only what save_pairing_config
  // does.
  const auto saves = f.store()->save_count();

  auto loaded = load_pairing_config(f.host);
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(save_pairing_config(f.host, loaded->config, loaded->stored).ok());
  EXPECT_EQ(f.store()->save_count(), saves) << "an unchanged record was written";
  EXPECT_TRUE(std::filesystem::exists(f.handoff_dir() / "token")) << "the key was there: the file is not touched";

  // An extra key makes the stored value differ: the next save drops it.
  auto extra = as_json(config_with(2));
  // Loading ignores the unknown key, so the record itself is unchanged. The save must therefore
  // compare the raw stored value with the record written out anew; comparing two records would
  // miss the difference.
  extra["note"] = "left by hand";
  f.store()->set(std::string(kPairingKey), extra);
  loaded = load_pairing_config(f.host);
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(save_pairing_config(f.host, loaded->config, loaded->stored).ok());
  EXPECT_EQ(f.store()->save_count(), saves + 1);
  EXPECT_FALSE(f.store()->get(kPairingKey)->contains("note"));
}

// The store is changed in memory before it is written to disk. When the write fails, that change
// has to be undone, or later loads would see a record that was not saved.
TEST(PairingStore, FailedSavePutsTheStoreBack) {
  // Key present: the previous value comes back.
  {
    HandoffFixture f;
    const auto before = as_json(config_with(1));
    f.store()->set(std::string(kPairingKey), before);
    ASSERT_TRUE(f.store()->save().ok());
    auto loaded = load_pairing_config(f.host);
    ASSERT_TRUE(loaded.ok());
    // Makes the record differ from the stored one. An unchanged record is not written at all, and
    // the failure switched on below would not be met.
    loaded->config.devices.clear();
    f.fail_saves(true);
    auto saved = save_pairing_config(f.host, loaded->config, loaded->stored);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().short_form(), "Failed to save phone pairing configuration");
    EXPECT_EQ(*f.store()->get(kPairingKey), before);
  }
  // Key absent: it is removed again, and the legacy file stays.
  {
    HandoffFixture f;
    test::write_file(f.handoff_dir() / "token", kCode);
    auto loaded = load_pairing_config(f.host);
    ASSERT_TRUE(loaded.ok());
    f.fail_saves(true);
    ASSERT_FALSE(save_pairing_config(f.host, loaded->config, loaded->stored).ok());
    // Absent is not the same as null or empty here. A key left behind would count as stored on the
    // next load, and the legacy file would no longer be migrated.
    EXPECT_FALSE(f.store()->has(kPairingKey));
    EXPECT_TRUE(std::filesystem::exists(f.handoff_dir() / "token"));
  }
}

TEST(PairingStore, TokensAndHashes) {
  PairingConfig c = config_with(2);
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789";
  // The hash is taken over the token's text as sent, so the same digits in lower case hash
  // differently and find no device.
  c.devices[1].token_hash = token_hash(upper);
  struct Case {
    const char* what;
    std::string token;
    std::optional<std::string> id;
  } cases[] = {
      {"first device", hex32(5000), c.devices[0].id},
      {"upper-case token as registered", upper, c.devices[1].id},
      {"the same token in lower case", "abcdef0123456789abcdef0123456789", std::nullopt},
      {"33 characters", hex32(5000) + "0", std::nullopt},
      {"not hex, right length", std::string(32, 'z'), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(find_device_by_token(c.devices, k.token), k.id) << k.what;

  // Pins both the digest and its spelling in lower-case hex. Stored token hashes depend on it:
  // with another spelling the phones already paired would no longer be found.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(constant_time_eq("", ""));
  EXPECT_FALSE(constant_time_eq("abc", "abd"));
  // A common prefix is not enough; strings of different length are unequal.
  EXPECT_FALSE(constant_time_eq("abc", "abcd"));
  EXPECT_TRUE(std::regex_match(random_hex_id(), std::regex("[0-9a-f]{32}")));
  // 32 hex digits are 128 bits, so two random ids agree by chance too rarely to upset the test.
  EXPECT_NE(random_hex_id(), random_hex_id());

  // Copied first, because rotating replaces the code inside the record and returns that same new
  // code.
  const auto old = c.invitation_token;
  const auto fresh = rotate_invitation_token(c);
  EXPECT_EQ(c.invitation_token, fresh);
  EXPECT_NE(fresh, old);
  // A pairing code is not a device credential: looking it up among the devices finds nothing.
  EXPECT_FALSE(find_device_by_token(c.devices, fresh));

  const auto now = rfc3339_utc_now();
  // The fraction may be missing or have 3, 6 or 9 digits, and the offset is written as +00:00, not
  // Z.
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
      << now;
  EXPECT_TRUE(is_rfc3339(now));
}

TEST(PairingStore, AuthorizingOnAFreshProfileCreatesTheRecord) {
  HandoffFixture f;
  auto found = authorize_phone_device(f.host, kPhoneToken);
  ASSERT_TRUE(found.ok()) << found.error().chain_text();
  // The outer result is ok and the optional inside is empty: an unknown phone is an answer, not an
  // error. The lookup still saves a record with a fresh code as it goes.
  EXPECT_FALSE(*found);
  auto saved = nlohmann::json::parse(test::read_file(f.config_file()))[std::string(kPairingKey)];
  EXPECT_TRUE(std::regex_match(saved["invitationToken"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(saved["devices"], nlohmann::json::array());
}

// The op "pair" on a store that holds `kCode`; `prepared` adds to the record.
class PairOp : public testing::Test {
 protected:
  void SetUp() override { store(config_with(0)); }
  // Sets and saves, so that memory and disk agree before the op runs. A test may call it again to
  // replace the record.
  void store(const PairingConfig& c) {
    f.store()->set(std::string(kPairingKey), as_json(c));
    ASSERT_TRUE(f.store()->save().ok());
  }
  // Reads the store in memory. The key must hold a valid record, since both steps are dereferenced
  // unchecked.
  PairingConfig stored() const { return *from_json<PairingConfig>(*f.store()->get(kPairingKey)); }
  // Returns the error if there is one, so ASSERT_FALSE(pair(...)) means that pairing succeeded.
  std::optional<HandoffError> pair(const HandoffHeader& h) { return handoff_pair_op(f.host, h, out); }

  HandoffFixture f;
  MemoryWriter out;
};

TEST_F(PairOp, ACurrentCodePairsOncePerCode) {
  ASSERT_FALSE(pair(pair_header(kCode, kPhoneToken, "  Ann's phone\n")));
  const auto after = stored();
  ASSERT_EQ(after.devices.size(), 1u);
  const auto& d = after.devices[0];
  // fmt writes a doubled brace as a single one. The reply is one JSON line with its line feed.
  EXPECT_EQ(out.written, fmt::format("{{\"type\":\"paired\",\"deviceId\":\"{}\"}}\n", d.id));
  EXPECT_TRUE(std::regex_match(d.id, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(d.name, "Ann's phone");
  EXPECT_EQ(d.token_hash, token_hash(kPhoneToken));
  EXPECT_NE(after.invitation_token, kCode) << "the code was not rotated";

  const auto paired = f.events_named(kPairedEvent);
  ASSERT_EQ(paired.size(), 1u);
  // pairingId is the hash of the code the phone used, not of the code that replaced it. The event
  // carries neither the device token nor its hash.
  EXPECT_EQ(paired[0], (nlohmann::json{{"pairingId", sha256_hex(kCode)},
                                      {"device", {{"id", d.id}, {"name", d.name}, {"pairedAt", d.paired_at}}}}));
  EXPECT_EQ(f.events().size(), 1u) << "only handoff_paired goes to main";

  // The same code for a second phone is spent.
  out.written.clear();
  // Needs another device token: with kPhoneToken the op would recognise the phone and answer with
  // its id, whatever the code.
  auto again = pair(pair_header(kCode, hex32(77)));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (HandoffError{"pairing_failed",
                                  "This pairing code is no longer valid. Scan a new code from Nembrosa Daverizezi."}));
  EXPECT_EQ(out.written, "");
  EXPECT_EQ(stored().devices.size(), 1u);
}

// The device token is looked up before the code is judged. A phone that lost the first reply can
// thus ask again although its code is spent.
TEST_F(PairOp, AKnownDeviceGetsItsIdWhateverTheCode) {
  ASSERT_FALSE(pair(pair_header(kCode, kPhoneToken)));
  const auto first = stored();
  for (const std::string& code : std::vector<std::string>{"", "wrong", kCode}) {
    out.written.clear();
    ASSERT_FALSE(pair(pair_header(code, kPhoneToken, "Other name"))) << code;
    EXPECT_EQ(out.written, fmt::format("{{\"type\":\"paired\",\"deviceId\":\"{}\"}}\n", first.devices[0].id));
    // Covers the name and the code as well: "Other name" is not taken over, and a repeated pairing
    // does not rotate the code.
    EXPECT_EQ(as_json(stored()), as_json(first)) << "a repeated pairing changed the record";
  }
  const auto paired = f.events_named(kPairedEvent);
  // One event from the first pairing and one from each of the three repeats. Index 1 is the repeat
  // with the empty code, whose hash is sent like any other.
  ASSERT_EQ(paired.size(), 4u);
  EXPECT_EQ(paired[1]["pairingId"], sha256_hex(""));
  EXPECT_EQ(paired[3]["device"]["name"], "Phone");
}

TEST_F(PairOp, Refusals) {
  // kCode with its letters in upper case. It would be valid as a stored code, but the code a phone
  // sends must match the stored one exactly, case included.
  const std::string upper_code = "0123456789ABCDEF0123456789ABCDEF";
  struct Case {
    const char* what;
    HandoffHeader header;
    HandoffError error;
  } cases[] = {
      {"no device token", pair_header(kCode, std::nullopt), {"invalid_request", "Missing device credential"}},
      {"device token of 31 digits", pair_header(kCode, kPhoneToken.substr(1)),
       {"pairing_failed", "Invalid phone credential"}},
      {"device token not hex", pair_header(kCode, std::string(32, 'q')),
       {"pairing_failed", "Invalid phone credential"}},
      {"wrong code", pair_header(hex32(9), kPhoneToken),
       {"pairing_failed", "This pairing code is no longer valid. Scan a new code from Nembrosa Daverizezi."}},
      {"code in another case", pair_header(upper_code, kPhoneToken),
       {"pairing_failed", "This pairing code is no longer valid. Scan a new code from Nembrosa Daverizezi."}},
      {"code of 33 characters", pair_header(kCode + "0", kPhoneToken),
       {"pairing_failed", "This pairing code is no longer valid. Scan a new code from Nembrosa Daverizezi."}},
      {"device token equal to the code", pair_header(kCode, kCode),
       {"pairing_failed", "Phone credential must differ from its pairing code"}},
  };
  // All rows share one store without a reset. That works because a refusal changes nothing, so the
  // code stays valid for the next row; the checks after the loop confirm it for all of them.
  for (const auto& c : cases) {
    auto failed = pair(c.header);
    ASSERT_TRUE(failed) << c.what;
    EXPECT_EQ(*failed, c.error) << c.what;
  }
  EXPECT_EQ(out.written, "");
  EXPECT_EQ(as_json(stored()), as_json(config_with(0)));
  EXPECT_TRUE(f.events().empty());
}

TEST_F(PairOp, AHundredPhonesAreTheMost) {
  store(config_with(100));
  auto failed = pair(pair_header(kCode, kPhoneToken));
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, (HandoffError{"pairing_failed", "Too many paired phones. Revoke a phone before pairing another."}));
  // One of the hundred pairs again.
  ASSERT_FALSE(pair(pair_header(kCode, hex32(5042))));
  // hex32(5042) is the token of device 42. The limit applies to new phones, so a known one still
  // gets its id when the list is full.
  EXPECT_EQ(out.written, fmt::format("{{\"type\":\"paired\",\"deviceId\":\"{}\"}}\n", device(42).id));
  // With 99 there is room for one more.
  auto c = config_with(100);
  c.devices.pop_back();
  store(c);
  out.written.clear();
  ASSERT_FALSE(pair(pair_header(kCode, kPhoneToken)));
  EXPECT_EQ(stored().devices.size(), 100u);
}

// The save comes before the reply, so a phone is not told it is paired when its record could not
// be kept. The second attempt, with the same code and token, shows that neither was used up.
TEST_F(PairOp, AFailedSaveLeavesThePhoneUnpairedAndTheCodeValid) {
  f.fail_saves(true);
  auto failed = pair(pair_header(kCode, kPhoneToken));
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, (HandoffError{"pairing_failed", "Failed to save phone pairing configuration"}));
  EXPECT_EQ(as_json(stored()), as_json(config_with(0)));
  EXPECT_EQ(out.written, "");
  f.fail_saves(false);
  ASSERT_FALSE(pair(pair_header(kCode, kPhoneToken)));
  EXPECT_EQ(stored().devices.size(), 1u);
}

// Fixes the order save, reply, event. If the reply fails, the phone is already in the record and
// can pair again as a known device, but the main side has not been told.
TEST_F(PairOp, AReplyThatCannotBeWrittenEmitsNothing) {
  out.fail = true;
  auto failed = pair(pair_header(kCode, kPhoneToken));
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, (HandoffError{"internal_error", "failed to write to phone: connection lost"}));
  EXPECT_TRUE(f.events().empty());
  EXPECT_EQ(stored().devices.size(), 1u) << "the record reaches the store before the phone is answered";
}

TEST_F(PairOp, TheLegacyCodePairsTheFirstPhone) {
  // A separate fixture, because SetUp has already stored a record in `f` and the legacy file would
  // be passed over there.
  HandoffFixture fresh;
  test::write_file(fresh.handoff_dir() / "token", "ABCDEF0123456789ABCDEF0123456789\n");
  MemoryWriter w;
  ASSERT_FALSE(handoff_pair_op(fresh.host, pair_header("ABCDEF0123456789ABCDEF0123456789", kPhoneToken), w));
  EXPECT_FALSE(std::filesystem::exists(fresh.handoff_dir() / "token"));
  auto c = from_json<PairingConfig>(*fresh.store()->get(kPairingKey));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->devices.size(), 1u);
  // The legacy code is spent like any other: it pairs one phone and is then rotated.
  EXPECT_NE(c->invitation_token, "ABCDEF0123456789ABCDEF0123456789");
}
