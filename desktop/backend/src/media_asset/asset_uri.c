/*
 * Turns an asset URI into a local path in steps, and separately opens such a path for reading. The
 * whole-URI function checks scheme and host, cuts off query and fragment, and hands the rest to
 * the path function, which decodes the escapes and has the result normalised. These steps work on
 * text alone; the disk is first touched by the open. No state is kept between calls.
 */
#include "asset_uri.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static gint
hex_value (gchar c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

/* What std::filesystem::path::lexically_normal makes of an absolute path,
 * without the trailing separator the scheme also drops: "." and empty names
 * go, ".." takes the name before it away (and stays at the root). */
static gchar *
normal_absolute (const gchar *decoded)
{
  gchar **names = g_strsplit (decoded, "/", -1);
  /* Holds borrowed pointers into `names`, so it is freed without freeing its elements, and `names`
     must live until `out` is built. */
  GPtrArray *kept = g_ptr_array_new ();
  for (gchar **n = names; *n != NULL; n++) {
    if (**n == '\0' || strcmp (*n, ".") == 0)
      continue;
    if (strcmp (*n, "..") == 0) {
      /* At the root there is nothing to take away: "/a/../../b" keeps "a", drops it, ignores the
         second "..", and ends as "/b". */
      if (kept->len > 0)
        g_ptr_array_remove_index (kept, kept->len - 1);
      continue;
    }
    g_ptr_array_add (kept, *n);
  }
  GString *out = g_string_new (NULL);
  for (guint i = 0; i < kept->len; i++) {
    g_string_append_c (out, '/');
    g_string_append (out, g_ptr_array_index (kept, i));
  }
  /* "/" and "/a/.." leave no names at all; the answer is then the root, not an empty string. */
  if (out->len == 0)
    g_string_append_c (out, '/');
  g_ptr_array_free (kept, TRUE);
  g_strfreev (names);
  return g_string_free (out, FALSE);
}

gchar *
nembrosa_asset_path_from_uri_path (const gchar *uri_path, gsize length, GError **error)
{
  GString *decoded = g_string_sized_new (length);
  for (gsize i = 0; i < length; i++) {
    if (uri_path[i] != '%') {
      g_string_append_c (decoded, uri_path[i]);
      continue;
    }
    /* Both digits must lie within `length`: "%2F" passes (0 + 2 < 3) and gives 2 * 16 + 15 = 47, a
       "/", while a trailing "%2" is refused. `lo` is looked up only after a valid `hi`. */
    const gint hi = i + 2 < length ? hex_value (uri_path[i + 1]) : -1;
    const gint lo = hi >= 0 ? hex_value (uri_path[i + 2]) : -1;
    if (lo < 0) {
      g_set_error (error, G_URI_ERROR, G_URI_ERROR_BAD_PATH, "the asset address has a malformed %%-escape");
      g_string_free (decoded, TRUE);
      return NULL;
    }
    g_string_append_c (decoded, (gchar) (hi * 16 + lo));
    i += 2;
  }
  /* Searched by length, because a C string would end at the NUL and name a different, shorter
     path. */
  if (memchr (decoded->str, '\0', decoded->len) != NULL) {
    g_set_error (error, G_URI_ERROR, G_URI_ERROR_BAD_PATH, "the asset address holds a NUL byte");
    g_string_free (decoded, TRUE);
    return NULL;
  }
  /* The page encodes the whole file path after "asset://localhost/": that
   * "/" and the file's own leading "/" make two. */
  const gchar *path = decoded->str;
  if (g_str_has_prefix (path, "//"))
    path++;
  if (*path != '/') {
    g_set_error (error, G_URI_ERROR, G_URI_ERROR_BAD_PATH, "the asset address does not name an absolute path");
    g_string_free (decoded, TRUE);
    return NULL;
  }
  /* Normalising comes after decoding, so an escaped "%2E%2E" also counts as "..". */
  gchar *normal = normal_absolute (path);
  g_string_free (decoded, TRUE);
  return normal;
}

gchar *
nembrosa_asset_path_from_uri (const gchar *uri, GError **error)
{
  static const gchar kPrefix[] = "asset://";
  if (uri == NULL || g_ascii_strncasecmp (uri, kPrefix, sizeof kPrefix - 1) != 0) {
    g_set_error (error, G_URI_ERROR, G_URI_ERROR_BAD_SCHEME, "not an asset address");
    return NULL;
  }
  const gchar *authority = uri + sizeof kPrefix - 1;
  const gchar *path = strchr (authority, '/');
  if (path == NULL || (gsize) (path - authority) != strlen ("localhost") ||
      g_ascii_strncasecmp (authority, "localhost", path - authority) != 0) {
    g_set_error (error, G_URI_ERROR, G_URI_ERROR_BAD_HOST, "an asset address names a file on localhost");
    return NULL;
  }
  /* Cut before decoding, so an escaped "%3F" stays part of the file's name. */
  const gsize length = strcspn (path, "?#");
  return nembrosa_asset_path_from_uri_path (path, length, error);
}

gint
nembrosa_asset_open (const gchar *path, guint64 *size, GError **error)
{
  /* O_NONBLOCK: opening a FIFO would otherwise wait for a writer; regular
   * files, the only ones kept, read the same with it. */
  const gint fd = open (path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const gint saved = errno;
    g_set_error (error, G_FILE_ERROR, g_file_error_from_errno (saved), "cannot open %s: %s", path,
                 g_strerror (saved));
    return -1;
  }
  struct stat st;
  /* Asks the open descriptor, not the path, so the answer holds for the file that will be read
     even if the path is replaced meanwhile. */
  if (fstat (fd, &st) != 0) {
    const gint saved = errno;
    close (fd);
    g_set_error (error, G_FILE_ERROR, g_file_error_from_errno (saved), "cannot read the status of %s: %s", path,
                 g_strerror (saved));
    return -1;
  }
  if (!S_ISREG (st.st_mode)) {
    close (fd);
    g_set_error (error, G_FILE_ERROR, S_ISDIR (st.st_mode) ? G_FILE_ERROR_ISDIR : G_FILE_ERROR_INVAL,
                 S_ISDIR (st.st_mode) ? "%s is a folder, not a file" : "%s is not a regular file", path);
    return -1;
  }
  *size = (guint64) st.st_size;
  return fd;
}
