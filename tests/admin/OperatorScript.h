// Plays the operator in the TessalyAdmin tests: each modal window that comes up gets the next step of a
// script, and helpers reach the chooser dialog's controls by their object names.
#pragma once
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <vector>

class OperatorScript {
 public:
  // A step must not wait on a window itself: what opens another modal window is done queued (Click).
  using Step = std::function<void(QWidget* window)>;

  explicit OperatorScript(std::vector<Step> steps) : steps_(std::move(steps)) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start();
  }
  ~OperatorScript() { EXPECT_EQ(next_, steps_.size()) << "windows the script waited for never came up"; }

 private:
  void Poll() {
    QWidget* window = QApplication::activeModalWidget();
    if (window == nullptr || !window->isVisible()) return;
    if (window == last_) {
      // A step that failed before closing its window would leave the test waiting for ever.
      if (handled_.elapsed() > kStuckMs) Close(window, "is still open long after its step");
      return;
    }
    last_ = window;
    handled_.start();
    if (next_ < steps_.size()) {
      steps_[next_++](window);
      return;
    }
    Close(window, "came up after the last step");
  }

  static void Close(QWidget* window, const char* why) {
    ADD_FAILURE() << "window \"" << window->windowTitle().toStdString() << "\" " << why;
    if (auto* dialog = qobject_cast<QDialog*>(window)) {
      dialog->reject();
    } else {
      window->close();
    }
  }

  static constexpr qint64 kStuckMs = 60000;

  std::vector<Step> steps_;
  std::size_t next_ = 0;
  QPointer<QWidget> last_;  // a new window, even at a freed one's address, counts as new
  QElapsedTimer handled_;   // since the step for last_ ran
  QTimer timer_;
};

inline QComboBox* FileNameBox(QWidget* dialog) { return dialog->findChild<QComboBox*>("fileNameBox"); }

inline QString EditText(QWidget* dialog) { return FileNameBox(dialog)->lineEdit()->text(); }

inline QStringList ListedNames(QWidget* dialog) {
  QStringList names;
  QComboBox* box = FileNameBox(dialog);
  for (int index = 0; index < box->count(); ++index) names.append(box->itemText(index));
  return names;
}

// Replaces the edit field's text by typing.
inline void Type(QWidget* dialog, const QString& text) {
  QLineEdit* edit = FileNameBox(dialog)->lineEdit();
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Delete);
  QTest::keyClicks(edit, text);
}

// Clicks a push button once the current step has returned, since the click may open a modal window.
inline void Click(QAbstractButton* button) {
  QTimer::singleShot(0, button, [button] { QTest::mouseClick(button, Qt::LeftButton); });
}
inline void Click(QWidget* dialog, const char* buttonName) {
  QPushButton* button = dialog->findChild<QPushButton*>(buttonName);
  ASSERT_NE(button, nullptr) << buttonName;
  Click(button);
}
