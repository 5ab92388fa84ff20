// Writes random-weight models in whisper.cpp's legacy ggml layout for tests
// and benchmarks: nothing binary is committed, every model is made at test time.
//
//   nembrosa-test-modelgen whisper OUT [--english] [--width N] [--heads N]
//                          [--enc-layers N] [--dec-layers N] [--f32] [--seed N]
//   nembrosa-test-modelgen vad OUT [--speech|--silence]
//   nembrosa-test-modelgen gguf OUT ARCHITECTURE
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <ggml.h>

namespace {

constexpr std::uint32_t kMagic = 0x67676d6c;

class Writer {
 public:
  explicit Writer(const char* path) : f_(std::fopen(path, "wb")) {}
  ~Writer() {
    if (f_) std::fclose(f_);
  }
  bool ok() const { return f_ != nullptr && !failed_; }
  void bytes(const void* p, size_t n) {
    if (f_ && std::fwrite(p, 1, n, f_) != n) failed_ = true;
  }
  void i32(std::int32_t v) { bytes(&v, 4); }
  void u32(std::uint32_t v) { bytes(&v, 4); }
  void str(std::string_view s) { bytes(s.data(), s.size()); }
  bool close() {
    bool good = ok();
    if (f_ && std::fclose(f_) != 0) good = false;
    f_ = nullptr;
    return good;
  }

 private:
  std::FILE* f_;
  bool failed_ = false;
};

struct Gen {
  std::mt19937 rng;
  float scale = 0.05f;
  float normal() { return std::normal_distribution<float>(0.0f, 1.0f)(rng); }
};

// One tensor: shape in ggml order (ne0 first), values from `fill(i)`.
template <class Fill>
void tensor(Writer& w, const std::string& name, std::vector<std::int32_t> ne, bool f16, Fill fill) {
  w.i32(static_cast<std::int32_t>(ne.size()));
  w.i32(static_cast<std::int32_t>(name.size()));
  w.i32(f16 ? GGML_TYPE_F16 : GGML_TYPE_F32);
  size_t n = 1;
  for (auto d : ne) {
    w.i32(d);
    n *= static_cast<size_t>(d);
  }
  w.str(name);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = fill(i);
  if (f16) {
    std::vector<ggml_fp16_t> h(n);
    ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<std::int64_t>(n));
    w.bytes(h.data(), n * sizeof(ggml_fp16_t));
  } else {
    w.bytes(v.data(), n * sizeof(float));
  }
}

int arg_int(int argc, char** argv, std::string_view name, int def) {
  for (int i = 0; i + 1 < argc; ++i)
    if (name == argv[i]) {
      int v = def;
      std::from_chars(argv[i + 1], argv[i + 1] + std::strlen(argv[i + 1]), v);
      return v;
    }
  return def;
}

bool arg_flag(int argc, char** argv, std::string_view name) {
  for (int i = 0; i < argc; ++i)
    if (name == argv[i]) return true;
  return false;
}

