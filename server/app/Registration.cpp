// Registration of TessalyRun: the scripts of its classes, AppID and type library, the OPC component
// categories, and the D-Bus activation and policy files.
#include "server/app/Registration.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "server/app/BusPolicyText.h"

namespace {

constexpr const char* kAppIdDescription = "Dalmoret Tessaly30 DA and Tessaly30 AE";
constexpr const char* kTypeLibraryHelpText = "Tessaly35 1.0 Type Library";
constexpr const char* kTypeLibraryLocale = "409";  // 1033, in hex as type-library keys name it
constexpr const char* kAutomationProxyStub = "{00020424-0000-0000-C000-000000000046}";
constexpr const char* kCategoryLocale = "409";

// The dual management interfaces declared by the type library; registering the library enters them.
constexpr std::array<std::pair<const char*, const char*>, 4> kTypeLibraryInterfaces{{
    {"{3A0C6B41-5B6D-11D5-B0F0-009027242C59}", "IOPCTKManager"},
    {"{DDD191E1-5C17-11D5-B0F0-009027242C59}", "IOPCTKComponentManager"},
    {"{25691C91-A923-11D5-B0F6-009027242C59}", "IOPCTKDAComponentManager"},
    {"{3BB90F71-A923-11D5-B0F6-009027242C59}", "IOPCTKAEComponentManager"},
}};

// Shorthand for the script tables; its parameter order differs from the member order of
// RegistryScriptKey. Leaving defaultValue out means that registering does not write the key's
// default value, which is different from writing an empty one.
RegistryScriptKey Key(std::string name, std::optional<std::string> defaultValue = std::nullopt,
                      std::vector<RegistryScriptKey> subkeys = {}, ScriptKeyFlag flag = ScriptKeyFlag::None,
                      std::vector<RegistryScriptValue> values = {}) {
  return RegistryScriptKey{std::move(name), std::move(defaultValue), flag, std::move(values),
                           std::move(subkeys)};
}

// The search resumes behind the inserted value, so a value that contains its own token cannot loop
// forever. The closing "%" is part of each token, so "%MODULE%" does not match inside
// "%MODULE_RAW%".
std::string Expand(std::string text, const ScriptReplacements& replacements) {
  for (const auto& [token, value] : replacements) {
    for (std::size_t at = text.find(token); at != std::string::npos;
         at = text.find(token, at + value.size())) {
      text.replace(at, token.size(), value);
    }
  }
  return text;
}

bool IsMissing(long error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// Creates or opens the key, writes its values and then recurses into the subkeys with this key as
// their parent. The first error ends the walk, and what was written before it stays in the
// registry.
HRESULT RegisterKey(HKEY parent, const RegistryScriptKey& key, const ScriptReplacements& r) {
  std::string name = Expand(key.name, r);
  if (key.flag == ScriptKeyFlag::ForceRemove) {
    // ForceRemove clears the old subtree first so that no entry of an earlier registration
    // survives. On a first registration there is nothing to delete, hence the tolerance for a
    // missing key.
    long error = RegDeleteTree(parent, name);
    if (error != ERROR_SUCCESS && !IsMissing(error)) return HRESULT_FROM_WIN32(error);
  }
  CRegKey opened;
  if (long error = opened.Create(parent, name); error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
  if (key.defaultValue) {
    // The empty value name addresses the key's default value.
    long error = RegSetString(opened.Get(), "", Expand(*key.defaultValue, r));
    if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
  }
  for (const auto& value : key.values) {
    long error = RegSetString(opened.Get(), Expand(value.name, r), Expand(value.data, r));
    if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
  }
  for (const auto& subkey : key.subkeys) {
    if (HRESULT hr = RegisterKey(opened.Get(), subkey, r); FAILED(hr)) return hr;
  }
  return S_OK;
}

bool HasSubkeys(HKEY key) {
  std::string name;
  return RegEnumKeyEx(key, 0, &name) == ERROR_SUCCESS;
}

// Undoes RegisterKey from the leaves upwards. Subkeys go first, so that whatever is still below
// the key at the HasSubkeys check was either kept by the script's own rules or is unknown to it.
HRESULT UnregisterKey(HKEY parent, const RegistryScriptKey& key, const ScriptReplacements& r) {
  std::string name = Expand(key.name, r);
  if (key.flag == ScriptKeyFlag::ForceRemove) {
    long error = RegDeleteTree(parent, name);
    // The whole subtree goes, including entries the script does not list, such as the implemented
    // categories that RegisterCategories adds below a class.
    return error == ERROR_SUCCESS || IsMissing(error) ? S_OK : HRESULT_FROM_WIN32(error);
  }
  CRegKey opened;
  long error = opened.Open(parent, name, KEY_ALL_ACCESS);
  // A missing key has nothing below it to remove. Counting it as success lets unregistering run
  // again after a partial or completed run.
  if (IsMissing(error)) return S_OK;
  if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
  for (const auto& subkey : key.subkeys) {
    if (HRESULT hr = UnregisterKey(opened.Get(), subkey, r); FAILED(hr)) return hr;
  }
  // NoRemove marks roots shared with other software, such as CLSID or Interface. The script's own
  // subkeys below them are already gone by now, and the root itself stays.
  if (key.flag == ScriptKeyFlag::NoRemove) return S_OK;
  for (const auto& value : key.values) {
    error = RegDeleteValue(opened.Get(), Expand(value.name, r));
    if (error != ERROR_SUCCESS && !IsMissing(error)) return HRESULT_FROM_WIN32(error);
  }
  // A key that still holds subkeys the script does not know belongs to someone else too.
  if (HasSubkeys(opened.Get())) return S_OK;
  // The handle is released before the key is deleted by name through its parent.
  opened.Close();
  error = RegDeleteKey(parent, name);
  return error == ERROR_SUCCESS || IsMissing(error) ? S_OK : HRESULT_FROM_WIN32(error);
}

// Folds errno values into the HRESULTs that the registration reports. A code not listed here, such
// as ENOSPC for a full disk, comes back as ERROR_CANTWRITE.
HRESULT HResultFromErrno(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
      return E_ACCESSDENIED;
    case ENOENT:
    case ENOTDIR:
      return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case ENOMEM:
      return E_OUTOFMEMORY;
    default:
      return HRESULT_FROM_WIN32(ERROR_CANTWRITE);
  }
}

// Writes through a temporary file so that the bus never reads half a file.
HRESULT WriteTextFile(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return HResultFromErrno(ec.value());
  // The temporary file lies in the target's own directory, so the rename stays within one file
  // system and replaces the old file in a single step.
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return HResultFromErrno(errno);
    out << text;
    // Without the flush, a write error could stay hidden in the stream's buffer until the
    // destructor runs, where nobody would see it, and a truncated file would be renamed into
    // place.
    out.flush();
    if (!out) {
      std::filesystem::remove(temporary, ec);
      return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
    }
  }
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    // A separate error code receives the result of the cleanup, so ec still holds the reason the
    // rename failed.
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return HResultFromErrno(ec.value());
  }
  return S_OK;
}

