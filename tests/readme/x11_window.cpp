// deze_x11_window: finds a top-level window on the X server by its title, and asks it to
// close as a window manager's close button does (WM_DELETE_WINDOW), for the test that runs
// ./run.sh as a user would.
//   deze_x11_window wait TITLE SECONDS   exit 0 once a window with that title is mapped
//   deze_x11_window close TITLE          exit 0 once the request went to such a window
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::string TitleOf(Display* d, Window w) {
  const Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    title.assign(reinterpret_cast<const char*>(data), count);
    XFree(data);
    if (!title.empty()) return title;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

// Depth-first over the window tree: toolkits may map their top level under a frame.
Window Find(Display* d, Window w, const std::string& title, int depth = 0) {
  XWindowAttributes a{};
  if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable && TitleOf(d, w) == title)
    return w;
  if (depth > 3) return 0;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) found = Find(d, children[i], title, depth + 1);
  if (children) XFree(children);
  return found;
}

int IgnoreErrors(Display*, XErrorEvent*) { return 0; }  // a window may go while we look

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[1], "wait") && std::strcmp(argv[1], "close"))) {
    std::fprintf(stderr, "usage: %s wait TITLE SECONDS | close TITLE\n", argv[0]);
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "%s: cannot open the display\n", argv[0]);
    return 2;
  }
  XSetErrorHandler(IgnoreErrors);
  const std::string title = argv[2];
  const double seconds = argc > 3 ? std::atof(argv[3]) : 0.0;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  Window w = 0;
  // Polled: the window belongs to another process, and no event tells us of its title.
  while (!(w = Find(d, DefaultRootWindow(d), title)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!w) {
    std::fprintf(stderr, "%s: no window titled \"%s\"\n", argv[0], title.c_str());
    XCloseDisplay(d);
    return 1;
  }
  if (!std::strcmp(argv[1], "close")) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XSync(d, False);
  }
  XCloseDisplay(d);
  return 0;
}
