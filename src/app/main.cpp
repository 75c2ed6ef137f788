#include <QApplication>
#include <clocale>

#include "app/zudu_demo_app.h"

int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  // Numbers on screen and in DEZE.ini always use a decimal point.
  std::setlocale(LC_NUMERIC, "C");
  QApplication::setApplicationName(QString::fromLatin1(deze::kAppTitle));
  deze::CZudu_DemoApp app;
  return app.InitInstance() ? qapp.exec() : 0;
}
