// Registration data of TessalyRun (classes, AppID, type library, OPC categories, D-Bus activation)
// and the script engine that writes it into the registry store and removes it again.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/com/Guid.h"
#include "platform/com/HResult.h"
#include "platform/registry/Registry.h"

// {F25BA388-D0CA-4274-876B-94094C6558B7}
constexpr CLSID CLSID_Tessaly30DA =
    MakeGuid(0xF25BA388, 0xD0CA, 0x4274, {0x87, 0x6B, 0x94, 0x09, 0x4C, 0x65, 0x58, 0xB7});
// {92389089-2461-4942-B339-7629A41C32A3}
constexpr CLSID CLSID_Tessaly30AE =
    MakeGuid(0x92389089, 0x2461, 0x4942, {0xB3, 0x39, 0x76, 0x29, 0xA4, 0x1C, 0x32, 0xA3});
// {B3734E7C-852A-4BF1-BAC6-847CF1F3F70A}
constexpr CLSID CLSID_Tessaly30Manager =
    MakeGuid(0xB3734E7C, 0x852A, 0x4BF1, {0xBA, 0xC6, 0x84, 0x7C, 0xF1, 0xF3, 0xF7, 0x0A});

constexpr const char* kTessalyAppId = "{49C64711-A40B-4EEB-8CD9-0BA1F5A0756E}";
constexpr const char* kTessalyLibId = "{BEDB8C88-F68C-4308-AC32-73CD65EB59AA}";
constexpr const char* kTessalyBusName = "com.dalmoret.Tessaly35";
constexpr const char* kCatIdOPCDAServer20 = "{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}";
constexpr const char* kCatIdOPCAEServer10 = "{58E13251-AC87-11D1-84D5-00608CB8A7E9}";

struct ServerClassInfo {
  CLSID clsid;
  const char* progId;
  const char* versionIndependentProgId;
  const char* description;
  int scriptResource;
  bool opcVendor;            // ProgID keys carry OPC\Vendor
  const char* categoryId;    // implemented OPC component category, or nullptr
  const char* categoryText;  // its description for locale 1033
};

// The three creatable classes of the executable, in registration order.
extern const std::array<ServerClassInfo, 3> kServerClasses;
const ServerClassInfo* FindServerClass(const CLSID& clsid);

// One key of a registration script. Names and data may hold the replacements %MODULE% (the
// executable's path in double quotes), %MODULE_RAW% (without quotes) and %APPID%.
enum class ScriptKeyFlag { None, ForceRemove, NoRemove };
struct RegistryScriptValue {
  std::string name;
  std::string data;
};
struct RegistryScriptKey {
  std::string name;
  std::optional<std::string> defaultValue;
  ScriptKeyFlag flag = ScriptKeyFlag::None;
  std::vector<RegistryScriptValue> values;
  std::vector<RegistryScriptKey> subkeys;
};
using ScriptReplacements = std::vector<std::pair<std::string, std::string>>;

// Register: ForceRemove keys are deleted before they are written; everything is created or
// overwritten. Unregister: ForceRemove keys go with their whole tree, NoRemove keys stay (their
// subkeys are processed), other keys lose the values the script names and are deleted once they have
// no subkeys left; missing keys are no error. The first failing call ends the run with its HRESULT.
HRESULT ApplyRegistryScript(HKEY root, const std::vector<RegistryScriptKey>& script,
                            const ScriptReplacements& replacements, bool doRegister);

// The scripts, with their replacements unexpanded.
std::vector<RegistryScriptKey> AppIdScript();
std::vector<RegistryScriptKey> ClassScript(const ServerClassInfo& info);
std::vector<RegistryScriptKey> TypeLibraryScript();
ScriptReplacements MakeReplacements(const std::string& executablePath);

// Where registration writes besides the registry store.
struct RegistrationTarget {
  std::string executablePath;  // full path, unquoted
  bool systemBus = false;
  std::string serviceDirectory;  // D-Bus activation file
  std::string policyDirectory;   // bus policy file, system bus only
};
// $XDG_DATA_HOME/dbus-1/services (default ~/.local/share/dbus-1/services) for the session bus;
// /usr/share/dbus-1/system-services and /usr/share/dbus-1/system.d for the system bus.
RegistrationTarget DefaultRegistrationTarget(std::string executablePath, bool systemBus);
std::string ActivationFileName();  // "com.dalmoret.Tessaly35.service"
std::string PolicyFileName();      // "com.dalmoret.Tessaly35.conf"

// RegServer: AppID, the classes, the type library, the OPC categories, the AppID once more, then
// the activation file (and policy file). UnregServer removes the same in the reverse sense; the
// CLSID, AppID, TypeLib, Interface and "Component Categories" parent keys stay. An activation or
// policy file that RegServer did not write (the package's) is neither replaced nor removed.
HRESULT RegisterServer(const RegistrationTarget& target);
HRESULT UnregisterServer(const RegistrationTarget& target);
