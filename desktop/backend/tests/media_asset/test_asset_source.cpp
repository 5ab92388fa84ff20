// The GStreamer source of asset addresses: the files it names (never more than
// the asset scheme serves), ranged reads of a regular file, and refusals.
#include <gtest/gtest.h>

#include <gst/gst.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

extern "C" {
#include "media_asset/asset_uri.h"
}
#include "shell/asset_range.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using nembrosa::test::TempDir;

namespace {

// Turns the element's C interface into an optional, the same shape scheme_path gives, so both
// answers can be compared directly. The length is passed along, so the view need not end in a null
// byte. A null result must come with an error set.
std::optional<std::string> element_path(std::string_view uri_path) {
  GError* error = nullptr;
  gchar* p = nembrosa_asset_path_from_uri_path(uri_path.data(), uri_path.size(), &error);
  if (p == nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  std::string out = p;
  g_free(p);
  return out;
}

// Drops the reason for a refusal; the tests only compare whether a path is served and which one.
std::optional<std::string> scheme_path(std::string_view uri_path) {
  auto r = nembrosa::shell::resolve_asset_path(uri_path);
  if (!r.ok()) return std::nullopt;
  return r->path.string();
}

// The element comes from the plugin file as built, through a registry of the test's own.
void init_gstreamer() {
  static std::once_flag once;
  // Static, so the folder outlives the first test and the registry file stays available to the
  // later ones.
  static TempDir registry_dir("nembrosa-gst-registry");
  // The variables have to be set before gst_init, which reads them while it loads the registry and
  // looks for plugins. The flag lets each test call this function without repeating the work.
  std::call_once(once, [] {
    ::setenv("GST_REGISTRY", (registry_dir.path() / "registry.bin").c_str(), 1);
    ::setenv("GST_PLUGIN_PATH", NEMBROSA_GST_PLUGIN_DIR, 1);
    gst_init(nullptr, nullptr);
  });
}

std::string asset_uri(const fs::path& p) {
  gchar* escaped = g_uri_escape_string(p.c_str(), nullptr, FALSE);
  std::string uri = std::string("asset://localhost/") + escaped;
  g_free(escaped);
  return uri;
}

// Returns null when the address is refused or no element handles it. Otherwise the caller takes
// over the element, by adding it to a bin or by releasing it.
GstElement* source_for(const std::string& uri) {
  GError* error = nullptr;
  GstElement* e = gst_element_make_from_uri(GST_URI_SRC, uri.c_str(), nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return e;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // i * 7 alone would repeat every 256 bytes; i / 251 shifts it. Byte 0 is 0 while byte 256 is
  // (1792 + 1) & 0xFF = 1, so a read from the wrong offset shows.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// Copies the data out, since the mapped pointer is valid only until the unmap.
std::string bytes_of(GstBuffer* b) {
  GstMapInfo map;
  gst_buffer_map(b, &map, GST_MAP_READ);
  std::string out(reinterpret_cast<const char*>(map.data), map.size);
  gst_buffer_unmap(b, &map);
  return out;
}

// Starts a pipeline of the source and a sink and answers whether it reached
// PAUSED, and the error the bus carried if not.
std::pair<bool, std::string> preroll(const std::string& uri) {
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* src = source_for(uri);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  EXPECT_NE(src, nullptr);
  EXPECT_NE(sink, nullptr);
  // The bin takes over both elements, so releasing the pipeline at the end releases them too.
  gst_bin_add_many(GST_BIN(pipeline), src, sink, nullptr);
  EXPECT_TRUE(gst_element_link(src, sink));
  gst_element_set_state(pipeline, GST_STATE_PAUSED);
  GstState state = GST_STATE_NULL;
  // The change to PAUSED may go on in the background, so its outcome is waited for here, for at
  // most 5 s.
  const auto ret = gst_element_get_state(pipeline, &state, nullptr, 5 * GST_SECOND);
  std::string error_text;
  GstBus* bus = gst_element_get_bus(pipeline);
  // Takes the first error already on the bus without waiting; if there is none, the text stays
  // empty.
  if (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    GError* e = nullptr;
    gst_message_parse_error(m, &e, nullptr);
    error_text = e->message;
    g_error_free(e);
    gst_message_unref(m);
  }
  gst_object_unref(bus);
  // An element must be back in NULL before its last reference goes, so this comes before the unref
  // even after a failure.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return {ret == GST_STATE_CHANGE_SUCCESS && state == GST_STATE_PAUSED, error_text};
}

}  // namespace

// Both sides of the asset address decide alike, so the element reads only what
// the scheme would serve.
TEST(MediaAssetUri, NamesTheSameFileAsTheScheme) {
  struct Case {
    const char* uri_path;
    const char* file;  // nullptr: refused
  };
  // Dot segments are resolved after decoding, so escaped slashes count: "/home/u/../../etc/passwd"
  // becomes "/etc/passwd", and ".." at the root stays at the root. Refused are paths that are not
  // absolute, a null byte, and an escape that is cut short or not hexadecimal.
  const Case cases[] = {
      {"/%2Fhome%2Fu%2Fa.wav", "/home/u/a.wav"},
      {"/home/u/a.wav", "/home/u/a.wav"},
      {"/%2Fhome%2Fu%2F..%2F..%2Fetc%2Fpasswd", "/etc/passwd"},
      {"/%2F..%2F..%2Fx", "/x"},
      {"/%2Fa%2F.%2Fb%2F%2Fc%2F", "/a/b/c"},
      {"/%2Fa%20b%2F%C3%A9.mp3", "/a b/\xC3\xA9.mp3"},
      {"/%2Fa%2Fb%2F..", "/a"},
      {"/", "/"},
      {"/%2F", "/"},
      {"relative%2Fa.wav", nullptr},
      {"", nullptr},
      {"/%2Fa%00b", nullptr},
      {"/%2Fa%2", nullptr},
      {"/%2Fa%zz", nullptr},
      {"/%2Fa%", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri_path);
    const auto expected = c.file ? std::optional<std::string>(c.file) : std::nullopt;
    EXPECT_EQ(element_path(c.uri_path), expected);
    EXPECT_EQ(scheme_path(c.uri_path), expected);
  }
}

TEST(MediaAssetUri, WholeAddresses) {
  struct Case {
    const char* uri;
    const char* file;
  };
  // Scheme and host match in any case, but the host must match as a whole. The query and fragment
  // are dropped, whereas an escaped question mark belongs to the name: "a%3F.wav" is "a?.wav".
  const Case cases[] = {
      {"asset://localhost/%2Ftmp%2Fa.wav", "/tmp/a.wav"},
      {"ASSET://LocalHost/%2Ftmp%2Fa.wav", "/tmp/a.wav"},
      {"asset://localhost/%2Ftmp%2Fa.wav?t=1#x", "/tmp/a.wav"},
      {"asset://localhost/%2Ftmp%2Fa%3F.wav", "/tmp/a?.wav"},
      {"asset://elsewhere/%2Ftmp%2Fa.wav", nullptr},
      {"asset://localhost.evil/%2Ftmp%2Fa.wav", nullptr},
      {"asset://localhost", nullptr},
      {"asset:/tmp/a.wav", nullptr},
      {"file:///tmp/a.wav", nullptr},
      {"http://localhost/%2Ftmp%2Fa.wav", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    GError* error = nullptr;
    gchar* p = nembrosa_asset_path_from_uri(c.uri, &error);
    if (c.file == nullptr) {
      EXPECT_EQ(p, nullptr);
      EXPECT_NE(error, nullptr);
    } else {
      // The message is only evaluated when the assertion fails, so the null error of a success is
      // not touched.
      ASSERT_NE(p, nullptr) << error->message;
      EXPECT_STREQ(p, c.file);
    }
    // Both calls accept null, so they serve the accepted and the refused cases alike.
    g_free(p);
    g_clear_error(&error);
  }
}

TEST(MediaAssetSource, ServesARegularFileInRanges) {
  init_gstreamer();
  TempDir dir;
  const fs::path file = dir.path() / "take one.wav";
  const std::string content = pattern(200000);
  std::ofstream(file, std::ios::binary) << content;

  GstElement* src = source_for(asset_uri(file));
  ASSERT_NE(src, nullptr) << "no element for asset addresses: is the plugin built?";
  GstElementFactory* factory = gst_element_get_factory(src);
  // Makes sure that the element under test answered, not another one registered for the scheme.
  EXPECT_STREQ(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "nembrosaassetsrc");
  ASSERT_NE(gst_element_set_state(src, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
  GstPad* pad = gst_element_get_static_pad(src, "src");
  // No element downstream will pull here, so the pad is put into pull mode by hand before ranges
  // can be asked for.
  ASSERT_TRUE(gst_pad_activate_mode(pad, GST_PAD_MODE_PULL, TRUE));

  struct Read {
    guint64 offset;
    guint length;
    GstFlowReturn flow;
    std::size_t got;
  };
  // Out of order on purpose: each read stands on its own offset.
  const Read reads[] = {
      {150000, 100, GST_FLOW_OK, 100},
      {0, 4096, GST_FLOW_OK, 4096},
      {199990, 1u << 30, GST_FLOW_OK, 10},  // never more than the file holds
      {200000, 16, GST_FLOW_EOS, 0},
      {987654321, 16, GST_FLOW_EOS, 0},
      {65536, 70000, GST_FLOW_OK, 70000},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.offset);
    GstBuffer* buffer = nullptr;
    EXPECT_EQ(gst_pad_get_range(pad, r.offset, r.length, &buffer), r.flow);
    // A read at or past the end yields no buffer, so there is nothing to compare or release.
    if (r.flow != GST_FLOW_OK) continue;
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(bytes_of(buffer), content.substr(r.offset, r.got));
    gsize allocated = 0;
    gst_buffer_get_sizes(buffer, nullptr, &allocated);
    // Ten bytes at the end may take less than 1034 bytes of memory, though the request asked for 1
    // << 30.
    EXPECT_LT(allocated, r.got + 1024) << "memory taken by the request's length, not by the file";
    gst_buffer_unref(buffer);
  }

  // Seeking and length are asked in bytes, as the source knows the file's size and nothing of its
  // audio format.
  GstQuery* seeking = gst_query_new_seeking(GST_FORMAT_BYTES);
  ASSERT_TRUE(gst_element_query(src, seeking));
  gboolean seekable = FALSE;
  gst_query_parse_seeking(seeking, nullptr, &seekable, nullptr, nullptr);
  EXPECT_TRUE(seekable);
  gst_query_unref(seeking);
  gint64 bytes = 0;
  EXPECT_TRUE(gst_element_query_duration(src, GST_FORMAT_BYTES, &bytes));
  EXPECT_EQ(bytes, 200000);

  // Undone in reverse: the pad is deactivated and released, then the element goes to NULL before
  // its last reference is dropped.
  gst_pad_activate_mode(pad, GST_PAD_MODE_PULL, FALSE);
  gst_object_unref(pad);
  gst_element_set_state(src, GST_STATE_NULL);
  gst_object_unref(src);
}

TEST(MediaAssetSource, PlaysThroughAPipelineAndRefusesWhatIsNoRegularFile) {
  init_gstreamer();
  TempDir dir;
  const fs::path file = dir.path() / "a.wav";
  std::ofstream(file, std::ios::binary) << pattern(1000);
  // A plain open of a FIFO for reading blocks until a writer comes, and none does here. The case
  // thus also shows that the refusal arrives without hanging.
  const fs::path fifo = dir.path() / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir.path() / "folder.wav";
  fs::create_directory(folder);
  const fs::path link = dir.path() / "link.wav";
  fs::create_symlink(file, link);

  struct Case {
    fs::path path;
    bool plays;
    const char* error_part;
  };
  const Case cases[] = {
      {file, true, ""},
      {link, true, ""},  // links are followed, as the scheme does
      {fifo, false, "is not a regular file"},
      {folder, false, "is a folder"},
      {dir.path() / "missing.wav", false, "cannot open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto [played, error] = preroll(asset_uri(c.path));
    EXPECT_EQ(played, c.plays);
    // An empty part is found in any text, so for the files that play only the state is decisive.
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
}

TEST(MediaAssetSource, RefusesAddressesTheSchemeWouldNotServe) {
  init_gstreamer();
  const char* refused[] = {
      "asset://elsewhere/%2Ftmp%2Fa.wav",
      "asset://localhost/%2Ftmp%2Fa%00.wav",
      "asset://localhost/%2Ftmp%2Fa%zz.wav",
      "asset://localhost",
  };
  for (const char* uri : refused) {
    SCOPED_TRACE(uri);
    // Refusal comes when the element is made, before a file is opened.
    EXPECT_EQ(source_for(uri), nullptr);
  }
  // Nor can a made element be pointed elsewhere afterwards.
  GstElement* src = source_for("asset://localhost/%2Ftmp%2Fa.wav");
  // The file need not exist for this: as with missing.wav in the test before, the address is
  // accepted first and opening comes later.
  ASSERT_NE(src, nullptr);
  GError* error = nullptr;
  EXPECT_FALSE(gst_uri_handler_set_uri(GST_URI_HANDLER(src), "asset://elsewhere/%2Fetc%2Fpasswd", &error));
  g_clear_error(&error);
  gchar* kept = gst_uri_handler_get_uri(GST_URI_HANDLER(src));
  // A refused address leaves the earlier one in force, in its original spelling.
  EXPECT_STREQ(kept, "asset://localhost/%2Ftmp%2Fa.wav");
  g_free(kept);
  gst_object_unref(src);
}
