// Files dragged from the desktop onto a window. The toplevel takes the drag,
// not the web view, so a drop never navigates the page nor reaches it as a DOM
// drop: the page hears of it once, through its window's drag events.
#pragma once

#include <memory>
#include <string>

namespace nembrosa::shell {

struct AppInner;
struct WindowImpl;

// Main thread, once per window, before it is realized.
void accept_file_drops(const std::shared_ptr<AppInner>& app, WindowImpl& w);

}  // namespace nembrosa::shell
