/* A GStreamer source for "asset" addresses, so the web view's media player
 * reads the user's local files the way the asset scheme serves them: regular
 * files only, from the descriptor that was checked, seekable by byte. */
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>

#include "asset_uri.h"

GST_DEBUG_CATEGORY_STATIC (nembrosa_asset_src_debug);
#define GST_CAT_DEFAULT nembrosa_asset_src_debug

/* What one push-mode buffer carries; a downstream pull may ask for more, but
 * never gets more than the file holds. */
#define NEMBROSA_ASSET_BLOCK_SIZE (64 * 1024)

#define NEMBROSA_TYPE_ASSET_SRC (nembrosa_asset_src_get_type ())
G_DECLARE_FINAL_TYPE (NembrosaAssetSrc, nembrosa_asset_src, NEMBROSA, ASSET_SRC, GstBaseSrc)

struct _NembrosaAssetSrc
{
  /* Must stay the first member: GObject casts between the instance and its parent type rely on it. */
  GstBaseSrc parent;
  GMutex lock; /* guards uri against the URI handler's calls from other threads */
  gchar *uri;
  /* Open from a successful start until stop, otherwise -1. The lock does not cover it. */
  gint fd;
};

enum { PROP_0, PROP_URI };

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE ("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

/* Declared ahead because the type definition below names it before its body appears. */
static void nembrosa_asset_src_uri_handler_init (gpointer g_iface, gpointer iface_data);

G_DEFINE_TYPE_WITH_CODE (NembrosaAssetSrc, nembrosa_asset_src, GST_TYPE_BASE_SRC,
                         G_IMPLEMENT_INTERFACE (GST_TYPE_URI_HANDLER, nembrosa_asset_src_uri_handler_init));

/* Shared by the "uri" property and the URI handler. The address is checked before it is stored, so
   a refused one leaves the previous address in place; NULL clears it. */
static gboolean
set_uri (NembrosaAssetSrc *self, const gchar *uri, GError **error)
{
  GstState state;
  /* The element's state is guarded by the object lock, not by `lock`, which protects only `uri`. */
  GST_OBJECT_LOCK (self);
  state = GST_STATE (self);
  GST_OBJECT_UNLOCK (self);
  if (state != GST_STATE_READY && state != GST_STATE_NULL) {
    g_set_error (error, GST_URI_ERROR, GST_URI_ERROR_BAD_STATE, "the address cannot change while playing");
    return FALSE;
  }
  if (uri != NULL) {
    GError *bad = NULL;
    gchar *path = nembrosa_asset_path_from_uri (uri, &bad);
    if (path == NULL) {
      g_set_error (error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI, "%s", bad->message);
      g_error_free (bad);
      return FALSE;
    }
    /* Only the parse mattered here. Start derives the path again from the stored address, so a
       well-formed address of a missing file is accepted now and reported when the element starts. */
    g_free (path);
  }
  g_mutex_lock (&self->lock);
  g_free (self->uri);
  self->uri = g_strdup (uri);
  g_mutex_unlock (&self->lock);
  return TRUE;
}

/* Hands out a copy made under the lock, since set_uri may free the stored string at any moment
   after it. The caller frees the copy; it is NULL when no address is set. */
static gchar *
dup_uri (NembrosaAssetSrc *self)
{
  g_mutex_lock (&self->lock);
  gchar *uri = g_strdup (self->uri);
  g_mutex_unlock (&self->lock);
  return uri;
}

/* Resolves the stored address and opens its file; GstBaseSrc calls this before it asks for data.
   On failure `fd` stays -1 and an element error is posted on the bus. */
static gboolean
nembrosa_asset_src_start (GstBaseSrc *base)
{
  NembrosaAssetSrc *self = NEMBROSA_ASSET_SRC (base);
  gchar *uri = dup_uri (self);
  if (uri == NULL) {
    GST_ELEMENT_ERROR (self, RESOURCE, NOT_FOUND, ("No asset address given."), (NULL));
    return FALSE;
  }
  GError *error = NULL;
  gchar *path = nembrosa_asset_path_from_uri (uri, &error);
  g_free (uri);
  guint64 size = 0;
  /* A refused address skips the open but has already set `error`, so both kinds of failure arrive
     at the branch below with a message to report. */
  const gint fd = path != NULL ? nembrosa_asset_open (path, &size, &error) : -1;
  g_free (path);
  if (fd < 0) {
    /* A missing file gets its own error code, so an application can tell it from one that exists
       but cannot be opened. */
    const gboolean missing = error->domain == G_FILE_ERROR && error->code == G_FILE_ERROR_NOENT;
    if (missing)
      GST_ELEMENT_ERROR (self, RESOURCE, NOT_FOUND, ("%s", error->message), (NULL));
    else
      GST_ELEMENT_ERROR (self, RESOURCE, OPEN_READ, ("%s", error->message), (NULL));
    g_error_free (error);
    return FALSE;
  }
  self->fd = fd;
  GST_DEBUG_OBJECT (self, "opened a file of %" G_GUINT64_FORMAT " bytes", size);
  return TRUE;
}

static gboolean
nembrosa_asset_src_stop (GstBaseSrc *base)
{
  NembrosaAssetSrc *self = NEMBROSA_ASSET_SRC (base);
  if (self->fd >= 0)
    close (self->fd);
  /* Back to -1, so that a repeated stop closes nothing and current_size fails instead of asking
     about a descriptor number that may by then belong to another file. */
  self->fd = -1;
  return TRUE;
}

/* The size as the file is now: one that grows while it plays is read on. */
static gboolean
current_size (NembrosaAssetSrc *self, guint64 *size)
{
  struct stat st;
  if (self->fd < 0 || fstat (self->fd, &st) != 0)
    return FALSE;
  *size = (guint64) st.st_size;
  return TRUE;
}

static gboolean
nembrosa_asset_src_get_size (GstBaseSrc *base, guint64 *size)
{
  return current_size (NEMBROSA_ASSET_SRC (base), size);
}

/* Holds for whatever was opened, since only regular files get past start and create reads at the
   offset it is given, keeping no position of its own. */
static gboolean
nembrosa_asset_src_is_seekable (GstBaseSrc *base)
{
  (void) base;
  return TRUE;
}

/* Fills one buffer from the given byte offset. With 64 KiB blocks, a file of 100,000 bytes yields
   65,536 bytes at offset 0, then 34,464 at offset 65,536, and end of stream at 100,000. The size
   is asked anew on each call. */
static GstFlowReturn
nembrosa_asset_src_create (GstBaseSrc *base, guint64 offset, guint length, GstBuffer **out)
{
  NembrosaAssetSrc *self = NEMBROSA_ASSET_SRC (base);
  guint64 size = 0;
  if (!current_size (self, &size)) {
    GST_ELEMENT_ERROR (self, RESOURCE, READ, ("Cannot read the status of the file."), GST_ERROR_SYSTEM);
    return GST_FLOW_ERROR;
  }
  if (offset >= size)
    return GST_FLOW_EOS;
  /* Never more than the file holds past the offset, whatever was asked. */
  const gsize wanted = (gsize) MIN ((guint64) length, size - offset);
  GstBuffer *buffer = gst_buffer_new_allocate (NULL, wanted, NULL);
  if (buffer == NULL) {
    GST_ELEMENT_ERROR (self, RESOURCE, READ, ("Cannot allocate a buffer of %" G_GSIZE_FORMAT " bytes.", wanted),
                       (NULL));
    return GST_FLOW_ERROR;
  }
  GstMapInfo map;
  gst_buffer_map (buffer, &map, GST_MAP_WRITE);
  gsize done = 0;
  while (done < wanted) {
    /* A read may return fewer bytes than asked, so the loop continues at `offset + done` until the
       buffer is full or the file ends. */
    const ssize_t n = pread (self->fd, map.data + done, wanted - done, (off_t) (offset + done));
    if (n < 0) {
      /* A signal interrupted the read before any byte arrived; the same range is simply tried
         again. */
      if (errno == EINTR)
        continue;
      gst_buffer_unmap (buffer, &map);
      gst_buffer_unref (buffer);
      GST_ELEMENT_ERROR (self, RESOURCE, READ, ("Cannot read the file."), GST_ERROR_SYSTEM);
      return GST_FLOW_ERROR;
    }
    if (n == 0)
      break; /* shrunk since the size was read */
    done += (gsize) n;
  }
  gst_buffer_unmap (buffer, &map);
  /* The file was cut to `offset` or less after its size was read, which ends the stream just as an
     offset past the end does. */
  if (done == 0) {
    gst_buffer_unref (buffer);
    return GST_FLOW_EOS;
  }
  /* After a short read the buffer's tail was never written; trimming it keeps those bytes from
     going downstream. */
  gst_buffer_set_size (buffer, done);
  GST_BUFFER_OFFSET (buffer) = offset;
  /* The end offset is exclusive, so it equals the start of the buffer that follows directly. */
  GST_BUFFER_OFFSET_END (buffer) = offset + done;
  *out = buffer;
  return GST_FLOW_OK;
}

static void
nembrosa_asset_src_set_property (GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
  if (id != PROP_URI) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
    return;
  }
  GError *error = NULL;
  /* A property setter has no way to return an error, so a refusal is only logged. The URI
     handler's route passes the error to its caller. */
  if (!set_uri (NEMBROSA_ASSET_SRC (object), g_value_get_string (value), &error)) {
    GST_WARNING_OBJECT (object, "address refused: %s", error->message);
    g_error_free (error);
  }
}

