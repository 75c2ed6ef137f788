// Painting: the banners' texts and colours and the owner-drawn buttons, rendered offscreen.
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <cmath>
#include <limits>

#include "gui_support.h"
#include "window_logic/banner_text.h"

namespace deze::test {
namespace {

using namespace deze::res;

// Checks the banners in two stages: first the strings from the formatting functions alone, then
// the pixels of a real window. The painting tests open the window, write its state fields directly
// and take a fresh grab, because a grab is a snapshot that does not follow later changes. Banners
// are compared pixel by pixel with a reference drawn in the window's own font. Buttons are judged
// by one sampled face pixel and by the darkest grey inside them.
TEST(BannerText, PlaceholdersAndNumbers) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(ui::ReadingBannerWavelength(0.0), "WL = _ _ _ (nm)");
  // Negative zero compares equal to zero, so it must give the placeholder too, not "-0.000".
  EXPECT_EQ(ui::ReadingBannerWavelength(-0.0), "WL = _ _ _ (nm)");
  EXPECT_EQ(ui::ReadingBannerWavelength(1550.123046875), "WL = 1550.123 (nm)");
  // The placeholder depends on the value before rounding: 0.0004 is not zero, so it prints as
  // 0.000.
  EXPECT_EQ(ui::ReadingBannerWavelength(0.0004), "WL = 0.000 (nm)");
  EXPECT_EQ(ui::ReadingBannerPower(-100.0f), "PW = _ _ _ (dBm)");
  EXPECT_EQ(ui::ReadingBannerPower(-60.0f), "PW = -60.000 (dBm)");
  // -60 is the lowest power still shown as a number; 0.001 below it the placeholder takes over.
  EXPECT_EQ(ui::ReadingBannerPower(-60.001f), "PW = _ _ _ (dBm)");
  EXPECT_EQ(ui::ReadingBannerPower(-12.345f), "PW = -12.345 (dBm)");
  // How NaN is spelled varies between platforms, so only the prefix is fixed; rfind from position
  // 0 returns 0 just when the text starts with it.
  EXPECT_EQ(ui::ReadingBannerPower(nan).rfind("PW = ", 0), 0u);
  EXPECT_NE(ui::ReadingBannerPower(nan), "PW = _ _ _ (dBm)");
  EXPECT_EQ(ui::RangeBannerText(0.0, 0.0), "DEZE WL From:  _ _ _ (nm) to: _ _ _ (nm)");
  // A zero start blanks both ends, even with a valid stop of 1360; a zero stop after a valid start
  // is printed as 0.000.
  EXPECT_EQ(ui::RangeBannerText(0.0, 1360.0), "DEZE WL From:  _ _ _ (nm) to: _ _ _ (nm)");
  EXPECT_EQ(ui::RangeBannerText(1260.0, 1360.0), "DEZE WL From: 1260.000 (nm) to: 1360.000 (nm)");
  EXPECT_EQ(ui::RangeBannerText(1260.0, 0.0), "DEZE WL From: 1260.000 (nm) to: 0.000 (nm)");
}

class PaintTest : public WindowTest {
 protected:
  QImage Grab() { return window->grab().toImage().convertToFormat(QImage::Format_RGB32); }

  // What a banner must look like inside its frame: black, with green lines at their places.
  QImage Expected(const QRect& r, const std::vector<std::pair<int, std::string>>& lines) {
    // Coordinates here start at the rectangle's own corner, so Differences adds r's offset to the
    // grabbed image only.
    QImage img(r.size(), QImage::Format_RGB32);
    img.fill(Qt::black);
    QPainter p(&img);
    p.setFont(window->m_bannerFont);
    p.setPen(QColor(0, 255, 0));
    // drawText takes the baseline, while the callers give the top of each line: with an ascent of
    // 12, y = 5 puts the baseline at 17.
    const qreal ascent = QFontMetricsF(window->m_bannerFont).ascent();
    for (const auto& [y, text] : lines)
      p.drawText(QPointF(2, y + ascent), QString::fromStdString(text));
    return img;
  }

