/*
 * Decides from a file's own bytes whether it is a model that can be used. The path-taking
 * functions first ask regular_file_size, then open a Reader and consume fields strictly in file
 * order, so each read relies on the one before it having left the position right. read_header_from
 * serves both the quick description and the full check; for ggml files the full check goes on
 * through filters, vocabulary and tensors, guided by the hyperparameters just read. Gguf files are
 * not walked past their metadata. Failures come back as Error values that name the file.
 */
#include "model_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <ggml.h>
#include <whisper.h>

#include "common/fs_util.hpp"
#include "utf8.hpp"

namespace nembrosa::server {
namespace {

// Limits well above every published whisper model; anything beyond them is
// a corrupt header, not a bigger model.
constexpr std::int32_t kMaxState = 8192;
constexpr std::int32_t kMaxLayers = 128;
constexpr std::int32_t kMaxCtx = 65536;
constexpr std::uint32_t kMaxTokenLen = 4096;
// Only check_model_file applies this floor; the other checks do not use it.
constexpr std::uint64_t kMinDownloadSize = 262144;

// Reads a model file front to back through one buffer. Skips inside the
// buffer cost nothing and the position is kept here: the walk over a model's
// 51,865 tokens and its tensors must not cost a system call per item, or
// checking a model takes as long as loading it.
class Reader {
 public:
  // A failed open is not reported here, so callers ask is_open() before the first read.
  explicit Reader(const std::filesystem::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
  bool is_open() const { return fd_.valid(); }
  // Copies raw bytes into v, so T must be trivially copyable and the host must share the file's
  // little-endian order. Arrays work as well: a char[4] takes four bytes.
  template <class T>
  bool read(T& v) {
    return read_raw(reinterpret_cast<char*>(&v), sizeof v);
  }
  bool read_bytes(std::string& s, std::uint64_t n) {
    // Checked before the resize, so a corrupt length cannot ask for a huge allocation.
    if (n > kMaxRead) return false;
    s.resize(n);
    return read_raw(s.data(), n);
  }
  // Moves forward `n` bytes; past the end is allowed and shows in pos().
  bool skip(std::uint64_t n) {
    const std::uint64_t in_buf = end_ - off_;
    if (n <= in_buf) {
      off_ += n;
    } else {
      // file_pos_ already stands at the end of the buffer, so only the part of n beyond it is
      // added. With 100 unread bytes and n = 500 it moves by 400, and emptying the buffer makes
      // the next read fill from there.
      file_pos_ += n - in_buf;
      off_ = end_ = 0;
    }
    return true;
  }
  // file_pos_ counts bytes loaded, not bytes consumed: after a first fill of 262144 bytes and a
  // 4-byte read this is 262144 - 262140 = 4.
  std::uint64_t pos() const { return file_pos_ - (end_ - off_); }

 private:
  static constexpr std::uint64_t kMaxRead = 16 << 20;  // names and texts; never a tensor

  bool read_raw(char* dst, std::uint64_t n) {
    while (n > 0) {
      // Refills only once the buffer is used up, so an item that straddles two fills is copied in
      // pieces. When this returns false, dst may already be partly written.
      if (off_ == end_ && !fill()) return false;
      const std::uint64_t take = std::min<std::uint64_t>(n, end_ - off_);
      std::memcpy(dst, buf_.data() + off_, take);
      off_ += take;
      dst += take;
      n -= take;
    }
    return true;
  }
  bool fill() {
    while (true) {
      // pread takes the offset as an argument, so the descriptor's own position plays no part and
      // skip() needs no seek.
      const ssize_t r = ::pread(fd_.get(), buf_.data(), buf_.size(), static_cast<off_t>(file_pos_));
      if (r < 0 && errno == EINTR) continue;
      // Zero is the end of the file; it gives false just as a read error does.
      if (r <= 0) return false;
      off_ = 0;
      end_ = static_cast<std::uint64_t>(r);
      file_pos_ += end_;
      return true;
    }
  }

  UniqueFd fd_;
  std::vector<char> buf_ = std::vector<char>(256 * 1024);
  std::uint64_t off_ = 0, end_ = 0;  // the unread part of the buffer
  std::uint64_t file_pos_ = 0;       // the file offset just past the buffer
};

Result<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
  std::error_code ec;
  // status() follows symbolic links, so a link to a regular file is accepted. Directories and
  // pipes are turned away before Reader opens them; opening a pipe could block.
  const auto st = std::filesystem::status(path, ec);
  if (ec) return Error(fmt::format("The model file {} cannot be read: {}", path.string(), ec.message()));
  if (!std::filesystem::is_regular_file(st))
    return Error(fmt::format("The model path {} is not a regular file", path.string()));
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return Error(fmt::format("Failed to read the size of {}: {}", path.string(), ec.message()));
  return static_cast<std::uint64_t>(size);
}

Error truncated(const std::filesystem::path& path, std::string_view where) {
  return Error(fmt::format("The model file {} is truncated or corrupt ({}); download it again",
                           path.string(), where));
}

Status check_hparams(const std::filesystem::path& path, const GgmlHparams& h) {
  auto bad = [&](std::string_view what) {
    return Error(fmt::format("The model file {} has an invalid header ({})", path.string(), what));
  };
  // 51864 is the English-only vocabulary; 51865 and 51866 are the multilingual ones, which
  // model_languages tells apart.
  if (h.n_vocab < 51864 || h.n_vocab > 51866) return bad("vocabulary size");
  if (h.n_audio_state <= 0 || h.n_audio_state > kMaxState) return bad("audio width");
  if (h.n_text_state != h.n_audio_state) return bad("text width differs from audio width");
  // The width is split evenly between the heads, such as 512 over 8 heads giving 64 each. The test
  // for a positive count comes first because the modulo would otherwise divide by zero.
  if (h.n_audio_head <= 0 || h.n_audio_state % h.n_audio_head != 0) return bad("audio heads");
  if (h.n_text_head <= 0 || h.n_text_state % h.n_text_head != 0) return bad("text heads");
  if (h.n_audio_layer <= 0 || h.n_audio_layer > kMaxLayers) return bad("audio layers");
  if (h.n_text_layer <= 0 || h.n_text_layer > kMaxLayers) return bad("text layers");
  if (h.n_audio_ctx <= 0 || h.n_audio_ctx > kMaxCtx) return bad("audio context");
  if (h.n_text_ctx <= 0 || h.n_text_ctx > kMaxCtx) return bad("text context");
  if (h.n_mels != 80 && h.n_mels != 128) return bad("mel bands");
  // Quantized files store the quantization version in the same field, as version * factor + type.
  // With a factor of 1000, 2007 leaves type 7.
  const int ftype = h.ftype % GGML_QNT_VERSION_FACTOR;
  if (ftype < 0 || ftype > 20) return bad("weight type");
  return {};
}

// Builds 11 fixed names, 15 for each audio layer and 24 for each text layer: 6 and 6 layers give
// 11 + 90 + 144 = 245. The layer counts must have passed check_hparams, which keeps the set small.
std::set<std::string> expected_tensor_names(const GgmlHparams& h) {
  std::set<std::string> names = {
      "encoder.positional_embedding", "encoder.conv1.weight", "encoder.conv1.bias",
      "encoder.conv2.weight", "encoder.conv2.bias", "encoder.ln_post.weight",
      "encoder.ln_post.bias", "decoder.positional_embedding", "decoder.token_embedding.weight",
      "decoder.ln.weight", "decoder.ln.bias"};
  static const char* kBlock[] = {"mlp_ln.weight", "mlp_ln.bias", "mlp.0.weight", "mlp.0.bias",
                                 "mlp.2.weight", "mlp.2.bias", "attn_ln.weight", "attn_ln.bias",
                                 "attn.query.weight", "attn.query.bias", "attn.key.weight",
                                 "attn.value.weight", "attn.value.bias", "attn.out.weight",
                                 "attn.out.bias"};
  static const char* kCross[] = {"cross_attn_ln.weight", "cross_attn_ln.bias",
                                 "cross_attn.query.weight", "cross_attn.query.bias",
                                 "cross_attn.key.weight", "cross_attn.value.weight",
                                 "cross_attn.value.bias", "cross_attn.out.weight",
                                 "cross_attn.out.bias"};
  for (int i = 0; i < h.n_audio_layer; ++i)
    for (const char* b : kBlock) names.insert(fmt::format("encoder.blocks.{}.{}", i, b));
  for (int i = 0; i < h.n_text_layer; ++i) {
    for (const char* b : kBlock) names.insert(fmt::format("decoder.blocks.{}.{}", i, b));
    for (const char* b : kCross) names.insert(fmt::format("decoder.blocks.{}.{}", i, b));
  }
  return names;
}

// gguf value types, as the format defines them.
enum GgufType : std::uint32_t {
  kU8 = 0, kI8, kU16, kI16, kU32, kI32, kF32, kBool, kString, kArray, kU64, kI64, kF64
};

// Zero stands for whatever has no fixed size here: strings, arrays and unknown codes. Callers must
// test for it before dividing.
std::uint64_t gguf_scalar_size(std::uint32_t t) {
  switch (t) {
    case kU8: case kI8: case kBool: return 1;
    case kU16: case kI16: return 2;
    case kU32: case kI32: case kF32: return 4;
    case kU64: case kI64: case kF64: return 8;
    default: return 0;
  }
}

// Values carry no total size, so every pair ahead of the wanted key has to be decoded by type just
// to find where the next one starts.
Result<std::string> gguf_architecture(const std::filesystem::path& path, Reader& r, std::uint64_t size) {
  std::uint32_t version = 0;
  std::uint64_t n_tensors = 0, n_kv = 0;
  if (!r.read(version) || !r.read(n_tensors) || !r.read(n_kv)) return truncated(path, "gguf header");
  // Counts and lengths are read as 64-bit, which holds from version 2 on; version 1 stored them in
  // 32 bits.
  if (version < 2 || version > 3) return Error(fmt::format("The model file {} has an unknown gguf version {}", path.string(), version));
  auto read_string = [&](std::string& s) -> bool {
    std::uint64_t len = 0;
    // A string cannot be longer than the file that holds it; read_bytes then applies its own cap.
    if (!r.read(len) || len > size) return false;
    return r.read_bytes(s, len);
  };
  // The cap bounds the walk when the count is absurd. Reaching it gives "unknown", as does a file
  // without the key.
  for (std::uint64_t i = 0; i < n_kv && i < 100000; ++i) {
    std::string key;
    std::uint32_t type = 0;
    if (!read_string(key) || !r.read(type)) return truncated(path, "gguf metadata");
    if (type == kString) {
      std::string value;
      if (!read_string(value)) return truncated(path, "gguf metadata");
      if (key == "general.architecture") return value;
    } else if (type == kArray) {
      std::uint32_t et = 0;
      std::uint64_t n = 0;
      if (!r.read(et) || !r.read(n)) return truncated(path, "gguf metadata");
      if (et == kString) {
        // Each string has its own length prefix, so the array cannot be skipped in one step.
        for (std::uint64_t k = 0; k < n; ++k) {
          std::string s;
          if (!read_string(s)) return truncated(path, "gguf metadata");
        }
      } else {
        const std::uint64_t es = gguf_scalar_size(et);
        // Dividing instead of multiplying keeps n * es from overflowing: in a file of 1,000 bytes,
        // an array of 8-byte values may claim at most 125 elements. A nested array has es = 0 and
        // is refused.
        if (es == 0 || n > size / es || !r.skip(n * es)) return truncated(path, "gguf metadata");
      }
    } else {
      const std::uint64_t es = gguf_scalar_size(type);
      if (es == 0 || !r.skip(es)) return truncated(path, "gguf metadata");
    }
  }
  return std::string("unknown");
}

// For ggml, leaves the reader just past the hyperparameters, at byte 48 (4 of magic, 11 fields of
// 4), where validate_whisper_model continues.
Result<ModelFileInfo> read_header_from(const std::filesystem::path& path, Reader& r, std::uint64_t size) {
  char magic[4];
  if (!r.read(magic)) return truncated(path, "no header");
  ModelFileInfo info;
  info.size = size;
  if (std::memcmp(magic, "GGUF", 4) == 0) {
    info.format = "gguf";
    info.architecture = NEMBROSA_TRY(gguf_architecture(path, r, size));
    return info;
  }
  std::uint32_t m;
  std::memcpy(&m, magic, 4);
  if (m != kGgmlMagic)
    return Error(fmt::format(
        "The model file {} does not start with the GGML or GGUF magic ([{:02x}, {:02x}, {:02x}, {:02x}]), so it is corrupt or not a model",
        path.string(), static_cast<unsigned char>(magic[0]), static_cast<unsigned char>(magic[1]),
        static_cast<unsigned char>(magic[2]), static_cast<unsigned char>(magic[3])));
  info.format = "ggml";
  info.architecture = "whisper";
  GgmlHparams& h = info.hparams;
  // This list is the order of the fields on disk, which differs from a grouping by kind;
  // reordering it would put values into the wrong members.
  for (std::int32_t* f : {&h.n_vocab, &h.n_audio_ctx, &h.n_audio_state, &h.n_audio_head,
                          &h.n_audio_layer, &h.n_text_ctx, &h.n_text_state, &h.n_text_head,
                          &h.n_text_layer, &h.n_mels, &h.ftype})
    if (!r.read(*f)) return truncated(path, "hyperparameters");
  NEMBROSA_TRY(check_hparams(path, h));
  return info;
}

}  // namespace

Result<ModelFileInfo> read_model_header(const std::filesystem::path& path) {
  const std::uint64_t size = NEMBROSA_TRY(regular_file_size(path));
  Reader r(path);
  if (!r.is_open()) return Error(fmt::format("Failed to open {}", path.string()));
  return read_header_from(path, r, size);
}

Result<ModelFileInfo> validate_whisper_model(const std::filesystem::path& path) {
  const std::uint64_t size = NEMBROSA_TRY(regular_file_size(path));
  Reader r(path);
  if (!r.is_open()) return Error(fmt::format("Failed to open {}", path.string()));
  ModelFileInfo info = NEMBROSA_TRY(read_header_from(path, r, size));
  if (info.format != "ggml") return info;

  std::int32_t n_mel = 0, n_fft = 0;
  if (!r.read(n_mel) || !r.read(n_fft)) return truncated(path, "mel filters");
  if (n_mel <= 0 || n_fft <= 0 || n_mel > 512 || n_fft > 4096) return truncated(path, "mel filter size");
  // The filters are n_mel * n_fft floats: 80 by 201 takes 64,320 bytes. skip() also succeeds past
  // the end, so it is pos() that exposes a short file.
  if (!r.skip(static_cast<std::uint64_t>(n_mel) * static_cast<std::uint64_t>(n_fft) * 4) || r.pos() > size)
    return truncated(path, "mel filters");

  std::int32_t n_vocab = 0;
  // The count stored here may be lower than the header's, but not higher.
  if (!r.read(n_vocab) || n_vocab < 0 || n_vocab > info.hparams.n_vocab) return truncated(path, "vocabulary");
  for (std::int32_t i = 0; i < n_vocab; ++i) {
    std::uint32_t len = 0;
    // An entry is a 32-bit length and that many bytes; the text is skipped, and only its extent
    // matters.
    if (!r.read(len) || len > kMaxTokenLen || !r.skip(len) || r.pos() > size)
      return truncated(path, "vocabulary");
  }

  auto expected = expected_tensor_names(info.hparams);
  // Taken now, because the loop below removes names from the set.
  const size_t want = expected.size();
  size_t seen = 0;
  // Runs to the exact end of the file, so stray bytes after the last tensor are parsed as another
  // tensor header and fail.
  while (r.pos() < size) {
    std::int32_t n_dims = 0, name_len = 0, ttype = 0;
    if (!r.read(n_dims) || !r.read(name_len) || !r.read(ttype)) return truncated(path, "tensor header");
    // ttype is limited before the ggml calls below, which look their answer up by type.
    if (n_dims < 1 || n_dims > 4 || name_len <= 0 || name_len > 256 || ttype < 0 || ttype >= GGML_TYPE_COUNT)
      return truncated(path, "tensor header");
    const auto type = static_cast<ggml_type>(ttype);
    const size_t tsize = ggml_type_size(type);
    const std::int64_t blck = ggml_blck_size(type);
    if (tsize == 0 || blck <= 0) return truncated(path, "tensor type");
    std::uint64_t n = 1;
    for (int d = 0; d < n_dims; ++d) {
      std::int32_t ne = 0;
      if (!r.read(ne) || ne <= 0 || ne > (1 << 24)) return truncated(path, "tensor shape");
      n *= static_cast<std::uint64_t>(ne);
      // Tested after every dimension so the product stays in range: for a 1 GiB file n is at most
      // 2^36 here, and the next factor of at most 2^24 gives 2^60. The exact bound is the byte
      // check further down.
      if (n > size * 64) return truncated(path, "tensor shape");
    }
    std::string name;
    if (!r.read_bytes(name, static_cast<std::uint64_t>(name_len))) return truncated(path, "tensor name");
    // erase() returns 1 only for a name still waiting, so one test catches both unknown names and
    // repeats.
    if (expected.erase(name) != 1)
      return Error(fmt::format("The model file {} holds an unexpected or repeated tensor '{}'",
                               path.string(), sanitize_utf8(name)));
    // ggml sizes are per block: Q4_0 packs 32 elements into 18 bytes, so 1,024 elements take 1024
    // * 18 / 32 = 576. Dividing 18 by 32 first would give 0.
    const std::uint64_t bytes = n * tsize / static_cast<std::uint64_t>(blck);
    if (r.pos() + bytes > size || !r.skip(bytes)) return truncated(path, fmt::format("tensor '{}'", name));
    ++seen;
  }
  if (seen != want)
    return truncated(path, fmt::format("{} of {} tensors present", seen, want));
  return info;
}

Status validate_vad_model(const std::filesystem::path& path) {
  const std::uint64_t size = NEMBROSA_TRY(regular_file_size(path));
  Reader r(path);
  if (!r.is_open()) return Error(fmt::format("Failed to open {}", path.string()));
  std::uint32_t magic = 0;
  std::int32_t type_len = 0;
  if (!r.read(magic) || magic != kGgmlMagic)
    return Error(fmt::format("The voice-activity model {} is not a ggml model file", path.string()));
  if (!r.read(type_len) || type_len <= 0 || type_len > 64)
    return Error(fmt::format("The voice-activity model {} has an invalid header", path.string()));
  std::string type;
  // The type is a length-prefixed string, and "silero" may stand anywhere in it, with a version or
  // rate around it.
  if (!r.read_bytes(type, static_cast<std::uint64_t>(type_len)) || type.find("silero") == std::string::npos)
    return Error(fmt::format("The voice-activity model {} is not a Silero model", path.string()));
  // Silero v5 in this layout is about 0.9 MB; a file far smaller is cut short.
  if (size < 600000) return Error(fmt::format("The voice-activity model {} is truncated ({} bytes)", path.string(), size));
  return {};
}

Status check_model_file(const std::filesystem::path& path) {
  const std::uint64_t size = NEMBROSA_TRY(regular_file_size(path));
  if (size < kMinDownloadSize)
    return Error(fmt::format("The model file {} is only {} bytes, so it is incomplete or corrupt", path.string(), size));
  Reader r(path);
  if (!r.is_open()) return Error(fmt::format("Failed to open {}", path.string()));
  unsigned char m[4];
  if (!r.read(m)) return Error(fmt::format("Failed to read the header of {}", path.string()));
  // "lmgg" is kGgmlMagic as it lies on disk. pull_model runs this on the part file, so a web page
  // saved under a model's name is caught before the rename.
  if (std::memcmp(m, "lmgg", 4) != 0 && std::memcmp(m, "GGUF", 4) != 0)
    return Error(fmt::format(
        "The model file {} does not start with the GGML or GGUF magic ([{:02x}, {:02x}, {:02x}, {:02x}]), so it is corrupt or not a model",
        path.string(), m[0], m[1], m[2], m[3]));
  return {};
}

// A vocabulary of 51865 gives 51865 - 51765 - 1 = 99 languages, and 51866 gives 100.
// whisper_lang_max_id() is the last valid id, hence the <= that also stops the loop if the library
// knows fewer.
std::vector<std::string> model_languages(const GgmlHparams& h) {
  if (h.n_vocab < 51865) return {"en"};
  // Multilingual vocabularies hold one token per language after the first 51765.
  const int n = h.n_vocab - 51765 - 1;
  std::vector<std::string> langs;
  for (int i = 0; i < n && i <= whisper_lang_max_id(); ++i) langs.emplace_back(whisper_lang_str(i));
  return langs;
}

}  // namespace nembrosa::server
