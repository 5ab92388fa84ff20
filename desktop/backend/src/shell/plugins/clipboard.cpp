/*
 * Puts text from a page onto the desktop clipboard. The arguments are checked at once, and the GTK
 * work is posted to the main loop, which answers the page when it is done.
 */
#include "clipboard.hpp"

#include <gtk/gtk.h>

#include "core/command_args.hpp"
#include "shell/runtime.hpp"

namespace nembrosa::shell {

namespace {

class ClipboardPlugin : public Plugin {
 public:
  std::string_view name() const override { return "clipboard-manager"; }

  void handle(std::string_view command, Invoke invoke, const CallScope&) override {
    if (command != "write_text") {
      invoke.resolver.reject(fmt::format("Command {} not found", invoke.command));
      return;
    }
    auto text = read_arg<std::string>(invoke.args, "text", invoke.command);
    if (!text.ok()) return invoke.resolver.reject(text.error().short_form());
    // GTK may only be used from its main thread. The task owns the text and a copy of the resolver
    // because it outlives this call, and the page is answered only after the clipboard has been
    // set.
    post_to_main([text = std::move(*text), resolver = invoke.resolver] {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
      // Handed to a clipboard manager, if the desktop runs one, so the text outlives us.
      gtk_clipboard_store(clipboard);
      resolver.resolve(nullptr);
    });
  }
};

}  // namespace

std::unique_ptr<Plugin> clipboard_plugin() { return std::make_unique<ClipboardPlugin>(); }

}  // namespace nembrosa::shell
