// Real key events for the window tests on an X server: keys go through the XTEST extension,
// so they take the path a keyboard's do (X server, Qt's xcb plugin, the focus window).
// Xlib's own headers stay in x11_keys.cpp: their macros clash with Qt's names.
#pragma once

#include <X11/keysym.h>

#include <QEvent>
#include <QObject>
#include <initializer_list>
#include <string>

struct _XDisplay;

namespace deze::test {

class XKeys {
 public:
  XKeys();
  ~XKeys();
  XKeys(const XKeys&) = delete;
  XKeys& operator=(const XKeys&) = delete;

  // An X server with the XTEST extension is there.
  bool Ok() const;
  // Presses and releases the key of sym (an XK_ name), holding the modifier keys given.
  void Key(unsigned long sym, std::initializer_list<unsigned long> held = {});
  // Types printable ASCII text, with Shift where the key's plain symbol differs.
  void Type(const std::string& text);

 private:
  void Send(unsigned long sym, bool down);
  _XDisplay* m_display;
};

// Counts the presses of one key that reach the application. X delivers events in order,
// so once a marker key has arrived every key sent before it has been handled.
class KeySeen : public QObject {
 public:
  explicit KeySeen(int key);
  int count = 0;
  QObject* lastWindow = nullptr;  // the window the last press reached

 protected:
  bool eventFilter(QObject* target, QEvent* e) override;

 private:
  int m_key;
};

}  // namespace deze::test
