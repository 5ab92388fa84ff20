/* Which local file an "asset" address names, for the media source element.
 * The same rules as the asset scheme of the web view (shell/asset_range.cpp):
 * the element must never reach a file the scheme would not serve. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* The file named by the path part of an asset URI, still percent-encoded:
 * "/%2Fhome%2Fu%2Fa.wav" or "/home/u/a.wav". Answers an absolute, lexically
 * normal path (g_free it), or NULL with `error` set for a malformed escape, a
 * NUL byte or a path that is not absolute. */
gchar *nembrosa_asset_path_from_uri_path (const gchar *uri_path, gsize length, GError **error);

/* The same for a whole URI: the scheme must be "asset" and the host
 * "localhost"; a query or fragment is not part of the file's name. */
gchar *nembrosa_asset_path_from_uri (const gchar *uri, GError **error);

/* Opens the file for reading, links followed, and answers its descriptor and
 * size; -1 with `error` set when it is missing or not a regular file (a
 * folder, a FIFO, a device). A FIFO is never waited on. */
gint nembrosa_asset_open (const gchar *path, guint64 *size, GError **error);

G_END_DECLS
