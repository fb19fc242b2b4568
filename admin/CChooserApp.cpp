// TessalyAdmin's registry operations and its one run from reading the names to storing the choice.
#include "admin/CChooserApp.h"

#include <QMessageBox>
#include <QString>

#include "admin/CChooserDialog.h"
#include "admin/RecentFileNames.h"

namespace {

// Characters of UTF-8 text, counted as the server counts them: every byte that does not continue a
// sequence starts one.
std::size_t CharacterCount(const std::string& text) {
  std::size_t count = 0;
  // The top two bits of a UTF-8 continuation byte are 10, so masking with 0xC0 gives 0x80 for
  // those bytes alone. "é.txt" is six bytes, C3 A9 and four ASCII ones; A9 is skipped and the
  // count is 5.
  for (unsigned char byte : text) count += (byte & 0xC0) != 0x80;
  return count;
}

// The result is put in the middle of the sentence that TellWriteFailed builds, so each text starts
// in lower case and has no full stop.
QString ReasonText(long registryError) {
  switch (registryError) {
    case ERROR_ACCESS_DENIED:
      return QStringLiteral("access to the registry database is denied");
    case ERROR_PATH_NOT_FOUND:
      return QStringLiteral("the folder of the registry database does not exist and cannot be created");
    case ERROR_BADDB:
      return QStringLiteral("the file is not a registry database, or it is damaged");
    case ERROR_CANTWRITE:
      return QStringLiteral(
          "the registry database cannot be written (another program may be holding it, or its disk is "
          "full or read-only)");
    case ERROR_OUTOFMEMORY:
    case ERROR_NOT_ENOUGH_MEMORY:
      return QStringLiteral("the computer is out of memory");
    default:
      // A code without a text of its own is still shown by its number.
      return QStringLiteral("registry error %1").arg(registryError);
  }
}

}  // namespace

// E_FAIL alone does not say what went wrong, so the registry code is kept in lastRegistryError_. A
// later success does not reset it; it is meaningful only directly after a failed operation.
HRESULT CChooserApp::Failed(long registryError) {
  lastRegistryError_ = registryError;
  return E_FAIL;
}

HRESULT CChooserApp::OpenApplicationKey(CRegKey& key) {
  CRegKey software;
  CRegKey company;
  if (const long result = software.Open(HKEY_LOCAL_MACHINE, "SOFTWARE", KEY_READ); result != ERROR_SUCCESS) {
    return Failed(result);
  }
  if (const long result = company.Open(software.Get(), kCompanyName, KEY_READ); result != ERROR_SUCCESS) {
    return Failed(result);
  }
  if (const long result = key.Open(company.Get(), kApplicationName, KEY_READ); result != ERROR_SUCCESS) {
    return Failed(result);
  }
  return S_OK;
}

// Each level is created under the one before, so the order is fixed and the parents are opened for
// writing too. WriteConfigurationValue calls this inside its transaction.
HRESULT CChooserApp::CreateApplicationKey(CRegKey& key) {
  constexpr REGSAM access = KEY_READ | KEY_WRITE;
  CRegKey software;
  CRegKey company;
  if (const long result = software.Create(HKEY_LOCAL_MACHINE, "SOFTWARE", access); result != ERROR_SUCCESS) {
    return Failed(result);
  }
  if (const long result = company.Create(software.Get(), kCompanyName, access); result != ERROR_SUCCESS) {
    return Failed(result);
  }
  if (const long result = key.Create(company.Get(), kApplicationName, access); result != ERROR_SUCCESS) {
    return Failed(result);
  }
  return S_OK;
}

HRESULT CChooserApp::ReadConfigurationValue(std::string_view name, std::string& text) {
  CRegKey application;
  if (const HRESULT hr = OpenApplicationKey(application); FAILED(hr)) return hr;
  CRegKey configuration;
  if (const long result = configuration.Open(application.Get(), kConfigurationKeyName, KEY_READ);
      result != ERROR_SUCCESS) {
    return Failed(result);
  }
  // Read into a local first, so that a failed read or a value that is too long leaves the caller's
  // `text` alone.
  std::string value;
  if (const long result = RegQueryString(configuration.Get(), name, value); result != ERROR_SUCCESS) {
    return Failed(result);
  }
  // Longer than the server's buffer: the server would not read it, so neither do we.
  if (CharacterCount(value) > kMaxValueLength) return Failed(ERROR_MORE_DATA);
  text = std::move(value);
  return S_OK;
}

