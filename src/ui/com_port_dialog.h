// The COM port settings dialog (template 129): port and baud rate can be chosen; data
// width, parity, stop bits and flow control are shown only. It edits a plain LinkSettings
// and never touches the port.
#pragma once

#include <QDialog>
#include <QString>

#include "link/link_settings.h"
#include "ui/dialog_builder.h"

namespace deze::ui {

// The baud list's rows and the value each one stands for.
constexpr int32_t kBaudRates[] = {1200,  2400,   4800,   9600,   14400, 19200,
                                  38400, 115200, 230400, 460800, 921600};
constexpr int kBaudFallbackRow = 9;      // 460800: any rate not in the list
constexpr int kDataBitsFallbackRow = 3;  // 8

class CComPort : public QDialog {
  Q_OBJECT
 public:
  explicit CComPort(QWidget* parent = nullptr);

  // Runs the dialog modally from m_portSettings and m_caption; on OK m_portSettings holds
  // the choice. Returns QDialog::Accepted or Rejected.
  int DoModal();

  // Dialog initialisation: caption, the data width list disabled, the settings shown.
  void InitDialog();
  void SettingsToControls();
  void ControlsToSettings();

  LinkSettings m_portSettings;
  QString m_caption = QStringLiteral("COM Port");

  DropDownCombo* m_flowCombo = nullptr;
  DropDownCombo* m_stopBitsCombo = nullptr;
  DropDownCombo* m_parityCombo = nullptr;
  DropDownCombo* m_dataBitsCombo = nullptr;
  DropDownCombo* m_baudCombo = nullptr;
  DropDownCombo* m_portCombo = nullptr;

 public slots:
  void accept() override;  // OK

 private:
  BuiltDialog m_built;
};

}  // namespace deze::ui
