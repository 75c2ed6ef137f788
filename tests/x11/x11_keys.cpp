/*
 * Sends fake key events to the X server and counts those that come back to the Qt application.
 * XKeys has its own display connection, apart from Qt's; it may be null, so Ok must hold before
 * Key or Type is called.
 */
#include "x11_keys.h"

#include <QApplication>
#include <QKeyEvent>

namespace deze::test {

KeySeen::KeySeen(int key) : m_key(key) { qApp->installEventFilter(this); }

bool KeySeen::eventFilter(QObject* target, QEvent* e) {
  // Each press is counted once, when it reaches a window (before the focus widget).
  if (e->type() == QEvent::KeyPress && target->isWindowType() &&
      static_cast<QKeyEvent*>(e)->key() == m_key) {
    ++count;
    lastWindow = target;
  }
  // Only watches: the event goes on to its target.
  return false;
}

}  // namespace deze::test

// After Qt: Xlib defines KeyPress and friends as macros.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace deze::test {

XKeys::XKeys() : m_display(XOpenDisplay(nullptr)) {}

XKeys::~XKeys() {
  if (m_display) XCloseDisplay(m_display);
}

bool XKeys::Ok() const {
  int event = 0, error = 0, major = 0, minor = 0;
  return m_display && XTestQueryExtension(m_display, &event, &error, &major, &minor);
}

// Modifiers go down before the key and up after it. Xlib buffers requests, so without the flush
// the keys might not leave.
void XKeys::Key(unsigned long sym, std::initializer_list<unsigned long> held) {
  for (unsigned long m : held) Send(m, true);
  Send(sym, true);
  Send(sym, false);
  for (unsigned long m : held) Send(m, false);
  XFlush(m_display);
}

void XKeys::Type(const std::string& text) {
  for (char c : text) {
    // Printable ASCII characters have keysyms equal to their codes.
    const KeySym sym = static_cast<unsigned char>(c);
    const KeyCode code = XKeysymToKeycode(m_display, sym);
    if (XkbKeycodeToKeysym(m_display, code, 0, 0) != sym)
      Key(sym, {XK_Shift_L});
    else
      Key(sym);
  }
}

void XKeys::Send(unsigned long sym, bool down) {
  XTestFakeKeyEvent(m_display, XKeysymToKeycode(m_display, sym), down ? True : False, 0);
}

}  // namespace deze::test
