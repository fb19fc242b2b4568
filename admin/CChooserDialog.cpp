// The chooser dialog's controls, their layout and their handling.
#include "admin/CChooserDialog.h"

#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>
#include <algorithm>

#include "admin/ApplicationIcon.h"

namespace {

// Wide enough for a usual path; the field scrolls for longer ones.
constexpr int kVisibleCharacters = 40;

// The list shows names sorted without regard to case, as a sorted list box of the panel did; names
// that differ only in case keep a fixed order.
bool ShownBefore(const QString& left, const QString& right) {
  const int order = left.compare(right, Qt::CaseInsensitive);
  return order != 0 ? order < 0 : left < right;
}

}  // namespace

CChooserDialog::CChooserDialog(std::vector<std::string> recentFileNames, std::string fileName,
                               QWidget* parent)
    : QDialog(parent), recentFileNames_(std::move(recentFileNames)), fileName_(std::move(fileName)) {
  setWindowTitle(Caption());
  setWindowIcon(ApplicationIcon());

  auto* label = new QLabel(QStringLiteral("&Configuration file name:"));
  comboBox_ = new QComboBox;
  comboBox_->setObjectName(QStringLiteral("fileNameBox"));
  comboBox_->setEditable(true);
  // The list is the history alone: typing neither adds to it nor completes from it.
  comboBox_->setInsertPolicy(QComboBox::NoInsert);
  comboBox_->setCompleter(nullptr);
  comboBox_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  comboBox_->setMinimumContentsLength(kVisibleCharacters);
  label->setBuddy(comboBox_);

  auto* browseButton = new QPushButton(QStringLiteral("&Browse..."));
  browseButton->setObjectName(QStringLiteral("browseButton"));
  auto* okButton = new QPushButton(QStringLiteral("OK"));
  okButton->setObjectName(QStringLiteral("okButton"));
  okButton->setDefault(true);
  auto* cancelButton = new QPushButton(QStringLiteral("Cancel"));
  cancelButton->setObjectName(QStringLiteral("cancelButton"));

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(browseButton);
  buttons->addStretch();
  buttons->addWidget(okButton);
  buttons->addWidget(cancelButton);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label);
  layout->addWidget(comboBox_);
  layout->addLayout(buttons);
  // Wider for long paths, but never taller than the controls need.
  layout->setSizeConstraint(QLayout::SetMinimumSize);
  setMaximumHeight(sizeHint().height());

  setTabOrder(comboBox_, browseButton);
  setTabOrder(browseButton, okButton);
  setTabOrder(okButton, cancelButton);
  comboBox_->setFocus();

  connect(browseButton, &QPushButton::clicked, this, &CChooserDialog::OnBrowse);
  connect(okButton, &QPushButton::clicked, this, &CChooserDialog::accept);
  connect(cancelButton, &QPushButton::clicked, this, &CChooserDialog::reject);

  InitComboBox();
}

void CChooserDialog::InitComboBox() {
  QStringList names;
  for (const auto& name : recentFileNames_) names.append(QString::fromStdString(name));
  std::sort(names.begin(), names.end(), ShownBefore);
  comboBox_->addItems(names);
  // The edit field shows the current name as it is, even when the list holds another that starts
  // with it.
  comboBox_->setCurrentIndex(-1);
  comboBox_->setEditText(QString::fromStdString(fileName_));
}

void CChooserDialog::accept() {
  fileName_ = comboBox_->currentText().toStdString();
  QDialog::accept();
}

void CChooserDialog::OnBrowse() {
  QFileDialog fileDialog(this);
  // The name is stored, not opened, so a file that does not exist yet may be named too.
  fileDialog.setAcceptMode(QFileDialog::AcceptOpen);
  fileDialog.setFileMode(QFileDialog::AnyFile);
  // "*" rather than "*.*": here a file name need not hold a dot.
  fileDialog.setNameFilters({QStringLiteral("Text Files (*.txt)"), QStringLiteral("All Files (*)")});
  if (fileDialog.exec() != QDialog::Accepted) return;
  const QStringList files = fileDialog.selectedFiles();
  if (!files.isEmpty()) comboBox_->setEditText(files.first());
}
