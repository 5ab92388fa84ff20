/*
 * Lists the sound devices ALSA offers, gives them identifiers that can be stored, and finds a
 * stored device again. The ALSA host turns PCM name hints and the cards' hardware devices into
 * DeviceInfo values; these become entries with a label and an id text, and the entries become
 * unique identifiers. Listing and resolving both run this same chain over a fresh listing, so an
 * identifier handed out earlier matches as long as the host reports the device in the same way.
 * Nothing is kept between calls except the constant default device.
 */
#include "media/audio_devices.hpp"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include <fmt/ranges.h>

#include "core/logging.hpp"

namespace nembrosa::media {

namespace {

// ALSA hands out malloc'd strings.
std::optional<std::string> take_hint(void* hint, const char* id) {
  char* value = snd_device_name_get_hint(hint, id);
  if (value == nullptr) return std::nullopt;
  std::string out(value);
  std::free(value);
  return out;
}

// Serves as default input and default output alike, so both give the id text "alsa:default" in
// entry_for.
const DeviceInfo& default_device() {
  static const DeviceInfo d{"default", "Default Audio Device", Direction::Both, "default"};
  return d;
}

class AlsaHost final : public AudioHost {
 public:
  std::string_view name() const override { return "alsa"; }

  Result<std::vector<DeviceInfo>> devices() const override {
    std::vector<DeviceInfo> out;
    void** hints = nullptr;
    if (int rc = snd_device_name_hint(-1, "pcm", &hints); rc < 0) {
      return Error(fmt::format("cannot list the ALSA devices: {}", snd_strerror(rc)));
    }
    // The hint array ends with a null pointer. take_hint copies each string, so the results
    // outlive the array freed below.
    for (void** h = hints; *h != nullptr; ++h) {
      auto name = take_hint(*h, "NAME");
      // Without a name there is nothing to open the device by, so the hint is left out.
      if (!name) continue;
      DeviceInfo d;
      d.pcm_name = *name;
      d.id = *name;
      d.description = take_hint(*h, "DESC");
      const auto ioid = take_hint(*h, "IOID");
      // ALSA leaves IOID out for a PCM that works both ways; an empty optional equals neither word
      // and so ends as Both.
      d.direction = ioid == "Input" ? Direction::Input : ioid == "Output" ? Direction::Output : Direction::Both;
      out.push_back(std::move(d));
    }
    snd_device_name_free_hint(hints);
    // This has to come after the hints: add_card_devices compares against what is already in the
    // list to avoid duplicates.
    add_card_devices(out);
    return out;
  }

  std::optional<DeviceInfo> default_input() const override { return default_device(); }
  std::optional<DeviceInfo> default_output() const override { return default_device(); }

  Result<StreamConfig> default_config(const DeviceInfo& device, bool input) const override {
    return default_stream_config(device.pcm_name, input);
  }
  Result<std::unique_ptr<CaptureStream>> open_capture(const DeviceInfo& device, const StreamConfig& config,
                                                      CaptureStream::Callbacks callbacks) const override {
    return CaptureStream::open(device.pcm_name, config, std::move(callbacks));
  }

