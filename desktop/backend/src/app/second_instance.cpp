/*
 * Logs a second launch, shows the main window, then emits the new arguments to the windows as a
 * JSON array.
 */
#include "app/second_instance.hpp"

#include "core/logging.hpp"
#include "shell/desktop.hpp"

namespace nembrosa {

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    // Unsigned, so UTF-8 bytes from 0x80 up are not negative: they miss the control-character test
    // below and are copied unchanged.
    for (unsigned char c : items[i]) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    out += '"';
  }
  return out + "]";
}

void on_second_instance(shell::App& app, std::vector<std::string> args, std::string cwd) {
  log::debug(log::kRootTarget, "{}, {}, {}", app.context().identity.product_name, quoted_list(args), cwd);
  shell::show_main_window(app);
  // Emission to all windows is queued on the main loop and cannot fail here.
  app.emit("single-instance", nlohmann::json(args));
}

}  // namespace nembrosa
