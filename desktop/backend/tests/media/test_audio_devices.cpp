/*
 * Runs device listing, id building and device resolution against a host whose answers are plain
 * fields, so the tests need no sound hardware. Each test takes the host from typical() or fills
 * one by hand, may change its fields between calls, and compares whole results, down to the exact
 * JSON, debug and log text. The warning test depends on order: the capturing logger has to be
 * installed before the call whose log line it looks for.
 */
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "media/audio_devices.hpp"

namespace nembrosa::media {
namespace {

// A host with a fixed device list, the way ALSA lists it.
class FixedHost : public AudioHost {
 public:
  std::vector<DeviceInfo> list;
  std::optional<DeviceInfo> in = DeviceInfo{"default", "Default Audio Device", Direction::Both, "default"};
  // Copies in, so it must stay declared after it: members are initialised in declaration order.
  std::optional<DeviceInfo> out = in;
  // While set, devices() returns this text as its error and ignores the list; the two defaults are
  // still answered.
  std::optional<std::string> fail;

  std::string_view name() const override { return "alsa"; }
  Result<std::vector<DeviceInfo>> devices() const override {
    if (fail) return Error(*fail);
    return list;
  }
  std::optional<DeviceInfo> default_input() const override { return in; }
  std::optional<DeviceInfo> default_output() const override { return out; }
};

// Three PCMs share card 0's label, one entry is output only and one input only, so ids, labels and
// directions can each be told apart in the results.
FixedHost typical() {
  FixedHost h;
  h.list = {
      {"default", "Playback/recording through the PulseAudio sound server", Direction::Both, "default"},
      {"sysdefault:CARD=0", "HDA Intel PCH, ALC257 Analog\nDefault Audio Device", Direction::Output,
       "sysdefault:CARD=0"},
      {"hw:CARD=0,DEV=0", "HDA Intel PCH, ALC257 Analog\nDirect hardware device without any conversions",
       Direction::Both, "hw:CARD=0,DEV=0"},
      {"plughw:CARD=0,DEV=0", "HDA Intel PCH, ALC257 Analog\nHardware device with all software conversions",
       Direction::Both, "plughw:CARD=0,DEV=0"},
      {"dsnoop:CARD=1", "USB Mic\nDirect sample snooping device", Direction::Input, "dsnoop:CARD=1"},
  };
  return h;
}

// The label is the first line of the description, so three entries share one name and differ by id
// alone. An id is the host's name, a colon and the PCM's own id. A device that goes both ways
// counts as an input. The second line of sysdefault equals the default's description, yet it is
// not marked as default: ids decide when there are any.
TEST(AudioDevices, ListingLabelsIdsAndDefaults) {
  auto host = typical();
  auto got = list_audio_devices(host);
  ASSERT_TRUE(got.ok()) << got.error().full_form();
  const std::vector<AudioDevice> want = {
      {true, true, "alsa:default", "Playback/recording through the PulseAudio sound server"},
      {false, false, "alsa:sysdefault:CARD=0", "HDA Intel PCH, ALC257 Analog"},
      {false, true, "alsa:hw:CARD=0,DEV=0", "HDA Intel PCH, ALC257 Analog"},
      {false, true, "alsa:plughw:CARD=0,DEV=0", "HDA Intel PCH, ALC257 Analog"},
      {false, true, "alsa:dsnoop:CARD=1", "USB Mic"},
  };
  EXPECT_EQ(*got, want);
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(to_json(want[0]).dump(),
            R"({"isDefault":true,"isInput":true,"id":"alsa:default","name":"Playback/recording through the PulseAudio sound server"})");
  host.fail = "no sound";
  EXPECT_EQ(list_audio_devices(host).error().message(), "no sound");
}

// Without an id of its own, an entry gets "name:", its direction and its label. Repeats are
// counted per resulting string, not per neighbour: the output L starts its own count, and the
// third input L still becomes #3. A host id is not split by direction, so the second alsa:x gets
// #2.
TEST(AudioDevices, IdsWithoutHostIdentifierRepeatWithACounter) {
  const std::vector<AudioDeviceEntry> entries = {
      {"L", std::nullopt, true}, {"L", std::nullopt, true},  {"L", std::nullopt, false},
      {"L", std::nullopt, true}, {"M", "alsa:x", true},      {"M", "alsa:x", false},
  };
  EXPECT_EQ(build_audio_device_ids(entries),
            (std::vector<std::string>{"name:in:L", "name:in:L#2", "name:out:L", "name:in:L#3", "alsa:x", "alsa:x#2"}));
  // With no description the PCM name serves as label; when that is empty too, a fixed text does.
  EXPECT_EQ(label_audio_device(DeviceInfo{"", std::nullopt, Direction::Both, std::nullopt}), "Unknown device");
  EXPECT_EQ(label_audio_device(DeviceInfo{"pulse", std::nullopt, Direction::Both, "pulse"}), "pulse");
}

TEST(AudioDevices, DefaultMarkedByLabelWhenThereIsNoId) {
  FixedHost host;
  host.in = DeviceInfo{"", "Mic", Direction::Input, std::nullopt};
  host.out = std::nullopt;
  host.list = {{"", "Mic", Direction::Input, std::nullopt}, {"", "Other", Direction::Input, std::nullopt}};
  auto got = list_audio_devices(host);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<AudioDevice>{{true, true, "name:in:Mic", "Mic"}, {false, true, "name:in:Other", "Other"}}));
}

