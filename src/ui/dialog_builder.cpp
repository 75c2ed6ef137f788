/*
 * Turns a dialog template into Qt widgets on a window of fixed size, scaling dialog units to
 * pixels. BuildDialog sets the font, derives the units, has MakeControl create the controls in
 * template order and records those with an id of their own for lookup through Control. Owner-drawn
 * buttons hand their painting to a ButtonDrawer, which they do not own and which must outlive
 * them. DropDownCombo accepts text that is no row; its m_typed flag, shared by signal handlers and
 * event overrides, tells a row the user picked from one Qt matched by itself.
 */
#include "ui/dialog_builder.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QRadioButton>
#include <QWheelEvent>
#include <cmath>

namespace deze::ui {

namespace {

using res::ControlKind;

// The platform's MulDiv: a * b / c rounded to nearest.
int MulDiv(int a, int b, int c) {
  // The product is taken in 64 bits so that it cannot overflow. Half of c is added away from zero:
  // 7 * 6 / 4 is 10.5 and gives 11, and -10.5 gives -11. c must be positive.
  const long long p = static_cast<long long>(a) * b;
  return static_cast<int>(p >= 0 ? (p + c / 2) / c : (p - c / 2) / c);
}

QString Text(const std::string& s) { return QString::fromStdString(s); }

constexpr int kIconSize = 32;  // the platform's standard icon size

void MakeTransparentStatic(QWidget* w) {
  // Statics let clicks through to the window, so its context menu works over them.
  w->setAttribute(Qt::WA_TransparentForMouseEvents);
  w->setFocusPolicy(Qt::NoFocus);
}

QWidget* MakeControl(QDialog* dlg, const res::ControlTemplate& c, const DialogUnits& u,
                     ButtonDrawer* drawer) {
  const QString text = Text(c.text);
  const QRect box = u.Map(c.box);
  QWidget* w = nullptr;
  switch (c.kind) {
    case ControlKind::PushButton:
    case ControlKind::DefPushButton: {
      auto* b = new QPushButton(text, dlg);
      // An auto-default button would become the default whenever it has the focus; with this off,
      // Enter stays with the template's default button.
      b->setAutoDefault(false);
      b->setDefault(c.kind == ControlKind::DefPushButton);
      w = b;
      break;
    }
    case ControlKind::OwnerDrawButton: {
      w = new OwnerDrawButton(c.id, text, drawer, dlg);
      break;
    }
    case ControlKind::Edit: {
      auto* e = new QLineEdit(dlg);
      e->setReadOnly(c.style & res::kReadOnly);
      e->setFrame(c.style & res::kBorder);
      w = e;
      break;
    }
    case ControlKind::ListBox: {
      auto* l = new QListWidget(dlg);
      l->setSelectionMode(QAbstractItemView::SingleSelection);
      l->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      l->setVerticalScrollBarPolicy((c.style & res::kVScroll) ? Qt::ScrollBarAsNeeded
                                                              : Qt::ScrollBarAlwaysOff);
      l->setTextElideMode(Qt::ElideNone);
      l->setUniformItemSizes(true);
      // Sorting is on before the rows go in, so row numbers in a sorted list follow the sort
      // order, not the template's.
      l->setSortingEnabled(c.style & res::kSorted);
      for (const std::string& r : c.rows) l->addItem(Text(r));
      w = l;
      break;
    }
    case ControlKind::AutoRadio: {
      auto* r = new QRadioButton(text, dlg);
      // Reversing the layout direction puts the text to the left of the mark.
      if (c.style & res::kLeftText) r->setLayoutDirection(Qt::RightToLeft);
      w = r;
      break;
    }
    case ControlKind::AutoCheckBox: {
      auto* b = new QCheckBox(text, dlg);
      if (c.style & res::kLeftText) b->setLayoutDirection(Qt::RightToLeft);
      w = b;
      break;
    }
    case ControlKind::DropDownCombo: {
      auto* cb = new DropDownCombo(dlg);
      for (const std::string& r : c.rows) cb->addItem(Text(r));
      // Qt selects the first row added to an empty combo box; this takes that back.
      cb->SetCurSel(-1);
      // The template's height is the dropped-down extent; the closed box takes the font's.
      const int closed = cb->sizeHint().height();
      const int rowHeight = QFontMetrics(dlg->font()).height() + 2;
      // With a box 100 pixels high, a closed height of 24 and rows of 18, 76 / 18 shows 4 rows. A
      // box too low for one still shows one.
      cb->setMaxVisibleItems(std::max(1, (box.height() - closed) / rowHeight));
      cb->setGeometry(box.x(), box.y(), box.width(), closed);
      w = cb;
      break;
    }
    case ControlKind::ProgressBar: {
      auto* p = new QProgressBar(dlg);
      p->setTextVisible(false);
      p->setRange(0, 100);
      p->setValue(0);
      w = p;
      break;
    }
    case ControlKind::BlackFrame: {
      auto* f = new QFrame(dlg);
      f->setFrameStyle(QFrame::Box | QFrame::Plain);
      f->setLineWidth(1);
      QPalette pal = f->palette();
      // A plain frame is drawn in the palette's WindowText colour.
      pal.setColor(QPalette::WindowText, Qt::black);
      f->setPalette(pal);
      MakeTransparentStatic(f);
      w = f;
      break;
    }
    case ControlKind::Label: {
      auto* l = new QLabel(text, dlg);
      // Without this, a text that looks like markup would be rendered as rich text.
      l->setTextFormat(Qt::PlainText);
      l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      l->setWordWrap(true);
      MakeTransparentStatic(l);
      w = l;
      break;
    }
    case ControlKind::GroupBox: {
      auto* g = new QGroupBox(text, dlg);
      MakeTransparentStatic(g);
      w = g;
      break;
    }
    case ControlKind::Icon: {
      auto* l = new QLabel(dlg);
      l->setPixmap(AppIcon().pixmap(kIconSize, kIconSize));
      MakeTransparentStatic(l);
      // Only the corner comes from the template; the size is the icon's own.
      l->setGeometry(box.x(), box.y(), kIconSize, kIconSize);
      w = l;
      break;
    }
  }
  // The combo box and the icon have already set a geometry that differs from the template's box.
  if (c.kind != ControlKind::DropDownCombo && c.kind != ControlKind::Icon) w->setGeometry(box);
  if (c.id != res::IDC_STATIC) w->setObjectName(QString::number(c.id));
  // A control that shows a text is named by it, as it changes; only the others get a name.
  if (!c.accessibleName.empty()) w->setAccessibleName(Text(c.accessibleName));
  if (c.style & res::kDisabled) w->setEnabled(false);
  return w;
}

}  // namespace

void InstallFontSubstitutions() {
  const QStringList narrowSans = {QStringLiteral("Liberation Sans Narrow"),
                                  QStringLiteral("Liberation Sans")};
  // Qt turns to these only when the named family is not installed, and tries them in list order.
  QFont::insertSubstitutions(QStringLiteral("MS Shell Dlg"), narrowSans);
  QFont::insertSubstitutions(QStringLiteral("Times Roman"), narrowSans);
}

// Four horizontal units make one baseX and eight vertical ones make one baseY.
int DialogUnits::X(int dlu) const { return MulDiv(dlu, baseX, 4); }
int DialogUnits::Y(int dlu) const { return MulDiv(dlu, baseY, 8); }

QRect DialogUnits::Map(const res::DluRect& r) const {
  const int left = X(r.x);
  const int top = Y(r.y);
  // The edges are scaled and the size is their difference, so controls that touch in the template
  // also touch in pixels. With baseX 6, x = 1 and w = 1 give edges 2 and 3, a width of 1; scaling
  // the width alone would give 2 and overlap the neighbour.
  return QRect(left, top, X(r.x + r.w) - left, Y(r.y + r.h) - top);
}

DialogUnits UnitsOf(const QFont& font) {
  const QFontMetrics fm(font);
  const int width52 =
      fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  DialogUnits u;
  // width52 / 26 is twice the average letter width, so adding 1 and halving rounds it: 338 gives
  // 13, then 7 for an average of 6.5. The minimum of 1 keeps controls from collapsing to nothing.
  u.baseX = std::max(1, (width52 / 26 + 1) / 2);
  u.baseY = std::max(1, int(std::ceil(QFontMetricsF(font).height())));
  return u;
}

DialogUnits UnitsOf(const res::DialogTemplate& t) {
  // The units are measured with this face, not with t.fontFace, so the layout does not follow
  // whatever font the template's face resolves to.
  QFont f(QStringLiteral("Liberation Sans"));
  f.setPointSize(t.fontPointSize);
  return UnitsOf(f);
}

QFont DialogFont(const res::DialogTemplate& t) {
  QFont f(Text(t.fontFace));
  f.setPointSize(t.fontPointSize);
  return f;
}

QIcon AppIcon() {
  // Built on the first call and shared afterwards. A QPixmap needs the application object, so that
  // call must come after its creation.
  static const QPixmap pixmap(res::kMainFrameIconXpm);
  return QIcon(pixmap);
}

OwnerDrawButton::OwnerDrawButton(int id, const QString& text, ButtonDrawer* drawer, QWidget* parent)
    : QPushButton(text, parent), m_id(id), m_drawer(drawer) {
  // Enter closes the window (the OK command); it never clicks a focused button.
  setAutoDefault(false);
  setDefault(false);
}

void OwnerDrawButton::paintEvent(QPaintEvent* e) {
  if (!m_drawer) {
    QPushButton::paintEvent(e);
    return;
  }
  QPainter p(this);
  // item points at this painter and this button, so a drawer may use it only during the call.
  DrawItem item;
  item.ctlId = m_id;
  item.selected = isDown();
  item.button = this;
  item.dc = &p;
  item.rect = rect();
  m_drawer->DrawButton(m_id, item);
}

DropDownCombo::DropDownCombo(QWidget* parent) : QComboBox(parent) {
  // This comes first because lineEdit() is null until the box is editable.
  setEditable(true);
  setInsertPolicy(QComboBox::NoInsert);
  setCompleter(nullptr);
  connect(lineEdit(), &QLineEdit::textEdited, this, [this](const QString& typed) {
    // Typing drops the selected row. setCurrentIndex(-1) also clears the field, so the text and
    // the cursor are put back after it. setText does not emit textEdited, so this handler does not
    // call itself.
    m_typed = true;
    m_typedText = typed;
    if (currentIndex() < 0) return;
    const int cursor = lineEdit()->cursorPosition();
    setCurrentIndex(-1);
    lineEdit()->setText(typed);
    lineEdit()->setCursorPosition(cursor);
  });
  // Qt selects the row matching the typed text when the field is confirmed (Enter) or
  // loses the focus; that selection is taken back at once, the typed text stays.
  connect(this, &QComboBox::currentIndexChanged, this, [this](int row) {
    // The change to -1 made below, or by the typing handler, comes back here and ends at this
    // test.
    if (row < 0 || !m_typed) return;
    const int cursor = lineEdit()->cursorPosition();
    setCurrentIndex(-1);
    lineEdit()->setText(m_typedText);
    lineEdit()->setCursorPosition(std::min(cursor, int(m_typedText.size())));
  });
  // A row picked in the opened list, by mouse or by key, is a selection. These filters
  // run before the list's own, which selects the row.
  view()->installEventFilter(this);
  view()->viewport()->installEventFilter(this);
}

bool DropDownCombo::eventFilter(QObject* watched, QEvent* e) {
  // Mouse events reach the list's viewport and keys reach the list itself, so both are watched.
  // The flag is cleared before the row changes, or the handler above would undo the pick.
  if (watched == view()->viewport() && e->type() == QEvent::MouseButtonRelease) m_typed = false;
  // The list takes Enter as a shortcut override, before any key press.
  if (watched == view() &&
      (e->type() == QEvent::KeyPress || e->type() == QEvent::ShortcutOverride)) {
    const int key = static_cast<QKeyEvent*>(e)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Select ||
        key == Qt::Key_Space)
      m_typed = false;
  }
  return QComboBox::eventFilter(watched, e);
}

