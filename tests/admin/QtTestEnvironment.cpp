// One QApplication for the whole test program, on the offscreen platform unless told otherwise, so the
// tests need no display.
#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

namespace {

QtMessageHandler gQtMessages = nullptr;

// The offscreen platform warns each time a dialog sets its size limits; that says nothing about us.
void FilterQtMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message == QLatin1String("This plugin does not support propagateSizeHints()")) return;
  if (gQtMessages != nullptr) gQtMessages(type, context, message);
}

class QtTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt's own file dialog on every platform, so the tests can drive it.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    gQtMessages = qInstallMessageHandler(FilterQtMessages);
    application_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { application_.reset(); }

 private:
  int argc_ = 1;
  char name_[16] = "admin_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> application_;
};

[[maybe_unused]] const auto* const gQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtTestEnvironment);

}  // namespace
