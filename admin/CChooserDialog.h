// The chooser dialog: a label, an editable combo box of recent configuration file names, Browse, OK
// and Cancel.
#pragma once
#include <QDialog>
#include <QString>
#include <string>
#include <vector>

class QComboBox;

class CChooserDialog : public QDialog {
  Q_OBJECT

 public:
  // The combo box lists `recentFileNames` sorted and starts with `fileName` in its edit field.
  CChooserDialog(std::vector<std::string> recentFileNames, std::string fileName, QWidget* parent = nullptr);

  // What the edit field held when the operator chose OK.
  const std::string& FileName() const { return fileName_; }

  static QString Caption() { return QStringLiteral("Dalmoret TessalyAdmin"); }

 public slots:
  void accept() override;

 private slots:
  void OnBrowse();

 private:
  void InitComboBox();

  std::vector<std::string> recentFileNames_;
  std::string fileName_;
  QComboBox* comboBox_ = nullptr;
};