static void
nembrosa_asset_src_get_property (GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  if (id != PROP_URI) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
    return;
  }
  /* The value takes over the copy, so nothing is freed here. */
  g_value_take_string (value, dup_uri (NEMBROSA_ASSET_SRC (object)));
}

/* Frees the address and the lock; closing the descriptor is left to stop. The parent's finalize
   comes last because it goes on to release the instance itself. */
static void
nembrosa_asset_src_finalize (GObject *object)
{
  NembrosaAssetSrc *self = NEMBROSA_ASSET_SRC (object);
  g_free (self->uri);
  g_mutex_clear (&self->lock);
  G_OBJECT_CLASS (nembrosa_asset_src_parent_class)->finalize (object);
}

static void
nembrosa_asset_src_init (NembrosaAssetSrc *self)
{
  g_mutex_init (&self->lock);
  /* Instances start zeroed, and 0 is a valid descriptor: without this, a stop before any
     successful start would close descriptor 0. */
  self->fd = -1;
  /* Makes the base class count in bytes, which is what create takes `offset` to be. */
  gst_base_src_set_format (GST_BASE_SRC (self), GST_FORMAT_BYTES);
  gst_base_src_set_blocksize (GST_BASE_SRC (self), NEMBROSA_ASSET_BLOCK_SIZE);
}