// std::filesystem::remove reports no error for a file that does not exist, so a file that is
// already gone counts as removed.
HRESULT RemoveFile(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return ec ? HResultFromErrno(ec.value()) : S_OK;
}

// The desktop-entry reader of D-Bus splits Exec= like a shell; quote what it would split.
std::string QuoteExecPath(const std::string& path) {
  // An empty path is not plain and comes out as '' instead of vanishing from the Exec= line.
  bool plain = !path.empty();
  for (char c : path) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-' ||
          c == '+')) {
      plain = false;
    }
  }
  if (plain) return path;
  std::string quoted = "'";
  // Inside single quotes a quote cannot be escaped, so each one closes the string, adds an escaped
  // quote and opens the string again: /opt/it's becomes '/opt/it'\''s'.
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The first line of each file that RegServer writes. A file there that begins otherwise belongs to
// the package or to the administrator: registering does not replace it, unregistering leaves it.
constexpr const char* kActivationFileMark =
    "# D-Bus activation of the Tessaly OPC server, written by TessalyRun -RegServer.";
// XML comments may not hold "--": earlier versions wrote the option into the policy's first line,
// which made the bus refuse the whole file; such a file is still RegServer's own.
constexpr const char* kPolicyFileMark =
    "<!-- Bus policy of the Tessaly OPC server, written by TessalyRun -RegServer for the system bus. -->";
