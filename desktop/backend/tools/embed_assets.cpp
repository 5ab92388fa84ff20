// Build-time tool: packs the built interface (desktop/dist) into a C++ source
// that defines nembrosa::shell::embedded_assets(), each file brotli-compressed.
//
//   embed_assets <input-dir> <output.cpp>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct MimeEntry {
  std::string_view extension;
  std::string_view mime;
  bool text;  // picks brotli's text mode, which compresses UTF-8 better
};

constexpr MimeEntry kMimeTypes[] = {
    {"html", "text/html", true},
    {"htm", "text/html", true},
    {"js", "text/javascript", true},
    {"mjs", "text/javascript", true},
    {"css", "text/css", true},
    {"json", "application/json", true},
    {"map", "application/json", true},
    {"webmanifest", "application/manifest+json", true},
    {"txt", "text/plain", true},
    {"svg", "image/svg+xml", true},
    {"xml", "application/xml", true},
    {"png", "image/png", false},
    {"jpg", "image/jpeg", false},
    {"jpeg", "image/jpeg", false},
    {"gif", "image/gif", false},
    {"webp", "image/webp", false},
    {"avif", "image/avif", false},
    {"ico", "image/x-icon", false},
    {"woff", "font/woff", false},
    {"woff2", "font/woff2", false},
    {"ttf", "font/ttf", false},
    {"otf", "font/otf", false},
    {"wasm", "application/wasm", false},
    {"mp3", "audio/mpeg", false},
    {"wav", "audio/wav", false},
    {"ogg", "audio/ogg", false},
    {"oga", "audio/ogg", false},
    {"flac", "audio/flac", false},
    {"m4a", "audio/mp4", false},
    {"mp4", "video/mp4", false},
    {"webm", "video/webm", false},
    {"pdf", "application/pdf", false},
};

const MimeEntry& mime_for(const fs::path& file) {
  static constexpr MimeEntry kDefault{"", "application/octet-stream", false};
  std::string ext = file.extension().string();
  if (ext.empty()) return kDefault;
  ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  for (const auto& entry : kMimeTypes)
    if (entry.extension == ext) return entry;
  return kDefault;
}

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool compress(const std::string& input, bool text, std::vector<unsigned char>& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
  if (size == 0) size = 16;  // the bound is 0 only for empty input, which still needs a header byte
  out.resize(size);
  const bool ok = BrotliEncoderCompress(
                      BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                      input.size(), reinterpret_cast<const uint8_t*>(input.data()), &size, out.data()) ==
                  BROTLI_TRUE;
  out.resize(ok ? size : 0);
  return ok;
}

// A C++ string literal for an asset path: printable ASCII stays, the rest is escaped.
std::string cxx_literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  out += '"';
  return out;
}

struct Packed {
  std::string url_path;
  const MimeEntry* mime;
  std::size_t size;
  std::vector<unsigned char> brotli;
};

int fail(const std::string& message) {
  std::fprintf(stderr, "embed_assets: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: embed_assets <input-dir> <output.cpp>\n");
    return 2;
  }
  const fs::path input_dir = argv[1];
  const fs::path output = argv[2];

  std::error_code ec;
  if (!fs::is_directory(input_dir, ec)) return fail("not a folder: " + input_dir.string());

  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(input_dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  if (ec) return fail("cannot list " + input_dir.string() + ": " + ec.message());
  if (files.empty()) return fail("no files in " + input_dir.string());

  std::vector<Packed> packed;
  packed.reserve(files.size());
  for (const auto& file : files) {
    std::string content;
    if (!read_file(file, content)) return fail("cannot read " + file.string());
    Packed p;
    p.url_path = "/" + fs::relative(file, input_dir).generic_string();
    p.mime = &mime_for(file);
    p.size = content.size();
    if (!compress(content, p.mime->text, p.brotli)) return fail("brotli failed on " + file.string());
    packed.push_back(std::move(p));
  }
  // Sorted by path: the output does not depend on directory order, and lookups may bisect.
  std::sort(packed.begin(), packed.end(), [](const Packed& a, const Packed& b) { return a.url_path < b.url_path; });

  std::ostringstream out;
  out << "// Generated by embed_assets from the built interface. Do not edit.\n"
         "#include \"shell/embedded_assets.hpp\"\n\n"
         "namespace nembrosa::shell {\nnamespace {\n\n";
  for (std::size_t i = 0; i < packed.size(); ++i) {
    out << "// " << packed[i].url_path << " (" << packed[i].size << " bytes)\n"
        << "alignas(16) constexpr unsigned char kAsset" << i << "[] = {";
    const auto& bytes = packed[i].brotli;
    for (std::size_t j = 0; j < bytes.size(); ++j) {
      if (j % 20 == 0) out << "\n   ";
      out << ' ' << static_cast<unsigned>(bytes[j]) << ',';
    }
    out << "\n};\n\n";
  }
  out << "constexpr EmbeddedAsset kAssets[] = {\n";
  for (std::size_t i = 0; i < packed.size(); ++i) {
    out << "    {" << cxx_literal(packed[i].url_path) << ", " << cxx_literal(packed[i].mime->mime) << ", "
        << "std::span<const unsigned char>(kAsset" << i << "), " << packed[i].size << "u},\n";
  }
  out << "};\n\n}  // namespace\n\n"
         "std::span<const EmbeddedAsset> embedded_assets() { return kAssets; }\n\n"
         "}  // namespace nembrosa::shell\n";
  const std::string generated = out.str();

  const fs::path tmp = output.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << generated;
    f.close();
    if (!f) return fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, output, ec);
  if (ec) return fail("cannot move " + tmp.string() + " to " + output.string() + ": " + ec.message());
  std::printf("embed_assets: %zu files from %s\n", packed.size(), input_dir.string().c_str());
  return 0;
}