HRESULT CChooserApp::WriteConfigurationValue(std::string_view name, const std::string& text) {
  // One transaction, so that a failure half way leaves no new keys behind.
  CRegTransaction transaction;
  if (transaction.BeginResult() != ERROR_SUCCESS) return Failed(transaction.BeginResult());
  CRegKey application;
  // CreateApplicationKey has already recorded the registry error, so its result is passed on as it
  // is.
  if (const HRESULT hr = CreateApplicationKey(application); FAILED(hr)) return hr;
  CRegKey configuration;
  if (const long result =
          configuration.Create(application.Get(), kConfigurationKeyName, KEY_READ | KEY_WRITE);
      result != ERROR_SUCCESS) {
    return Failed(result);
  }
  if (const long result = RegSetString(configuration.Get(), name, text, REG_SZ); result != ERROR_SUCCESS) {
    return Failed(result);
  }
  // Commit comes last, after both keys and the value have succeeded; each earlier return leaves
  // the transaction uncommitted.
  if (const long result = transaction.Commit(); result != ERROR_SUCCESS) return Failed(result);
  return S_OK;
}

int CChooserApp::Run() {
  std::string fileName;  // stays empty when there is none to read
  ReadConfigurationValue("FileName", fileName);
  std::string recentText;
  ReadConfigurationValue("RecentFileNames", recentText);
  // Parsed once and then left unchanged: the dialog lists its names, and after the loop
  // AddRecentFileName builds the new text from it. If the read failed, the text is empty and so is
  // the list.
  const RecentFileNames recent = ParseRecentFileNames(std::move(recentText));

  // The dialog comes back, with what the operator entered, until the name is stored or the operator
  // gives up.
  for (;;) {
    CChooserDialog dialog(recent.names, fileName);
    // Cancel ends the run before anything is written in this pass, and gives the same exit code as
    // a stored choice.
    if (dialog.exec() != QDialog::Accepted) return 0;
    fileName = dialog.FileName();
    // Checked before writing, because ReadConfigurationValue rejects anything longer: 259
    // characters pass, 260 do not.
    if (const std::size_t length = CharacterCount(fileName); length > kMaxValueLength) {
      TellTooLong(&dialog, length);
      // The next pass builds a new dialog from `fileName`, so the long name is there to be
      // shortened.
      continue;
    }
    if (SUCCEEDED(WriteConfigurationValue("FileName", fileName))) break;
    // Must directly follow the failed write, since the message takes its reason from
    // lastRegistryError_.
    TellWriteFailed(&dialog);
  }

  // The choice is stored; a list that cannot be updated costs only the history.
  if (const auto text = AddRecentFileName(recent, fileName))
    WriteConfigurationValue("RecentFileNames", *text);
  return 0;
}

void CChooserApp::TellWriteFailed(QWidget* parent) const {
  // One arg() call with all five strings replaces the markers in a single pass, so a "%1" inside
  // the database path would be shown as it is.
  const QString text =
      QStringLiteral(
          "The configuration file name could not be stored: %1.\n\n"
          "Registry key: HKEY_LOCAL_MACHINE\\SOFTWARE\\%2\\%3\\%4\n"
          "Registry database: %5\n\n"
          "Nothing was changed. Try again, or choose Cancel to keep the configuration file as it was.")
          .arg(ReasonText(lastRegistryError_), QString::fromUtf8(kCompanyName),
               QString::fromUtf8(kApplicationName), QString::fromUtf8(kConfigurationKeyName),
               QString::fromStdString(RegistryDatabasePath()));
  QMessageBox::warning(parent, CChooserDialog::Caption(), text);
}

void CChooserApp::TellTooLong(QWidget* parent, std::size_t length) const {
  // The chained arg() calls fill the lowest marker first, so `length` must come before the limit:
  // a name of 300 characters gives "has 300 characters" and "at most 259".
  const QString text = QStringLiteral(
                           "The configuration file name has %1 characters. The server reads at most %2, "
                           "so this name was not stored. Choose a file with a shorter path.")
                           .arg(length)
                           .arg(kMaxValueLength);
  QMessageBox::warning(parent, CChooserDialog::Caption(), text);
}