constexpr const char* kOldPolicyFileMark =
    "<!-- Bus policy of the Tessaly OPC server, written by TessalyRun -RegServer --system. -->";

// The mark has to be the very first line, because OwnerOf recognises the file by it later. The
// User= entry tells the system bus which account to start the server under; a session bus starts
// it as the session's user.
std::string ActivationFileText(const RegistrationTarget& target) {
  std::string text = std::string(kActivationFileMark) + "\n";
  text += "[D-BUS Service]\n";
  text += std::string("Name=") + kTessalyBusName + "\n";
  text += "Exec=" + QuoteExecPath(target.executablePath) + "\n";
  if (target.systemBus) text += "User=root\n";
  return text;
}

// The packaged policy's rules under RegServer's own first line: root and the user tessaly may own
// the name, the group tessaly may call everything, everyone else what /etc/tessaly/public-read.conf
// grants.
std::string PolicyFileText() {
  // The packaged text is cut from its first newline on, and that newline is kept, so the mark
  // replaces the first line and still stands on a line of its own.
  std::string packaged = kPackagedBusPolicy;
  std::size_t firstLineEnd = packaged.find('\n');
  return std::string(kPolicyFileMark) + packaged.substr(firstLineEnd == std::string::npos ? 0 : firstLineEnd);
}

// Decides what may happen to a file: WriteOwnFile goes ahead for Absent and RegServer,
// RemoveOwnFile for RegServer alone.
enum class FileOwner { Absent, RegServer, Other };

// The owner is set only when S_OK is returned, so callers must look at the result first.
HRESULT OwnerOf(const std::filesystem::path& path, FileOwner& owner) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    // A path that does not exist is an ordinary answer, but a failed lookup, for example in a
    // directory that may not be searched, must not pass for Absent.
    if (ec && ec != std::errc::no_such_file_or_directory) return HResultFromErrno(ec.value());
    owner = FileOwner::Absent;
    return S_OK;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return HResultFromErrno(errno);
  std::string firstLine;
  std::getline(in, firstLine);
  // The whole first line must match one of the marks exactly. An empty file yields an empty line
  // and therefore counts as Other.
  bool written =
      firstLine == kActivationFileMark || firstLine == kPolicyFileMark || firstLine == kOldPolicyFileMark;
  owner = written ? FileOwner::RegServer : FileOwner::Other;
  return S_OK;
}

HRESULT WriteOwnFile(const std::filesystem::path& path, const std::string& text) {
  FileOwner owner = FileOwner::Absent;
  HRESULT hr = OwnerOf(path, owner);
  // For a file of another owner hr is a success code, so registration carries on with that file
  // left in place.
  if (FAILED(hr) || owner == FileOwner::Other) return hr;
  return WriteTextFile(path, text);
}

HRESULT RemoveOwnFile(const std::filesystem::path& path) {
  FileOwner owner = FileOwner::Absent;
  HRESULT hr = OwnerOf(path, owner);
  // An absent file and a file of another owner both end in success here without any change.
  if (FAILED(hr) || owner != FileOwner::RegServer) return hr;
  return RemoveFile(path);
}

// True when some class under HKCR\CLSID still names the category as implemented.
bool CategoryInUse(const char* categoryId) {
  // Looks through every subkey of CLSID, not just this server's classes, and stops at the first
  // that has the category below "Implemented Categories". Nothing is deleted during the loop, so
  // the running index skips no class.
  CRegKey classes;
  if (classes.Open(HKEY_CLASSES_ROOT, "CLSID") != ERROR_SUCCESS) return false;
  std::string clsid;
  for (DWORD index = 0; RegEnumKeyEx(classes.Get(), index, &clsid) == ERROR_SUCCESS; ++index) {
    CRegKey category;
    if (category.Open(classes.Get(), clsid + "\\Implemented Categories\\" + categoryId) == ERROR_SUCCESS) {
      return true;
    }
  }
  return false;
}