int write_whisper(const char* out, int argc, char** argv) {
  const bool english = arg_flag(argc, argv, "--english");
  const int width = arg_int(argc, argv, "--width", 64);
  const int heads = arg_int(argc, argv, "--heads", 2);
  const int enc = arg_int(argc, argv, "--enc-layers", 1);
  const int dec = arg_int(argc, argv, "--dec-layers", 1);
  const bool f16 = !arg_flag(argc, argv, "--f32");
  Gen g{std::mt19937(static_cast<unsigned>(arg_int(argc, argv, "--seed", 1)))};

  const int n_vocab = english ? 51864 : 51865;
  const int n_audio_ctx = 1500, n_text_ctx = 448, n_mels = 80;
  Writer w(out);
  w.u32(kMagic);
  for (int v : {n_vocab, n_audio_ctx, width, heads, enc, n_text_ctx, width, heads, dec, n_mels, f16 ? 1 : 0}) w.i32(v);

  // Mel filters: n_mel x n_fft, small positive weights.
  const int n_fft = 201;
  w.i32(n_mels);
  w.i32(n_fft);
  for (int i = 0; i < n_mels * n_fft; ++i) {
    const float f = std::uniform_real_distribution<float>(0.0f, 0.02f)(g.rng);
    w.bytes(&f, 4);
  }

  // Text tokens: the first 256 are single bytes (as in the real vocabulary, so
  // lone UTF-8 lead and continuation bytes occur), the rest short words. The
  // special tokens after them are added by the loader itself.
  const int n_text_tokens = english ? 50256 : 50257;
  w.i32(n_text_tokens);
  for (int i = 0; i < n_text_tokens; ++i) {
    std::string tok;
    if (i < 256) {
      tok = std::string(1, static_cast<char>(i));
    } else {
      tok = (i % 3 == 0) ? " " : "";
      int k = i;
      do {
        tok += static_cast<char>('a' + k % 26);
        k /= 26;
      } while (k > 0 && tok.size() < 6);
      if (i % 97 == 0) tok += "\xC3\xA9";  // "é": whole characters inside tokens too
    }
    w.u32(static_cast<std::uint32_t>(tok.size()));
    w.str(tok);
  }

  const int token_beg = english ? 50363 : 50364;
  auto rnd = [&](size_t) { return g.scale * g.normal(); };
  auto one = [](size_t) { return 1.0f; };
  auto zero = [](size_t) { return 0.0f; };

  tensor(w, "encoder.positional_embedding", {width, n_audio_ctx}, false, rnd);
  tensor(w, "encoder.conv1.weight", {3, n_mels, width}, f16, rnd);
  tensor(w, "encoder.conv1.bias", {1, width}, false, zero);
  tensor(w, "encoder.conv2.weight", {3, width, width}, f16, rnd);
  tensor(w, "encoder.conv2.bias", {1, width}, false, zero);
  tensor(w, "encoder.ln_post.weight", {width}, false, one);
  tensor(w, "encoder.ln_post.bias", {width}, false, zero);
  auto block = [&](const std::string& p, bool cross) {
    tensor(w, p + "mlp_ln.weight", {width}, false, one);
    tensor(w, p + "mlp_ln.bias", {width}, false, zero);
    tensor(w, p + "mlp.0.weight", {width, 4 * width}, f16, rnd);
    tensor(w, p + "mlp.0.bias", {4 * width}, false, zero);
    tensor(w, p + "mlp.2.weight", {4 * width, width}, f16, rnd);
    tensor(w, p + "mlp.2.bias", {width}, false, zero);
    tensor(w, p + "attn_ln.weight", {width}, false, one);
    tensor(w, p + "attn_ln.bias", {width}, false, zero);
    tensor(w, p + "attn.query.weight", {width, width}, f16, rnd);
    tensor(w, p + "attn.query.bias", {width}, false, zero);
    tensor(w, p + "attn.key.weight", {width, width}, f16, rnd);
    tensor(w, p + "attn.value.weight", {width, width}, f16, rnd);
    tensor(w, p + "attn.value.bias", {width}, false, zero);
    tensor(w, p + "attn.out.weight", {width, width}, f16, rnd);
    tensor(w, p + "attn.out.bias", {width}, false, zero);
    if (!cross) return;
    tensor(w, p + "cross_attn_ln.weight", {width}, false, one);
    tensor(w, p + "cross_attn_ln.bias", {width}, false, zero);
    tensor(w, p + "cross_attn.query.weight", {width, width}, f16, rnd);
    tensor(w, p + "cross_attn.query.bias", {width}, false, zero);
    tensor(w, p + "cross_attn.key.weight", {width, width}, f16, rnd);
    tensor(w, p + "cross_attn.value.weight", {width, width}, f16, rnd);
    tensor(w, p + "cross_attn.value.bias", {width}, false, zero);
    tensor(w, p + "cross_attn.out.weight", {width, width}, f16, rnd);
    tensor(w, p + "cross_attn.out.bias", {width}, false, zero);
  };
  for (int i = 0; i < enc; ++i) block("encoder.blocks." + std::to_string(i) + ".", false);
  tensor(w, "decoder.positional_embedding", {width, n_text_ctx}, false, rnd);
  // Random weights give the timestamp tokens no special pull, and the decoder
  // then runs to the token limit; larger timestamp embeddings make it close
  // segments the way a trained model does.
  tensor(w, "decoder.token_embedding.weight", {width, n_vocab}, f16, [&](size_t i) {
    const auto row = static_cast<int>(i / static_cast<size_t>(width));
    return row > token_beg ? 40.0f * g.scale * g.normal() : g.scale * g.normal();
  });
  tensor(w, "decoder.ln.weight", {width}, false, one);
  tensor(w, "decoder.ln.bias", {width}, false, zero);
  for (int i = 0; i < dec; ++i) block("decoder.blocks." + std::to_string(i) + ".", true);
  if (!w.close()) {
    std::perror(out);
    return 1;
  }
  return 0;
}

