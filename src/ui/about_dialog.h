// The About box (template 100): the icon, the program's name and version, OK.
#pragma once

#include <QDialog>

#include "ui/dialog_builder.h"

namespace deze::ui {

class CAboutDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CAboutDlg(QWidget* parent = nullptr);

 private:
  BuiltDialog m_built;
};

}  // namespace deze::ui
