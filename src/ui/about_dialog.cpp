/*
 * Builds the About window from its template, without a button drawer, and closes it as accepted
 * when OK is clicked.
 */
#include "ui/about_dialog.h"

#include <QPushButton>

namespace deze::ui {

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  m_built = BuildDialog(this, res::AboutBoxTemplate(), nullptr);
  setWindowIcon(AppIcon());
  connect(m_built.Get<QPushButton>(res::IDOK), &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace deze::ui
