// Every text fits where it is drawn: captions and labels in their controls, the banners'
// widest lines in their black rectangles. Widths are measured with the fonts the widgets
// use; ctest runs these at scale 1 and again with QT_SCALE_FACTOR=2.
#include <QCheckBox>
#include <QFontMetricsF>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>

#include "gui_support.h"
#include "ops/sweep.h"
#include "ui/about_dialog.h"
#include "window_logic/banner_text.h"

namespace deze::test {
namespace {

using namespace deze::res;

struct Fit {
  QString what;
  double need;  // pixels the text takes, with what the control draws around it
  double have;  // pixels the control gives it
};

double TextWidth(const QFont& font, const QString& text) {
  const QFontMetricsF fm(font);
  // The advance, or the ink where a glyph reaches beyond it.
  return std::max(fm.horizontalAdvance(text), fm.boundingRect(text).right());
}

// Width and height needs of every caption and label of a dialog.
std::vector<Fit> CaptionFits(QWidget* dlg) {
  std::vector<Fit> fits;
  auto add = [&](QWidget* w, const QString& text, double needW, double needH) {
    fits.push_back({text + " (width)", needW, double(w->width())});
    fits.push_back({text + " (height)", needH, double(w->height())});
  };
  for (QWidget* w : dlg->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(dlg)) continue;
    const QFontMetricsF fm(w->font());
    if (qobject_cast<ui::OwnerDrawButton*>(w)) {
      const QString t = static_cast<QPushButton*>(w)->text();
      add(w, t, TextWidth(w->font(), t) + 4, fm.height() + 4);  // inside the 2-pixel edges
    } else if (auto* b = qobject_cast<QPushButton*>(w)) {
      const int margin = w->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, w);
      add(w, b->text(), TextWidth(w->font(), b->text()) + margin, fm.height() + 4);
    } else if (qobject_cast<QRadioButton*>(w) || qobject_cast<QCheckBox*>(w)) {
      add(w, static_cast<QAbstractButton*>(w)->text(), w->sizeHint().width(), fm.height());
    } else if (auto* l = qobject_cast<QLabel*>(w); l && !l->text().isEmpty()) {
      add(w, l->text(), TextWidth(w->font(), l->text()), fm.height());
    } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
      fits.push_back({g->title(), double(g->minimumSizeHint().width()), double(g->width())});
    }
  }
  return fits;
}

void ExpectAllFit(const std::vector<Fit>& fits) {
  ASSERT_FALSE(fits.empty());
  for (const Fit& f : fits)
    EXPECT_LE(f.need, f.have) << f.what.toStdString() << ": needs " << f.need << " px, has "
                              << f.have;
}

// Run once more by ctest with QT_SCALE_FACTOR=2 (test gui_legibility_scale2).
class LegibilityTest : public WindowTest {};

// Every caption and label of the three dialogs fits its control in width and in height.
TEST_F(LegibilityTest, CaptionsFitTheirControls) {
  OpenWindow();
  {
    SCOPED_TRACE("main window");
    ExpectAllFit(CaptionFits(window.get()));
  }
  // The captions that change at run time fit too.
  window->SetCaption(IDC_LASER_ON, "DEZE ON");
  window->SetCaption(IDC_START_SWEEP, "Sweep ON");
  window->SetCaption(IDC_SWEEP_STATUS, QString::fromLatin1(kSweepRunningText));
  {
    SCOPED_TRACE("run-time captions");
    ExpectAllFit(CaptionFits(window.get()));
  }
  {
    SCOPED_TRACE("Set COM Port");
    ExpectAllFit(CaptionFits(app->m_comPortDlg.get()));
  }
  {
    SCOPED_TRACE("About");
    ui::CAboutDlg about(window.get());
    ExpectAllFit(CaptionFits(&about));
  }
}

// The banners' widest lines stay inside their black rectangles: the range with four-digit
// ends, and the reading with a four-digit wavelength and a power of -99.999 dBm. Lines are
// drawn at (2, 5) and (2, 30) from the rectangle's corner, one character cell tall.
TEST_F(LegibilityTest, BannerTextsFitTheirRectangles) {
  OpenWindow();
  const QFont& font = window->m_bannerFont;
  const double cell = QFontMetricsF(font).height();
  const QRect range = window->m_rangeBannerRect;
  const QRect reading = window->m_readingBannerRect;
  const std::vector<Fit> fits = {
      {"range", 2 + TextWidth(font, QString::fromStdString(ui::RangeBannerText(1260.0, 1360.0))),
       double(range.width())},
      {"range placeholder", 2 + TextWidth(font, QString::fromStdString(ui::RangeBannerText(0, 0))),
       double(range.width())},
      {"range (height)", 5 + cell, double(range.height())},
      {"wavelength",
       2 + TextWidth(font, QString::fromStdString(ui::ReadingBannerWavelength(8888.888))),
       double(reading.width())},
      {"power", 2 + TextWidth(font, QString::fromStdString(ui::ReadingBannerPower(-99.999f))),
       double(reading.width())},
      {"power placeholder",
       2 + TextWidth(font, QString::fromStdString(ui::ReadingBannerPower(-100.0f))),
       double(reading.width())},
      {"line 1 above line 2", 5 + cell, 30.0},
      {"reading (height)", 30 + cell, double(reading.height())},
  };
  ExpectAllFit(fits);
}

}  // namespace
}  // namespace deze::test
