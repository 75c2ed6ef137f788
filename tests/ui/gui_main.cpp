// Entry point of the window tests: a QApplication on the offscreen platform around
// GoogleTest.
#include <gtest/gtest.h>

#include <QApplication>
#include <clocale>
#include <cstdlib>

#include "app/zudu_demo_app.h"

int main(int argc, char** argv) {
  // The window tests need no display unless QT_QPA_PLATFORM names one (the X tests).
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  QApplication::setApplicationName(QString::fromLatin1(deze::kAppTitle));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
