// Makes Qt widgets from a dialog template. Positions are in dialog units, turned into
// pixels from the dialog font's metrics the way the original platform does it, so the
// layout keeps its proportions at any DPI and font size.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QFont>
#include <QIcon>
#include <QPushButton>
#include <QRect>
#include <map>

#include "res/dialog_template.h"

class QPainter;

namespace deze::ui {

// Maps the template's font names to faces that exist here. "MS Shell Dlg", the dialog
// text, becomes Liberation Sans Narrow: the captions were written for a face narrower than
// the one whose metrics give the dialog units, and fit their controls only in a narrow
// face. "Times Roman", asked for by the banners with the swiss family, becomes the same
// narrow sans, which keeps the widest banner lines inside their rectangles. Called once
// before any dialog is built.
void InstallFontSubstitutions();

// Dialog base units of a font: the average width of the 52 Latin letters, and the height
// (ascent + descent, rounded up).
// One horizontal dialog unit is baseX / 4 pixels, one vertical unit baseY / 8 pixels.
struct DialogUnits {
  int baseX = 6;
  int baseY = 13;

  int X(int dlu) const;
  int Y(int dlu) const;
  // Each edge is mapped on its own, as the platform maps a dialog rectangle.
  QRect Map(const res::DluRect& r) const;
};
DialogUnits UnitsOf(const QFont& font);
// The units of a template's dialogs: those of Liberation Sans (the metric twin of the face
// the layouts were drawn with) at the template's point size, 6 x 13 pixels at 8 points
// and 96 dpi, whatever face the text is drawn in.
DialogUnits UnitsOf(const res::DialogTemplate& t);

QFont DialogFont(const res::DialogTemplate& t);

// Icon 128.
QIcon AppIcon();

// What an owner-drawn button hands to its window when it needs painting.
class OwnerDrawButton;
struct DrawItem {
  int ctlId = 0;
  bool selected = false;  // the button is held down
  OwnerDrawButton* button = nullptr;
  QPainter* dc = nullptr;
  QRect rect;  // the button's own rectangle in dc
};

class ButtonDrawer {
 public:
  virtual ~ButtonDrawer() = default;
  virtual void DrawButton(int id, const DrawItem& item) = 0;
};

// A push button whose face the window paints.
class OwnerDrawButton : public QPushButton {
  Q_OBJECT
 public:
  OwnerDrawButton(int id, const QString& text, ButtonDrawer* drawer, QWidget* parent);
  int Id() const { return m_id; }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  int m_id;
  ButtonDrawer* m_drawer;
};

// A drop-down list with an edit field. Typed text leaves no row selected, even when it is
// some row's text and the operator presses Enter or leaves the field (Qt would select
// that row); only picking a row (the list, the arrow keys, the wheel) or SetCurSel
// selects one. Selecting a row outside the list clears the selection and the field, as
// the platform's list does; CurSel() is then -1.
class DropDownCombo : public QComboBox {
  Q_OBJECT
 public:
  explicit DropDownCombo(QWidget* parent);
  int CurSel() const { return currentIndex(); }
  void SetCurSel(int row);

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  // The field holds what the operator typed rather than a row's text.
  bool m_typed = false;
  QString m_typedText;
};

// The widgets of one built dialog, by control id.
struct BuiltDialog {
  DialogUnits units;
  std::map<int, QWidget*> controls;

  QWidget* Control(int id) const;
  template <typename T>
  T* Get(int id) const {
    return qobject_cast<T*>(Control(id));
  }
};

// Builds every control of t as a child of dlg, sets dlg's font, caption and fixed client
// size. Owner-drawn buttons are painted by drawer. Each control's object name is its id
// ("1017"). Screen readers name a control by its current text; an edit, a list or a frame
// without text of its own gets its label's text as accessible name.
BuiltDialog BuildDialog(QDialog* dlg, const res::DialogTemplate& t, ButtonDrawer* drawer);

}  // namespace deze::ui