// Silero v5 in whisper.cpp's layout; the final bias tips it to "all speech"
// or "no speech".
int write_vad(const char* out, int argc, char** argv) {
  const bool silence = arg_flag(argc, argv, "--silence");
  Gen g{std::mt19937(7)};
  Writer w(out);
  w.u32(kMagic);
  const std::string type = "silero-16k";
  w.i32(static_cast<std::int32_t>(type.size()));
  w.str(type);
  for (int v : {5, 1, 0}) w.i32(v);
  w.i32(512);  // window
  w.i32(64);   // context
  const int in[4] = {129, 128, 64, 64}, outc[4] = {128, 64, 64, 128};
  w.i32(4);
  for (int i = 0; i < 4; ++i) {
    w.i32(in[i]);
    w.i32(outc[i]);
    w.i32(3);
  }
  w.i32(128);  // lstm input
  w.i32(128);  // lstm hidden
  w.i32(128);  // final conv in
  w.i32(1);    // final conv out
  auto rnd = [&](size_t) { return 0.05f * g.normal(); };
  auto zero = [](size_t) { return 0.0f; };
  tensor(w, "_model.stft.forward_basis_buffer", {256, 1, 258}, true, rnd);
  for (int i = 0; i < 4; ++i) {
    tensor(w, "_model.encoder." + std::to_string(i) + ".reparam_conv.weight", {3, in[i], outc[i]}, true, rnd);
    tensor(w, "_model.encoder." + std::to_string(i) + ".reparam_conv.bias", {outc[i]}, false, zero);
  }
  tensor(w, "_model.decoder.rnn.weight_ih", {128, 512}, false, rnd);
  tensor(w, "_model.decoder.rnn.weight_hh", {128, 512}, false, rnd);
  tensor(w, "_model.decoder.rnn.bias_ih", {512}, false, zero);
  tensor(w, "_model.decoder.rnn.bias_hh", {512}, false, zero);
  tensor(w, "_model.decoder.decoder.2.weight", {128, 1}, true, zero);
  tensor(w, "_model.decoder.decoder.2.bias", {1}, false, [&](size_t) { return silence ? -20.0f : 20.0f; });
  if (!w.close()) {
    std::perror(out);
    return 1;
  }
  return 0;
}

// A gguf file with just a header and an architecture key: enough for the
// header reader, which is all such a file meets here.
int write_gguf(const char* out, const char* arch) {
  Writer w(out);
  w.str("GGUF");
  w.u32(3);
  const std::uint64_t n_tensors = 0, n_kv = 2;
  w.bytes(&n_tensors, 8);
  w.bytes(&n_kv, 8);
  auto kv_string = [&](std::string_view key, std::string_view value) {
    const std::uint64_t kl = key.size(), vl = value.size();
    w.bytes(&kl, 8);
    w.str(key);
    w.u32(8);  // string
    w.bytes(&vl, 8);
    w.str(value);
  };
  kv_string("general.name", "test");
  kv_string("general.architecture", arch);
  const std::vector<char> pad(300000, 0);
  w.bytes(pad.data(), pad.size());
  if (!w.close()) {
    std::perror(out);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s whisper|vad OUT [options]\n", argv[0]);
    return 2;
  }
  const std::string_view kind = argv[1];
  if (kind == "whisper") return write_whisper(argv[2], argc, argv);
  if (kind == "vad") return write_vad(argv[2], argc, argv);
  if (kind == "gguf") return write_gguf(argv[2], argc > 3 ? argv[3] : "whisper");
  std::fprintf(stderr, "unknown kind %s\n", argv[1]);
  return 2;
}