// An empty id or one of digits alone means the default device, with no fallback reported. "12a" is
// not all digits, so it counts as a device that is gone: the default is used, and the fallback
// carries the requested name, the default's label and the direction.
TEST(AudioDevices, Resolution) {
  auto host = typical();
  struct Case {
    // The rows fill this in the order is_default, is_input, id, name.
    AudioDevice requested;
    std::string pcm;
    std::optional<DeviceFallback> fallback;
  };
  const Case cases[] = {
      {{false, true, "alsa:dsnoop:CARD=1", "USB Mic"}, "dsnoop:CARD=1", std::nullopt},
      {{false, true, "", "anything"}, "default", std::nullopt},
      {{false, true, "0", "anything"}, "default", std::nullopt},
      {{false, false, "12", "anything"}, "default", std::nullopt},
      {{false, true, "12a", "Gone \"mic\""}, "default", DeviceFallback{"Gone \"mic\"", "Default Audio Device", true}},
      // Listed only as an input: asked for as an output it falls back.
      {{false, false, "alsa:dsnoop:CARD=1", "USB Mic"}, "default", DeviceFallback{"USB Mic", "Default Audio Device", false}},
  };
  for (const auto& c : cases) {
    auto got = resolve_audio_device(host, c.requested);
    ASSERT_TRUE(got.ok()) << c.requested.id;
    EXPECT_EQ(got->device.pcm_name, c.pcm) << c.requested.id;
    EXPECT_EQ(got->fallback, c.fallback) << c.requested.id;
  }
}

TEST(AudioDevices, FallbackWarnsAndMissingDefaultsFail) {
  test::captured_log();
  auto host = typical();
  ASSERT_TRUE(resolve_audio_device(host, {false, true, "alsa:gone", "Old \"USB\" mic"}).ok());
  bool warned = false;
  // The file may also hold lines from earlier tests in this process, so the exact message is
  // searched for instead of counting lines.
  for (const auto& line : test::logged_json()) {
    if (line["level"] == "WARN" &&
        line["fields"]["message"] ==
            "Device \"Old \\\"USB\\\" mic\" (alsa:gone) is not connected; recording from the default \"Default Audio Device\" instead")
      warned = true;
  }
  EXPECT_TRUE(warned);

  // With no default left there is nothing to fall back to, so both a vanished id and an empty one
  // are errors that name the direction.
  host.in = std::nullopt;
  host.out = std::nullopt;
  EXPECT_EQ(resolve_audio_device(host, {false, true, "alsa:gone", "x"}).error().message(),
            "No default input device is available");
  EXPECT_EQ(resolve_audio_device(host, {false, false, "", "x"}).error().message(),
            "No default output device is available");
}

// The record is read from an array by position or from an object by key, and a missing key is
// named in its JSON spelling. The debug text uses the snake_case names and escapes quotes inside
// strings.
TEST(AudioDevices, ReadingTheInterfacesRecord) {
  EXPECT_EQ(*from_json<AudioDevice>(json::parse(R"([false, true, "alsa:x", "X"])")),
            (AudioDevice{false, true, "alsa:x", "X"}));
  EXPECT_EQ(from_json<AudioDevice>(json::parse(R"({"isDefault":false,"isInput":true,"id":"a"})")).error().message(),
            "missing field `name`");
  EXPECT_EQ(debug_text(AudioDevice{true, false, "alsa:default", "A \"b\""}),
            "AudioDevice { is_default: true, is_input: false, id: \"alsa:default\", name: \"A \\\"b\\\"\" }");
}

}  // namespace
}  // namespace nembrosa::media