  // Pixels inside the frame's 1-pixel border that differ.
  int Differences(const QImage& shot, const QRect& r, const QImage& expected) {
    int diff = 0;
    for (int y = 1; y < r.height() - 1; ++y)
      for (int x = 1; x < r.width() - 1; ++x)
        diff += shot.pixel(r.x() + x, r.y() + y) != expected.pixel(x, y);
    return diff;
  }

  int GreenPixels(const QImage& shot, const QRect& r) {
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) n += shot.pixel(x, y) == qRgb(0, 255, 0);
    return n;
  }

  // geometry() is relative to the parent, so it matches the grab's coordinates only for widgets
  // placed directly in the window.
  QRect Inner(int id) const { return W(id)->geometry().adjusted(3, 3, -3, -3); }

  // Darkest grey level inside a button, borders excluded: the text's colour.
  int DarkestInside(const QImage& shot, int id) {
    // qGray weighs green by 16/32, so a pure green face counts as 127 and a grey one (220) as 220;
    // a caption of (1,1,1) gives 1 and stands out on both.
    int darkest = 255;
    const QRect r = Inner(id);
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x)
        darkest = std::min(darkest, qGray(shot.pixel(x, y)));
    return darkest;
  }

  // Samples a single point just past the border, which works as long as the caption leaves that
  // corner free.
  QRgb Face(const QImage& shot, int id) {
    const QRect g = W(id)->geometry();
    return shot.pixel(g.x() + 3, g.y() + 3);
  }
};

TEST_F(PaintTest, ReadingBannerShowsPlaceholdersThenReadings) {
  OpenWindow();
  const QRect r = window->m_readingBannerRect;
  QImage shot = Grab();
  EXPECT_EQ(shot.pixel(r.x() + 1, r.bottom() - 1), qRgb(0, 0, 0));
  // If the font drew nothing, the grab and the reference would both be plain black and match; this
  // count shows that text is really there.
  EXPECT_GT(GreenPixels(shot, r), 50);
  EXPECT_EQ(Differences(shot, r, Expected(r, {{5, "WL = _ _ _ (nm)"}, {30, "PW = _ _ _ (dBm)"}})),
            0);

  window->m_currentWlNm = 1550.123046875;
  window->m_powerDbm = -12.345f;
  window->repaint();
  shot = Grab();
  EXPECT_EQ(
      Differences(shot, r, Expected(r, {{5, "WL = 1550.123 (nm)"}, {30, "PW = -12.345 (dBm)"}})),
      0);
  EXPECT_EQ(W(IDC_READING_BANNER)->accessibleDescription(),
            "WL = 1550.123 (nm)\nPW = -12.345 (dBm)");
  // The comparison tells texts apart.
  EXPECT_GT(
      Differences(shot, r, Expected(r, {{5, "WL = 1550.124 (nm)"}, {30, "PW = -12.345 (dBm)"}})),
      0);
}

TEST_F(PaintTest, RangeBannerShowsTheRange) {
  OpenWindow();
  const QRect r = window->m_rangeBannerRect;
  QImage shot = Grab();
  EXPECT_EQ(Differences(shot, r, Expected(r, {{5, "DEZE WL From:  _ _ _ (nm) to: _ _ _ (nm)"}})),
            0);
  window->m_wlFromNm = 1260.0;
  window->m_wlToNm = 1360.0;
  window->repaint();
  shot = Grab();
  EXPECT_EQ(
      Differences(shot, r, Expected(r, {{5, "DEZE WL From: 1260.000 (nm) to: 1360.000 (nm)"}})), 0);
  EXPECT_EQ(W(IDC_RANGE_BANNER)->accessibleDescription(),
            "DEZE WL From: 1260.000 (nm) to: 1360.000 (nm)");
}

