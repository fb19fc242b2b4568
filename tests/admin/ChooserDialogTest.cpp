// The chooser dialog on its own: its controls, the sorted list, picking, typing and Browse.
#include <gtest/gtest.h>

#include <QFileDialog>
#include <QLabel>
#include <QTemporaryDir>

#include "admin/CChooserDialog.h"
#include "tests/admin/OperatorScript.h"

namespace {

TEST(ChooserDialogTest, HasTheControlsInTheirOrder) {
  CChooserDialog dialog({}, "");
  EXPECT_EQ(dialog.windowTitle(), "Dalmoret TessalyAdmin");
  const QList<QSize> iconSizes = dialog.windowIcon().availableSizes();
  EXPECT_TRUE(iconSizes.contains(QSize(16, 16)) && iconSizes.contains(QSize(32, 32)));

  QComboBox* box = FileNameBox(&dialog);
  ASSERT_NE(box, nullptr);
  auto* label = dialog.findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), "&Configuration file name:");
  EXPECT_EQ(label->buddy(), box);  // Alt+C reaches the field
  EXPECT_TRUE(box->isEditable());
  EXPECT_EQ(box->completer(), nullptr);

  auto* browse = dialog.findChild<QPushButton*>("browseButton");
  auto* ok = dialog.findChild<QPushButton*>("okButton");
  auto* cancel = dialog.findChild<QPushButton*>("cancelButton");
  ASSERT_TRUE(browse && ok && cancel);
  EXPECT_EQ(browse->text(), "&Browse...");
  EXPECT_EQ(ok->text(), "OK");
  EXPECT_EQ(cancel->text(), "Cancel");
  EXPECT_TRUE(ok->isDefault());

  // Focus starts in the field and Tab walks Browse, OK, Cancel.
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  QWidget* focus = QApplication::focusWidget();
  EXPECT_TRUE(focus == box || focus == box->lineEdit());
  for (QWidget* expected :
       {static_cast<QWidget*>(browse), static_cast<QWidget*>(ok), static_cast<QWidget*>(cancel)}) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), expected) << expected->objectName().toStdString();
  }
}

TEST(ChooserDialogTest, ListsTheNamesSortedAndLeavesTheFieldAsGiven) {
  // The field's text begins a listed name; it must not be completed to that name.
  CChooserDialog dialog({"/srv/b.txt", "/srv/a.txt", "/srv/C.txt", "/srv/A.txt"}, "/srv/a");
  EXPECT_EQ(ListedNames(&dialog), QStringList({"/srv/A.txt", "/srv/a.txt", "/srv/b.txt", "/srv/C.txt"}));
  EXPECT_EQ(EditText(&dialog), "/srv/a");

  OperatorScript script({[](QWidget* window) {
    // The arrow keys pick from the list; typing neither completes nor adds to it.
    QTest::keyClick(FileNameBox(window), Qt::Key_Down);
    QTest::keyClick(FileNameBox(window), Qt::Key_Down);
    EXPECT_EQ(EditText(window), "/srv/a.txt");
    Type(window, "/srv/b");
    EXPECT_EQ(EditText(window), "/srv/b");
    QTest::keyClick(FileNameBox(window)->lineEdit(), Qt::Key_Return);  // the default button
  }});
  ASSERT_EQ(dialog.exec(), QDialog::Accepted);
  EXPECT_EQ(dialog.FileName(), "/srv/b");
  EXPECT_EQ(ListedNames(&dialog).size(), 4);
}

TEST(ChooserDialogTest, BrowseFillsTheFieldAndCancelTakesNothing) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  // A file that does not exist yet may be named: the name is stored, not opened.
  const QString chosen = folder.filePath("plant.txt");

  CChooserDialog dialog({"/srv/old.txt"}, "/srv/old.txt");
  OperatorScript script({
      [](QWidget* window) { Click(window, "browseButton"); },
      [&](QWidget* window) {
        auto* files = qobject_cast<QFileDialog*>(window);
        ASSERT_NE(files, nullptr);
        EXPECT_EQ(files->nameFilters(), QStringList({"Text Files (*.txt)", "All Files (*)"}));
        EXPECT_EQ(files->selectedNameFilter(), "Text Files (*.txt)");
        files->setDirectory(folder.path());
        files->selectFile(chosen);
        QMetaObject::invokeMethod(files, "accept");  // as the dialog's Open button does
      },
      [&](QWidget* window) {
        EXPECT_EQ(EditText(window), chosen);
        EXPECT_EQ(ListedNames(window), QStringList({"/srv/old.txt"}));  // the list waits for OK
        Click(window, "browseButton");
      },
      [](QWidget* window) { qobject_cast<QDialog*>(window)->reject(); },
      [&](QWidget* window) {
        EXPECT_EQ(EditText(window), chosen);  // a cancelled Browse changes nothing
        Click(window, "cancelButton");
      },
  });
  EXPECT_EQ(dialog.exec(), QDialog::Rejected);
  EXPECT_EQ(dialog.FileName(), "/srv/old.txt");
}

}  // namespace