 private:
  static void add_card_devices(std::vector<DeviceInfo>& out) {
    int card = -1;
    // ALSA steps from -1 to the first card and sets the number back to -1 after the last. The
    // number advances in the loop condition, so a card that cannot be opened is skipped without
    // ending the walk.
    while (snd_card_next(&card) == 0 && card >= 0) {
      snd_ctl_t* ctl = nullptr;
      if (snd_ctl_open(&ctl, fmt::format("hw:{}", card).c_str(), 0) < 0) continue;
      snd_ctl_card_info_t* card_info = nullptr;
      snd_ctl_card_info_alloca(&card_info);
      std::optional<std::string> card_name;
      if (snd_ctl_card_info(ctl, card_info) == 0) card_name = snd_ctl_card_info_get_name(card_info);
      int device = -1;
      while (snd_ctl_pcm_next_device(ctl, &device) == 0 && device >= 0) {
        snd_pcm_info_t* info = nullptr;
        snd_pcm_info_alloca(&info);
        bool playback = false, capture = false;
        std::optional<std::string> pcm_name;
        // The same device number is asked for once per direction; an error means that it lacks
        // this one. Playback comes first, so its name wins when both directions answer.
        for (auto stream : {SND_PCM_STREAM_PLAYBACK, SND_PCM_STREAM_CAPTURE}) {
          snd_pcm_info_set_device(info, static_cast<unsigned>(device));
          snd_pcm_info_set_subdevice(info, 0);
          snd_pcm_info_set_stream(info, stream);
          if (snd_ctl_pcm_info(ctl, info) != 0) continue;
          (stream == SND_PCM_STREAM_PLAYBACK ? playback : capture) = true;
          if (!pcm_name) pcm_name = snd_pcm_info_get_name(info);
        }
        if (!playback && !capture) continue;
        // An unreadable PCM name reads "Device {n}" beside a known card name.
        std::string first_line;
        if (card_name) {
          first_line = *card_name + ", " + pcm_name.value_or(fmt::format("Device {}", device));
        } else if (pcm_name) {
          first_line = *pcm_name;
        } else {
          first_line = fmt::format("Card {}", card);
        }
        const Direction dir = playback && capture ? Direction::Both : playback ? Direction::Output : Direction::Input;
        // Each device gives two entries with the same first line, hence the same label; only the
        // PCM name tells them apart. Card 1, device 3 gives "hw:CARD=1,DEV=3" and
        // "plughw:CARD=1,DEV=3".
        for (auto [prefix, what] : {std::pair{"hw", "Direct hardware device without any conversions"},
                                    std::pair{"plughw", "Hardware device with all software conversions"}}) {
          const std::string pcm = fmt::format("{}:CARD={},DEV={}", prefix, card, device);
          if (std::any_of(out.begin(), out.end(), [&](const DeviceInfo& d) { return d.pcm_name == pcm; })) continue;
          out.push_back(DeviceInfo{pcm, first_line + "\n" + what, dir, pcm});
        }
      }
      snd_ctl_close(ctl);
    }
  }
};

std::string direction_word(bool is_input) { return is_input ? "input" : "output"; }

}  // namespace

Result<StreamConfig> AudioHost::default_config(const DeviceInfo&, bool) const {
  return Error(fmt::format("the {} host cannot record", name()));
}

Result<std::unique_ptr<CaptureStream>> AudioHost::open_capture(const DeviceInfo&, const StreamConfig&,
                                                               CaptureStream::Callbacks) const {
  return Error(fmt::format("the {} host cannot record", name()));
}

std::unique_ptr<AudioHost> alsa_host() { return std::make_unique<AlsaHost>(); }

std::string debug_text(const AudioDevice& d) {
  return fmt::format("AudioDevice {{ is_default: {}, is_input: {}, id: {:?}, name: {:?} }}", d.is_default, d.is_input,
                     d.id, d.name);
}

// Without a newline, find gives npos and the whole description is the label. A description that is
// present but empty gives an empty label, not the PCM name.
std::string label_audio_device(const DeviceInfo& device) {
  if (device.description) {
    const auto& d = *device.description;
    return d.substr(0, d.find('\n'));
  }
  if (!device.pcm_name.empty()) return device.pcm_name;
  return "Unknown device";
}

AudioDeviceEntry entry_for(std::string_view host, const DeviceInfo& device) {
  AudioDeviceEntry e;
  e.label = label_audio_device(device);
  if (device.id) e.id_text = fmt::format("{}:{}", host, *device.id);
  // A device of both directions counts as an input, so it appears once in the listing, never a
  // second time as an output.
  e.is_input = device.direction != Direction::Output;
  return e;
}

// The result runs parallel to the entries, which callers index together. Keys "alsa:a", "alsa:b",
// "alsa:a" become "alsa:a", "alsa:b", "alsa:a#2". The suffix follows the host's order, so
// reordering the entries moves it to another device.
std::vector<std::string> build_audio_device_ids(const std::vector<AudioDeviceEntry>& entries) {
  std::map<std::string, unsigned> seen;
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    std::string key = e.id_text ? *e.id_text : fmt::format("name:{}:{}", e.is_input ? "in" : "out", e.label);
    const unsigned n = ++seen[key];
    out.push_back(n == 1 ? key : fmt::format("{}#{}", key, n));
  }
  return out;
}

