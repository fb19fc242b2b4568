// TessalyAdmin: lets the operator choose the configuration file that TessalyRun loads.
#include <QApplication>

#include "admin/ApplicationIcon.h"
#include "admin/CChooserApp.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setOrganizationName(QStringLiteral("Dalmoret"));
  QApplication::setApplicationName(QStringLiteral("TessalyAdmin"));
  QApplication::setApplicationVersion(QStringLiteral("3.50.00.00"));
  QApplication::setWindowIcon(ApplicationIcon());
  CChooserApp chooser;
  return chooser.Run();
}
