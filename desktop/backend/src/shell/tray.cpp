/*
 * Puts an icon with a menu in the desktop's tray through function pointers taken from an indicator
 * library at run time. Creation finds the library, writes the icon to a PNG file, makes the
 * indicator from that path, attaches the menu and then switches the indicator to active. A click
 * travels from the GTK item to the handler by the id string stored on the item. GTK objects are
 * touched on the main thread, which create and set_menu check.
 */
#include "shell/tray.hpp"

#include <dlfcn.h>

#include <gtk/gtk.h>

#include "common/fs_util.hpp"
#include "core/logging.hpp"
#include "runtime.hpp"

namespace nembrosa::shell {

namespace {

// The indicator library's calls we use, by the names it exports.
struct IndicatorApi {
  using New = GObject* (*)(const gchar* id, const gchar* icon_name, int category);
  using SetStatus = void (*)(GObject*, int status);
  using SetMenu = void (*)(GObject*, GtkMenu*);
  using SetTitle = void (*)(GObject*, const gchar*);
  using SetIconFull = void (*)(GObject*, const gchar* icon_name, const gchar* description);
  New create = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetTitle set_title = nullptr;
  SetIconFull set_icon_full = nullptr;
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusPassive = 0;
constexpr int kStatusActive = 1;

// Takes the first library that loads and has all five calls, so a returned api holds no null
// pointer. Each failed candidate adds its reason to `tried`, joined by "; ", and the whole list
// becomes the error.
Result<IndicatorApi> load_indicator_api(const std::vector<std::string>& names) {
  std::string tried;
  for (const auto& name : names) {
    void* lib = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = dlerror();
      tried += fmt::format("{}{}", tried.empty() ? "" : "; ", why ? why : name);
      continue;
    }
    IndicatorApi a;
    a.create = reinterpret_cast<IndicatorApi::New>(dlsym(lib, "app_indicator_new"));
    a.set_status = reinterpret_cast<IndicatorApi::SetStatus>(dlsym(lib, "app_indicator_set_status"));
    a.set_menu = reinterpret_cast<IndicatorApi::SetMenu>(dlsym(lib, "app_indicator_set_menu"));
    a.set_title = reinterpret_cast<IndicatorApi::SetTitle>(dlsym(lib, "app_indicator_set_title"));
    a.set_icon_full = reinterpret_cast<IndicatorApi::SetIconFull>(dlsym(lib, "app_indicator_set_icon_full"));
    // Kept loaded: the library registers GObject types that cannot be unloaded.
    if (a.create && a.set_status && a.set_menu && a.set_title && a.set_icon_full) return a;
    tried += fmt::format("{}{} lacks the indicator calls", tried.empty() ? "" : "; ", name);
    dlclose(lib);
  }
  return Error(tried.empty() ? "no library was named" : tried).context("no tray indicator library could be loaded");
}

// The desktop's usual library, and the older one as a fallback; looked up once.
Result<IndicatorApi> indicator_api(const std::vector<std::string>& names) {
  if (!names.empty()) return load_indicator_api(names);
  // A failure is kept as well: once neither library loads, later calls with no names get the same
  // error without another try.
  static const Result<IndicatorApi> usual =
      load_indicator_api({"libayatana-appindicator3.so.1", "libappindicator3.so.1"});
  return usual;
}

Result<std::string> write_icon_file(const RgbaImage& icon, const std::filesystem::path& dir) {
  // The pixbuf borrows the pixels instead of copying them, so `icon` has to outlive it; it is
  // released before this function returns. Each row is width * 4 bytes, for example 128 for an
  // icon 32 pixels wide.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
  gchar* png = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    Error e(error ? error->message : "unknown error");
    g_clear_error(&error);
    return e.context("encode the tray icon");
  }
  const std::string bytes(png, size);
  g_free(png);
  const AtomicWriteSteps steps{.folder_not_synced = [](const Error& e) {
    log::warn("nembrosa_daverizezi::shell::tray", "{}", e.chain_text());
  }};
  // The file name is fixed, so two tray icons given the same folder would overwrite each other's
  // image. A folder that could not be synced is logged and does not fail the call.
  NEMBROSA_TRY(write_file_atomically(dir, "tray-icon.png", ".tray-icon.png.tmp", bytes, steps));
  return (dir / "tray-icon.png").string();
}

}  // namespace

struct TrayIcon::Impl {
  IndicatorApi api;
  GObject* indicator = nullptr;
  GtkWidget* menu = nullptr;  // owned: a sunk reference
  TrayMenuHandler on_menu;

  // `data` is the Impl given to build_menu's signal connection, so an Impl must stay at one
  // address while its menu lives; TrayIcon holds it by pointer for that.
  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "nembrosa-tray-id"));
    if (self->on_menu && id) self->on_menu(id);
  }

  GtkWidget* build_menu(const std::vector<TrayMenuItem>& items) {
    GtkWidget* m = gtk_menu_new();
    g_object_ref_sink(m);
    for (const auto& item : items) {
      GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
      // The item owns this copy of the id and frees it when it is destroyed, so `items` may go
      // away after the call.
      g_object_set_data_full(G_OBJECT(w), "nembrosa-tray-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(on_activate), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(m), w);
      gtk_widget_show(w);
    }
    return m;
  }

  static void drop_menu(GtkWidget* m) {
    if (!m) return;
    gtk_widget_destroy(m);
    g_object_unref(m);
  }

  // Also runs when create gives up halfway, so either pointer may still be null. The indicator is
  // hidden and released before the menu it shows is destroyed.
  ~Impl() {
    if (indicator) {
      api.set_status(indicator, kStatusPassive);
      g_object_unref(indicator);
    }
    drop_menu(menu);
  }
};

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(Options o) {
  if (o.icon == nullptr) return Error("the app has no icon to put in the tray");
  const IndicatorApi api = NEMBROSA_TRY(indicator_api(o.libraries));
  if (!on_main_thread()) return Error("the tray icon is made on the main thread");
  const std::string icon_path = NEMBROSA_TRY(write_icon_file(*o.icon, o.icon_dir));
  std::unique_ptr<TrayIcon> tray(new TrayIcon());
  tray->impl_ = std::make_unique<Impl>();
  Impl& impl = *tray->impl_;
  impl.api = api;
  impl.on_menu = std::move(o.on_menu);
  impl.indicator = api.create(o.id.c_str(), icon_path.c_str(), kCategoryApplicationStatus);
  if (!impl.indicator) return Error("the tray indicator could not be created");
  api.set_icon_full(impl.indicator, icon_path.c_str(), o.tooltip.c_str());
  // The indicator's only hover text is its title.
  api.set_title(impl.indicator, o.tooltip.c_str());
  impl.menu = impl.build_menu(o.menu);
  api.set_menu(impl.indicator, GTK_MENU(impl.menu));
  // Comes last, so that the icon appears with its image, title and menu in place.
  api.set_status(impl.indicator, kStatusActive);
  return tray;
}

Status TrayIcon::set_menu(const std::vector<TrayMenuItem>& items) {
  if (!on_main_thread()) return Error("the tray menu is changed on the main thread");
  GtkWidget* old = impl_->menu;
  impl_->menu = impl_->build_menu(items);
  // The indicator gets the new menu before the old one is destroyed; the other way round it would
  // for a moment hold a destroyed menu.
  impl_->api.set_menu(impl_->indicator, GTK_MENU(impl_->menu));
  Impl::drop_menu(old);
  return {};
}

// Defined here because deleting `impl_` needs the complete Impl type, which the header just
// declares.
TrayIcon::~TrayIcon() = default;

}  // namespace nembrosa::shell
