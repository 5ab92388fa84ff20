// Audio devices as the interface sees them: the listing with stable
// identifiers (the interface stores them in its settings) and the way back
// from a stored device to one we can open, falling back to the default.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_record.hpp"
#include "media/capture.hpp"

namespace nembrosa::media {

inline constexpr std::string_view kAudioTarget = "nembrosa_daverizezi::cmd::audio";

enum class Direction { Input, Output, Both };

// One device of the host: what ALSA tells about a PCM.
struct DeviceInfo {
  std::string pcm_name;
  std::optional<std::string> description;  // possibly several lines
  Direction direction = Direction::Both;
  // The host's identifier of the device; none when it gives none.
  std::optional<std::string> id;
  bool operator==(const DeviceInfo&) const = default;
};

// The devices of one audio host, listed afresh on every call.
class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Lower case, the first half of a device id text ("alsa").
  virtual std::string_view name() const = 0;
  virtual Result<std::vector<DeviceInfo>> devices() const = 0;
  virtual std::optional<DeviceInfo> default_input() const = 0;
  virtual std::optional<DeviceInfo> default_output() const = 0;
  // The device's default configuration as an input device (`input`) or as
  // an output device. Hosts that cannot record fail both of these.
  virtual Result<StreamConfig> default_config(const DeviceInfo& device, bool input) const;
  // A capture stream on the device, whichever direction it was listed in.
  virtual Result<std::unique_ptr<CaptureStream>> open_capture(const DeviceInfo& device, const StreamConfig& config,
                                                              CaptureStream::Callbacks callbacks) const;
};

// ALSA: the PCM name hints, then hw: and plughw: of every card device;
// "default" is both default devices.
std::unique_ptr<AudioHost> alsa_host();

// What the interface gets and gives back. Member order is the reply's.
struct AudioDevice {
  bool is_default = false;
  bool is_input = false;
  std::string id;
  std::string name;
  bool operator==(const AudioDevice&) const = default;
  static constexpr RecordFields fields{"AudioDevice",
      field("isDefault", &AudioDevice::is_default), field("isInput", &AudioDevice::is_input),
      field("id", &AudioDevice::id), field("name", &AudioDevice::name)};
};
// "AudioDevice { is_default: .., is_input: .., id: "..", name: ".." }", for the log.
std::string debug_text(const AudioDevice& device);

// A device that was asked for but is gone, and the default used instead.
struct DeviceFallback {
  std::string requested;
  std::string used;
  bool is_input = false;
  bool operator==(const DeviceFallback&) const = default;
  static constexpr RecordFields fields{"DeviceFallback",
      field("requested", &DeviceFallback::requested), field("used", &DeviceFallback::used),
      field("isInput", &DeviceFallback::is_input)};
};

struct AudioDeviceEntry {
  std::string label;
  std::optional<std::string> id_text;  // "{host}:{id}"
  bool is_input = false;
};

// The first line of the description, else the PCM name; "Unknown device"
// when there is neither.
std::string label_audio_device(const DeviceInfo& device);
AudioDeviceEntry entry_for(std::string_view host, const DeviceInfo& device);
// The interface's identifiers: the id text, or "name:in:{label}" /
// "name:out:{label}"; the n-th repeat of a key gets "#n".
std::vector<std::string> build_audio_device_ids(const std::vector<AudioDeviceEntry>& entries);

// The listing, default devices marked.
Result<std::vector<AudioDevice>> list_audio_devices(const AudioHost& host);

struct ResolvedDevice {
  DeviceInfo device;
  std::optional<DeviceFallback> fallback;
};
// The host's device for `requested`: the listed one with the same id and
// direction; an empty or all-digit id means the default; a missing device
// falls back to the default of its direction, logged at WARN.
Result<ResolvedDevice> resolve_audio_device(const AudioHost& host, const AudioDevice& requested);

}  // namespace nembrosa::media