Result<std::vector<AudioDevice>> list_audio_devices(const AudioHost& host) {
  std::vector<std::string> default_ids;
  std::vector<std::string> default_labels;
  for (const auto& d : {host.default_input(), host.default_output()}) {
    if (!d) continue;
    const auto e = entry_for(host.name(), *d);
    if (e.id_text) default_ids.push_back(*e.id_text);
  }
  // Labels are the second way to recognise a default, used below just for entries that carry no id
  // text.
  for (const auto& d : {host.default_input(), host.default_output()}) {
    if (d) default_labels.push_back(label_audio_device(*d));
  }
  log::debug(kAudioTarget, "Default devices: {} {}", default_labels, default_ids);
  const auto devices = NEMBROSA_TRY(host.devices());
  std::vector<AudioDeviceEntry> entries;
  for (const auto& d : devices) entries.push_back(entry_for(host.name(), d));
  const auto ids = build_audio_device_ids(entries);
  std::vector<AudioDevice> out;
  std::string rendered;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // The comparison uses the id text without its "#n" suffix, so repeats of the default device
    // are all marked as default.
    const bool is_default =
        e.id_text ? std::find(default_ids.begin(), default_ids.end(), *e.id_text) != default_ids.end()
                  : std::find(default_labels.begin(), default_labels.end(), e.label) != default_labels.end();
    out.push_back(AudioDevice{is_default, e.is_input, ids[i], e.label});
    rendered += (i == 0 ? "" : ", ") + debug_text(out.back());
  }
  log::debug(kAudioTarget, "Devices: [{}]", rendered);
  return out;
}

// The device list is fetched before the id is looked at, so a failed listing fails the call even
// when the default is wanted.
Result<ResolvedDevice> resolve_audio_device(const AudioHost& host, const AudioDevice& requested) {
  const auto devices = NEMBROSA_TRY(host.devices());
  // all_of is true for an empty range, which makes an empty id mean the default; "12" does too,
  // while "alsa:default" goes through the lookup.
  const bool wants_default =
      std::all_of(requested.id.begin(), requested.id.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!wants_default) {
    std::vector<AudioDeviceEntry> entries;
    for (const auto& d : devices) entries.push_back(entry_for(host.name(), d));
    const auto ids = build_audio_device_ids(entries);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // The id alone is not enough: a device of both directions is listed as an input, so asking
      // for it as an output ends at the default output.
      if (ids[i] == requested.id && entries[i].is_input == requested.is_input) return ResolvedDevice{devices[i], {}};
    }
  }
  auto fallback = requested.is_input ? host.default_input() : host.default_output();
  if (!fallback) return Error(fmt::format("No default {} device is available", direction_word(requested.is_input)));
  // The default was asked for here, so no fallback is recorded and nothing is logged.
  if (wants_default) return ResolvedDevice{*fallback, {}};
  DeviceFallback record{requested.name, label_audio_device(*fallback), requested.is_input};
  log::warn(kAudioTarget, "Device {:?} ({}) is not connected; recording from the default {:?} instead",
            requested.name, requested.id, record.used);
  return ResolvedDevice{*fallback, record};
}

}  // namespace nembrosa::media
