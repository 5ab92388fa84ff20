/*
 * Finds an interface file by binary search in the embedded table and unpacks it into a new string.
 * The lookup returns a pointer into that table, so the caller does not own it, and the entry can
 * go straight to the decompressor. Nothing is cached: each call decodes the stream again.
 */
#include "shell/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace nembrosa::shell {

const EmbeddedAsset* find_embedded_asset(std::string_view path) {
  const auto assets = embedded_assets();
  // The search needs the table sorted by the same byte-wise order as `<` here; an entry out of
  // place could be missed.
  const auto it = std::lower_bound(assets.begin(), assets.end(), path,
                                   [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  // lower_bound yields the first path not less than the one sought, so looking for "/b" among "/a"
  // and "/c" stops at "/c" and needs this equality test.
  return it != assets.end() && it->path == path ? &*it : nullptr;
}

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  // The deleter frees the decoder on every return below.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return Error(fmt::format("cannot decompress {}: out of memory", asset.path));

  std::string out(asset.size, '\0');
  std::size_t avail_in = asset.brotli.size();
  const uint8_t* next_in = asset.brotli.data();
  std::size_t avail_out = out.size();
  auto* next_out = reinterpret_cast<uint8_t*>(out.data());
  // One call: the output buffer is exactly the recorded size, so anything but
  // SUCCESS with every input byte used means the stream and the size disagree.
  const auto result =
      BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
  switch (result) {
    case BROTLI_DECODER_RESULT_SUCCESS:
      // The decoder lowers avail_out as it writes: with 100 bytes recorded and 10 left over, the
      // message reports 90 instead of 100.
      if (avail_out != 0)
        return Error(fmt::format("cannot decompress {}: {} bytes instead of {}", asset.path,
                                 asset.size - avail_out, asset.size));
      if (avail_in != 0)
        return Error(fmt::format("cannot decompress {}: {} bytes after the end of the stream", asset.path,
                                 avail_in));
      return out;
    case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
      return Error(fmt::format("cannot decompress {}: more than the recorded {} bytes", asset.path, asset.size));
    case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
      return Error(fmt::format("cannot decompress {}: the stream is cut short", asset.path));
    case BROTLI_DECODER_RESULT_ERROR:
      break;
  }
  return Error(fmt::format("cannot decompress {}: {}", asset.path,
                           BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()))));
}

}  // namespace nembrosa::shell