// Faces: green and sunken when pressed, latched by the laser and sweep state for 1018 and
// 1021 (pressing those does not turn them green); grey otherwise.
TEST_F(PaintTest, ButtonFaces) {
  OpenWindow();
  const QRgb grey = qRgb(220, 220, 220);
  const QRgb green = qRgb(0, 255, 0);
  QImage shot = Grab();
  for (int id : {IDC_CLOSE, IDC_SET_COM_PORT, IDC_LASER_ON, IDC_START_SWEEP})
    EXPECT_EQ(Face(shot, id), grey) << id;

  // setDown changes only the look and emits no pressed or clicked signal, so no button handler
  // runs.
  Button(IDC_SET_COM_PORT)->setDown(true);
  Button(IDC_LASER_ON)->setDown(true);
  shot = Grab();
  EXPECT_EQ(Face(shot, IDC_SET_COM_PORT), green);
  EXPECT_EQ(Face(shot, IDC_LASER_ON), grey) << "held down while the laser is off";
  // Released before the state is set, so that the green seen below can come only from the laser
  // and sweep fields.
  Button(IDC_SET_COM_PORT)->setDown(false);
  Button(IDC_LASER_ON)->setDown(false);

  window->m_laserOn = 1;
  window->m_sweeping = 1;
  shot = Grab();
  EXPECT_EQ(Face(shot, IDC_LASER_ON), green);
  EXPECT_EQ(Face(shot, IDC_START_SWEEP), green);
  EXPECT_EQ(Face(shot, IDC_STOP_SWEEP), grey);
}

// Caption colours by group: dark (1,1,1) when in use, grey (128) when not.
TEST_F(PaintTest, CaptionColours) {
  OpenWindow();
  QImage shot = Grab();
  EXPECT_LT(DarkestInside(shot, IDC_SET_COM_PORT), 20);
  EXPECT_LT(DarkestInside(shot, IDC_CLOSE), 20);
  // 120 leaves a little room below the grey caption's 128, and 20 a little above the dark
  // caption's 1.
  for (int id : {IDC_LASER_ON, IDC_READ_POWER, IDC_READ_WL, IDC_START_SWEEP})
    EXPECT_GE(DarkestInside(shot, id), 120) << id;

  window->m_portConfigured = 1;
  window->m_laserOn = 1;
  window->m_mode = 0;
  shot = Grab();
  for (int id : {IDC_LASER_ON, IDC_READ_POWER, IDC_READ_WL, IDC_WL_UP})
    EXPECT_LT(DarkestInside(shot, id), 20) << id;
  EXPECT_GE(DarkestInside(shot, IDC_START_SWEEP), 120);

  // Changing the mode alone swaps the groups: reading goes grey and the sweep buttons become
  // usable.
  window->m_mode = 1;
  shot = Grab();
  EXPECT_GE(DarkestInside(shot, IDC_READ_WL), 120);
  EXPECT_LT(DarkestInside(shot, IDC_START_SWEEP), 20);
  EXPECT_LT(DarkestInside(shot, IDC_STOP_SWEEP), 20);

  window->m_sweeping = 1;
  shot = Grab();
  EXPECT_GE(DarkestInside(shot, IDC_CLOSE), 120);
  EXPECT_FALSE(W(IDC_CLOSE)->isEnabled());
}

// A caption change shows at the next drawing.
TEST_F(PaintTest, ButtonsDrawTheirCurrentCaption) {
  OpenWindow();
  const QImage before = Grab().copy(Inner(IDC_LASER_ON));
  // Nothing asks for a repaint here, as grab() renders the window anew; the test shows that the
  // picture changed, not which text was drawn.
  window->SetCaption(IDC_LASER_ON, "DEZE ON");
  const QImage after = Grab().copy(Inner(IDC_LASER_ON));
  EXPECT_NE(before, after);
}

}  // namespace
}  // namespace deze::test