void DropDownCombo::keyPressEvent(QKeyEvent* e) {
  // The arrow keys step through the rows: each is a selection.
  switch (e->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
      // Cleared before the base class moves the row, for the same reason; wheelEvent does
      // likewise.
      m_typed = false;
      break;
    default:
      break;
  }
  QComboBox::keyPressEvent(e);
}

void DropDownCombo::wheelEvent(QWheelEvent* e) {
  m_typed = false;
  QComboBox::wheelEvent(e);
}

void DropDownCombo::SetCurSel(int row) {
  // Without this, a row set by code after the user has typed would be taken back at once.
  m_typed = false;
  setCurrentIndex(row >= 0 && row < count() ? row : -1);
  // When the index is already -1, setCurrentIndex changes nothing and typed text would stay, so
  // the field is cleared explicitly.
  if (row < 0 || row >= count()) lineEdit()->clear();
}

// Null for an unknown id, and for statics, which BuildDialog does not record.
QWidget* BuiltDialog::Control(int id) const {
  const auto it = controls.find(id);
  return it == controls.end() ? nullptr : it->second;
}

BuiltDialog BuildDialog(QDialog* dlg, const res::DialogTemplate& t, ButtonDrawer* drawer) {
  BuiltDialog built;
  // The font must be set before the controls are made: MakeControl sizes the combo boxes from it.
  dlg->setFont(DialogFont(t));
  built.units = UnitsOf(t);
  dlg->setWindowTitle(Text(t.caption));
  dlg->setFixedSize(built.units.X(t.width), built.units.Y(t.height));

  std::vector<QWidget*> groupBoxes;
  for (const res::ControlTemplate& c : t.controls) {
    // The dialog is the parent and owns the widget; the map holds plain pointers, valid only while
    // the dialog lives.
    QWidget* w = MakeControl(dlg, c, built.units, drawer);
    // Statics share one id and would overwrite each other. If another id repeats, the later
    // control is the one found.
    if (c.id != res::IDC_STATIC) built.controls[c.id] = w;
    if (c.kind == ControlKind::GroupBox) groupBoxes.push_back(w);
  }
  // Group boxes frame the controls inside them: keep them underneath.
  for (QWidget* g : groupBoxes) g->lower();
  return built;
}

}  // namespace deze::ui
