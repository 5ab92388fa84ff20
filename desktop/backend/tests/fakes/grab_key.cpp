// Another X client that holds a key: grabs KEYSYM with the modifiers on the
// root window, prints "grabbed" once the server has taken the grab, and keeps
// it until its standard input closes.
//   grab_key KEYSYM [ctrl|shift|alt|super|caps]...
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

int failed_code = 0;

int on_error(Display*, XErrorEvent* e) {
  failed_code = e->error_code;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: grab_key KEYSYM [ctrl|shift|alt|super|caps]...\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "grab_key: no X display\n");
    return 1;
  }
  const KeySym sym = XStringToKeysym(argv[1]);
  const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
  if (code == 0) {
    std::fprintf(stderr, "grab_key: no key %s\n", argv[1]);
    return 1;
  }
  unsigned int modifiers = 0;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "ctrl") == 0) modifiers |= ControlMask;
    else if (std::strcmp(argv[i], "shift") == 0) modifiers |= ShiftMask;
    else if (std::strcmp(argv[i], "alt") == 0) modifiers |= XkbKeysymToModifiers(display, XK_Alt_L);
    else if (std::strcmp(argv[i], "super") == 0) modifiers |= XkbKeysymToModifiers(display, XK_Super_L);
    else if (std::strcmp(argv[i], "caps") == 0) modifiers |= LockMask;
    else {
      std::fprintf(stderr, "grab_key: unknown modifier %s\n", argv[i]);
      return 2;
    }
  }
  XSetErrorHandler(on_error);
  XGrabKey(display, code, modifiers, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
  XSync(display, False);
  if (failed_code != 0) {
    std::fprintf(stderr, "grab_key: the grab failed (X error %d)\n", failed_code);
    return 1;
  }
  std::printf("grabbed\n");
  std::fflush(stdout);
  // Held until the test lets go: end of input, or the process ends.
  char buffer[64];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  XCloseDisplay(display);
  return 0;
}