static void
nembrosa_asset_src_class_init (NembrosaAssetSrcClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstBaseSrcClass *base_class = GST_BASE_SRC_CLASS (klass);

  object_class->set_property = nembrosa_asset_src_set_property;
  object_class->get_property = nembrosa_asset_src_get_property;
  object_class->finalize = nembrosa_asset_src_finalize;
  /* The mutable-ready flag only tells callers when the property may change; the state check in
     set_uri is what enforces it. */
  g_object_class_install_property (
      object_class, PROP_URI,
      g_param_spec_string ("uri", "URI", "The asset address to read", NULL,
                           G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));

  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class, "Local file source for asset addresses", "Source/File",
                                         "Reads a regular local file named by an asset address",
                                         "Nembrosa Daverizezi developers");

  base_class->start = GST_DEBUG_FUNCPTR (nembrosa_asset_src_start);
  base_class->stop = GST_DEBUG_FUNCPTR (nembrosa_asset_src_stop);
  base_class->get_size = GST_DEBUG_FUNCPTR (nembrosa_asset_src_get_size);
  base_class->is_seekable = GST_DEBUG_FUNCPTR (nembrosa_asset_src_is_seekable);
  base_class->create = GST_DEBUG_FUNCPTR (nembrosa_asset_src_create);
}

static GstURIType
uri_get_type (GType type)
{
  (void) type;
  return GST_URI_SRC;
}

static const gchar *const *
uri_get_protocols (GType type)
{
  (void) type;
  /* Static because the caller gets a borrowed pointer that must outlive the call; the NULL marks
     the end of the list. */
  static const gchar *const protocols[] = { "asset", NULL };
  return protocols;
}

static gchar *
uri_get_uri (GstURIHandler *handler)
{
  return dup_uri (NEMBROSA_ASSET_SRC (handler));
}

static gboolean
uri_set_uri (GstURIHandler *handler, const gchar *uri, GError **error)
{
  return set_uri (NEMBROSA_ASSET_SRC (handler), uri, error);
}

static void
nembrosa_asset_src_uri_handler_init (gpointer g_iface, gpointer iface_data)
{
  (void) iface_data;
  GstURIHandlerInterface *iface = (GstURIHandlerInterface *) g_iface;
  iface->get_type = uri_get_type;
  iface->get_protocols = uri_get_protocols;
  iface->get_uri = uri_get_uri;
  iface->set_uri = uri_set_uri;
}

static gboolean
plugin_init (GstPlugin *plugin)
{
  /* The category has to exist before the element's first log message, so it is set up ahead of the
     registration. */
  GST_DEBUG_CATEGORY_INIT (nembrosa_asset_src_debug, "nembrosaassetsrc", 0, "asset address source");
  /* The rank counts when GStreamer chooses among several elements that handle the same URI scheme:
     higher ranks are tried first. */
  return gst_element_register (plugin, "nembrosaassetsrc", GST_RANK_PRIMARY, NEMBROSA_TYPE_ASSET_SRC);
}

/* GST_PLUGIN_DEFINE uses PACKAGE in its expansion, so it must be defined before that line. */
#define PACKAGE "nembrosa-daverizezi"
GST_PLUGIN_DEFINE (GST_VERSION_MAJOR, GST_VERSION_MINOR, nembrosaasset, "Local files for asset addresses",
                   plugin_init, NEMBROSA_VERSION, "Proprietary", "Nembrosa Daverizezi", "Nembrosa Daverizezi")