HRESULT RegisterCategories() {
  for (const auto& info : kServerClasses) {
    // The management class has no category and gets neither a definition nor a link.
    if (info.categoryId == nullptr) continue;
    CRegKey category;
    long error = category.Create(HKEY_CLASSES_ROOT, std::string("Component Categories\\") + info.categoryId);
    if (error == ERROR_SUCCESS) error = RegSetString(category.Get(), kCategoryLocale, info.categoryText);
    if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
    CRegKey implemented;
    // This link lies below the class's CLSID key, which ClassScript rebuilds with ForceRemove. The
    // categories must therefore be registered after the class scripts, or the links would be wiped
    // again.
    error = implemented.Create(HKEY_CLASSES_ROOT, "CLSID\\" + FormatGuid(info.clsid) +
                                                      "\\Implemented Categories\\" + info.categoryId);
    if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
  }
  return S_OK;
}

// Category definitions are shared by every OPC server of the machine: one goes only when no
// registered class implements it any more.
HRESULT UnregisterCategories() {
  for (const auto& info : kServerClasses) {
    if (info.categoryId == nullptr) continue;
    // The class's own link has to go before CategoryInUse is asked, or the class would itself keep
    // the category alive. After the class scripts have been undone the link is normally missing
    // already, which is accepted.
    long error = RegDeleteTree(HKEY_CLASSES_ROOT, "CLSID\\" + FormatGuid(info.clsid) +
                                                      "\\Implemented Categories\\" + info.categoryId);
    if (error != ERROR_SUCCESS && !IsMissing(error)) return HRESULT_FROM_WIN32(error);
    if (CategoryInUse(info.categoryId)) continue;
    error = RegDeleteTree(HKEY_CLASSES_ROOT, std::string("Component Categories\\") + info.categoryId);
    if (error != ERROR_SUCCESS && !IsMissing(error)) return HRESULT_FROM_WIN32(error);
  }
  return S_OK;
}

}  // namespace

// The one table behind class lookup, class scripts and categories; a class added here is
// registered and unregistered with the others. The flag set in the first row makes ClassScript add
// the OPC vendor keys, and a null category identifier keeps a class out of the category steps.
const std::array<ServerClassInfo, 3> kServerClasses{{
    {CLSID_Tessaly30DA, "Dalmoret.Tessaly30DA.3", "Dalmoret.Tessaly30DA", "Dalmoret Tessaly30DA", 100, true,
     kCatIdOPCDAServer20, "OPC Data Access Servers Version 2.0"},
    {CLSID_Tessaly30AE, "Dalmoret.Tessaly30AE.1", "Dalmoret.Tessaly30AE", "Dalmoret Tessaly30AE", 101, false,
     kCatIdOPCAEServer10, "OPC Alarm & Event Server Version 1.0"},
    {CLSID_Tessaly30Manager, "Dalmoret.Tessaly30.Manager.1", "Dalmoret.Tessaly30.Manager",
     "Dalmoret Tessaly30 OPC Administrator", 105, false, nullptr, nullptr},
}};

// The result points into the static table, so the caller must not free it; an unknown class gives
// null.
const ServerClassInfo* FindServerClass(const CLSID& clsid) {
  for (const auto& info : kServerClasses) {
    if (info.clsid == clsid) return &info;
  }
  return nullptr;
}

