// TessalyAdmin's run: read the chosen and the recent configuration file names from the registry store,
// show the chooser dialog, and store the operator's choice where the server reads it.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/com/HResult.h"
#include "platform/registry/Registry.h"

class QWidget;

class CChooserApp {
 public:
  // They must equal the names under which TessalyRun reads its settings.
  static constexpr const char* kCompanyName = "Dalmoret";
  static constexpr const char* kApplicationName = "Tessaly35 DA and Tessaly35 AE";
  static constexpr const char* kConfigurationKeyName = "Configuration";
  // The server reads "FileName" into room for 259 characters and its terminator; so do we.
  static constexpr std::size_t kMaxValueLength = 259;

  // HKLM\SOFTWARE\<company>\<application>, for reading; never creates anything.
  HRESULT OpenApplicationKey(CRegKey& key);
  // The same key, created where missing, for reading and writing.
  HRESULT CreateApplicationKey(CRegKey& key);
  // A string value of the "Configuration" subkey; `text` stays as it was on any failure.
  HRESULT ReadConfigurationValue(std::string_view name, std::string& text);
  // Sets a string value of the "Configuration" subkey, creating the keys on the way: all of it or, on
  // failure, none of it.
  HRESULT WriteConfigurationValue(std::string_view name, const std::string& text);

  // The whole run: shows the dialog until the operator cancels or the choice is stored. Returns the
  // program's exit code.
  int Run();

 private:
  HRESULT Failed(long registryError);
  void TellWriteFailed(QWidget* parent) const;
  void TellTooLong(QWidget* parent, std::size_t length) const;

  long lastRegistryError_ = ERROR_SUCCESS;  // why the last registry operation failed, for the operator
};