// Applies the top-level keys in order, in either direction, and stops at the first failure without
// rolling back the keys already handled.
HRESULT ApplyRegistryScript(HKEY root, const std::vector<RegistryScriptKey>& script,
                            const ScriptReplacements& replacements, bool doRegister) {
  for (const auto& key : script) {
    HRESULT hr = doRegister ? RegisterKey(root, key, replacements) : UnregisterKey(root, key, replacements);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// The AppID root is shared and stays on removal. The second subkey, named after an executable,
// leads to the same AppID through its value.
std::vector<RegistryScriptKey> AppIdScript() {
  return {Key("AppID", std::nullopt,
              {Key("%APPID%", kAppIdDescription, {}, ScriptKeyFlag::None, {{"RunAs", "Interactive User"}}),
               Key("Tessaly35.EXE", std::nullopt, {}, ScriptKeyFlag::None, {{"AppID", "%APPID%"}})},
              ScriptKeyFlag::NoRemove)};
}

// Builds three trees: the versioned ProgID, the version-independent ProgID whose CurVer names the
// versioned one, and the CLSID entry that points back to both. For the first class, CurVer of
// "Dalmoret.Tessaly30DA" holds "Dalmoret.Tessaly30DA.3".
std::vector<RegistryScriptKey> ClassScript(const ServerClassInfo& info) {
  std::string clsid = FormatGuid(info.clsid);
  auto vendor = [&](std::vector<RegistryScriptKey> keys) {
    if (info.opcVendor) keys.push_back(Key("OPC", std::nullopt, {Key("Vendor", "Dalmoret")}));
    return keys;
  };
  // CLSID itself is shared and marked NoRemove, while the class's key below it is ForceRemove, so
  // registering starts it afresh and unregistering takes all of it. LocalServer32 is a command
  // line and uses the quoted %MODULE%, which keeps a path with blanks in one piece.
  return {
      Key(info.progId, info.description, vendor({Key("CLSID", clsid)})),
      Key(info.versionIndependentProgId, info.description,
          vendor({Key("CLSID", clsid), Key("CurVer", info.progId)})),
      Key("CLSID", std::nullopt,
          {Key(clsid, info.description,
               {Key("ProgID", info.progId), Key("VersionIndependentProgID", info.versionIndependentProgId),
                Key("Programmable", std::nullopt, {}, ScriptKeyFlag::ForceRemove),
                Key("LocalServer32", "%MODULE%")},
               ScriptKeyFlag::ForceRemove, {{"AppID", "%APPID%"}})},
          ScriptKeyFlag::NoRemove),
  };
}

// Covers the library and the interfaces it declares; each interface key refers back to the library
// by identifier and version. The win32 entry is a file name rather than a command line, hence the
// unquoted %MODULE_RAW%.
std::vector<RegistryScriptKey> TypeLibraryScript() {
  std::vector<RegistryScriptKey> interfaces;
  for (const auto& [iid, name] : kTypeLibraryInterfaces) {
    interfaces.push_back(
        Key(iid, name,
            {Key("ProxyStubClsid", kAutomationProxyStub), Key("ProxyStubClsid32", kAutomationProxyStub),
             Key("TypeLib", kTessalyLibId, {}, ScriptKeyFlag::None, {{"Version", "1.0"}})}));
  }
  return {
      Key("TypeLib", std::nullopt,
          {Key(kTessalyLibId, std::nullopt,
               {Key("1.0", kTypeLibraryHelpText,
                    {Key(kTypeLibraryLocale, std::nullopt, {Key("win32", "%MODULE_RAW%")}), Key("FLAGS", "0"),
                     Key("HELPDIR", "%MODULE_DIR%")})})},
          ScriptKeyFlag::NoRemove),
      Key("Interface", std::nullopt, std::move(interfaces), ScriptKeyFlag::NoRemove),
  };
}

// For /opt/tessaly/TessalyRun, %MODULE_RAW% is that path, %MODULE_DIR% is /opt/tessaly and
// %MODULE% is the path in double quotes. A bare file name without a directory gives an empty
// %MODULE_DIR%.
ScriptReplacements MakeReplacements(const std::string& executablePath) {
  std::string directory = std::filesystem::path(executablePath).parent_path().string();
  return {{"%MODULE_RAW%", executablePath},
          {"%MODULE_DIR%", directory},
          {"%MODULE%", "\"" + executablePath + "\""},
          {"%APPID%", kTessalyAppId}};
}

std::string ActivationFileName() { return std::string(kTessalyBusName) + ".service"; }
std::string PolicyFileName() { return std::string(kTessalyBusName) + ".conf"; }

// For the session bus policyDirectory is not set; RegisterServer and UnregisterServer use it only
// when systemBus is true.
RegistrationTarget DefaultRegistrationTarget(std::string executablePath, bool systemBus) {
  RegistrationTarget target;
  target.executablePath = std::move(executablePath);
  target.systemBus = systemBus;
  if (systemBus) {
    target.serviceDirectory = "/usr/share/dbus-1/system-services";
    target.policyDirectory = "/usr/share/dbus-1/system.d";
    return target;
  }
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is passed over, as the base-directory convention asks. An empty one
  // fails the same test, since its first character is the terminator.
  if (dataHome != nullptr && dataHome[0] == '/') {
    target.serviceDirectory = std::string(dataHome) + "/dbus-1/services";
  } else {
    const char* home = std::getenv("HOME");
    target.serviceDirectory = std::string(home != nullptr ? home : "") + "/.local/share/dbus-1/services";
  }
  return target;
}

// Each step runs only if all before it succeeded, and the first failure is what the caller gets;
// completed steps are not undone.
HRESULT RegisterServer(const RegistrationTarget& target) {
  ScriptReplacements replacements = MakeReplacements(target.executablePath);
  HRESULT hr = ApplyRegistryScript(HKEY_CLASSES_ROOT, AppIdScript(), replacements, true);
  for (const auto& info : kServerClasses) {
    if (SUCCEEDED(hr)) hr = ApplyRegistryScript(HKEY_CLASSES_ROOT, ClassScript(info), replacements, true);
  }
  if (SUCCEEDED(hr)) hr = ApplyRegistryScript(HKEY_CLASSES_ROOT, TypeLibraryScript(), replacements, true);
  if (SUCCEEDED(hr)) hr = RegisterCategories();
  if (SUCCEEDED(hr)) hr = ApplyRegistryScript(HKEY_CLASSES_ROOT, AppIdScript(), replacements, true);
  if (SUCCEEDED(hr)) {
    // The bus files come last, so that a failed registry step does not write an activation file
    // for classes that are only partly registered.
    hr = WriteOwnFile(std::filesystem::path(target.serviceDirectory) / ActivationFileName(),
                      ActivationFileText(target));
  }
  if (SUCCEEDED(hr) && target.systemBus) {
    hr = WriteOwnFile(std::filesystem::path(target.policyDirectory) / PolicyFileName(), PolicyFileText());
  }
  return hr;
}

// Expects the same directories and bus choice as the registration. The executable path has no
// influence on which keys go, because the key and value names in the scripts use no replacement
// but %APPID%.
HRESULT UnregisterServer(const RegistrationTarget& target) {
  ScriptReplacements replacements = MakeReplacements(target.executablePath);
  HRESULT hr = S_OK;
  for (const auto& info : kServerClasses) {
    if (SUCCEEDED(hr)) hr = ApplyRegistryScript(HKEY_CLASSES_ROOT, ClassScript(info), replacements, false);
  }
  if (SUCCEEDED(hr)) hr = ApplyRegistryScript(HKEY_CLASSES_ROOT, TypeLibraryScript(), replacements, false);
  // Runs after the class scripts, when this server's classes no longer appear under CLSID, so a
  // category that is still in use belongs to some other server.
  if (SUCCEEDED(hr)) hr = UnregisterCategories();
  if (SUCCEEDED(hr)) hr = ApplyRegistryScript(HKEY_CLASSES_ROOT, AppIdScript(), replacements, false);
  if (SUCCEEDED(hr)) hr = ApplyRegistryScript(HKEY_CLASSES_ROOT, AppIdScript(), replacements, false);
  if (SUCCEEDED(hr)) {
    hr = RemoveOwnFile(std::filesystem::path(target.serviceDirectory) / ActivationFileName());
  }
  if (SUCCEEDED(hr) && target.systemBus) {
    hr = RemoveOwnFile(std::filesystem::path(target.policyDirectory) / PolicyFileName());
  }
  return hr;
}
