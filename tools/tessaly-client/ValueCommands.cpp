// The "read" and "write" commands of tessaly-client.
#include "tools/tessaly-client/ValueCommands.h"

#include <algorithm>
#include <cstdio>

#include "platform/ole/Variant.h"
#include "platform/time/Time.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;

struct QualityNameEntry {
  WORD quality;
  const char* name;
};
constexpr QualityNameEntry kQualityNames[] = {
    {OPC_QUALITY_GOOD, "good"},
    {OPC_QUALITY_LOCAL_OVERRIDE, "good: local override"},
    {OPC_QUALITY_UNCERTAIN, "uncertain"},
    {OPC_QUALITY_LAST_USABLE, "uncertain: last usable"},
    {OPC_QUALITY_SENSOR_CAL, "uncertain: sensor not accurate"},
    {OPC_QUALITY_EGU_EXCEEDED, "uncertain: EGU exceeded"},
    {OPC_QUALITY_SUB_NORMAL, "uncertain: sub-normal"},
    {OPC_QUALITY_BAD, "bad"},
    {OPC_QUALITY_CONFIG_ERROR, "bad: config error"},
    {OPC_QUALITY_NOT_CONNECTED, "bad: not connected"},
    {OPC_QUALITY_DEVICE_FAILURE, "bad: device failure"},
    {OPC_QUALITY_SENSOR_FAILURE, "bad: sensor failure"},
    {OPC_QUALITY_LAST_KNOWN, "bad: last known value"},
    {OPC_QUALITY_COMM_FAILURE, "bad: comm failure"},
    {OPC_QUALITY_OUT_OF_SERVICE, "bad: out of service"},
};

// "2026-03-05T14:30:00.250Z"; "-" for a time never set.
std::string IsoTime(FILETIME time) {
  SYSTEMTIME st{};
  if (time == 0 || !FileTimeToSystemTime(time, st)) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", st.wYear, st.wMonth, st.wDay,
                st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
  return text;
}

// A temporary group holding the items; RemoveGroup on leaving.
class CTemporaryGroup {
 public:
  explicit CTemporaryGroup(CDaServer& da) : da_(da) {}
  ~CTemporaryGroup() {
    if (added_) da_.RemoveGroup(serverGroup_);
  }
  CTemporaryGroup(const CTemporaryGroup&) = delete;
  CTemporaryGroup& operator=(const CTemporaryGroup&) = delete;

  HRESULT Add(bool active, const std::vector<std::string>& itemIds) {
    DWORD revised = 0;
    HRESULT hr = da_.AddGroup("", active, 1000, group_, serverGroup_, revised);
    if (FAILED(hr)) return hr;
    added_ = true;
    std::vector<OPCITEMDEF> defs(itemIds.size());
    for (std::size_t i = 0; i < defs.size(); ++i) {
      defs[i].szItemID = itemIds[i];
      defs[i].bActive = TRUE;
      defs[i].hClient = static_cast<OPCHANDLE>(i + 1);
    }
    hr = da_.AddItems(group_, defs, results_, errors_);
    if (SUCCEEDED(hr) && (results_.size() != defs.size() || errors_.size() != defs.size())) hr = E_FAIL;
    return hr;
  }
  CRemoteObject& Group() { return group_; }
  const OPCITEMRESULT& Result(std::size_t i) const { return results_[i]; }
  HRESULT Error(std::size_t i) const { return errors_[i]; }

 private:
  CDaServer& da_;
  CRemoteObject group_;
  OPCHANDLE serverGroup_ = 0;
  bool added_ = false;
  std::vector<OPCITEMRESULT> results_;
  std::vector<HRESULT> errors_;
};

int IdWidth(const std::vector<std::string>& itemIds) {
  int width = 7;
  for (const auto& itemId : itemIds) width = std::max(width, static_cast<int>(itemId.size()));
  return width;
}

}  // namespace

bool ParseAssignment(const std::string& text, ItemAssignment& assignment) {
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0) return false;
  assignment = ItemAssignment{text.substr(0, equals), text.substr(equals + 1)};
  return true;
}

std::string QualityMeaning(WORD quality) {
  const WORD status = quality & (OPC_QUALITY_MASK | 0x3C);  // without the limit bits
  for (const auto& entry : kQualityNames) {
    if (entry.quality == status) return entry.name;
  }
  return (quality & OPC_QUALITY_MASK) == OPC_QUALITY_GOOD        ? "good"
         : (quality & OPC_QUALITY_MASK) == OPC_QUALITY_UNCERTAIN ? "uncertain"
                                                                 : "bad";
}

std::string QualityName(WORD quality) {
  char code[8];
  std::snprintf(code, sizeof code, "0x%02X ", quality);
  return code + QualityMeaning(quality);
}

std::string LocalTimeText(FILETIME time) {
  SYSTEMTIME st{};
  if (time == 0 || !FileTimeToSystemTime(UtcToLocal(time), st)) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", st.wYear, st.wMonth, st.wDay,
                st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
  return text;
}

std::string ErrorText(CDaServer& da, HRESULT error) {
  std::string text;
  if (FAILED(da.GetErrorString(error, text)) || text.empty()) return FormatHResult(error);
  return FormatHResult(error) + " " + text;
}

int RunReadCommand(CTessalyClient& client, CDaServer& da, const std::vector<std::string>& itemIds,
                   bool device, FailureReport failed) {
  // A cache read wants an active group, so that the items are kept up to date.
  CTemporaryGroup group(da);
  if (HRESULT hr = group.Add(!device, itemIds); FAILED(hr)) return failed(client, "adding the items", hr);
  std::vector<OPCHANDLE> handles;
  std::vector<std::string> lines(itemIds.size());
  int exitCode = kExitOk;
  for (std::size_t i = 0; i < itemIds.size(); ++i) {
    if (FAILED(group.Error(i))) {
      lines[i] = ErrorText(da, group.Error(i));
      exitCode = kExitRefused;
    } else {
      handles.push_back(group.Result(i).hServer);
    }
  }
  if (!handles.empty()) {
    std::vector<OPCITEMSTATE> states;
    std::vector<HRESULT> errors;
    HRESULT hr = da.Read(group.Group(), device ? OPC_DS_DEVICE : OPC_DS_CACHE, handles, states, errors);
    if (FAILED(hr)) return failed(client, "Read", hr);
    std::size_t k = 0;
    for (std::size_t i = 0; i < itemIds.size(); ++i) {
      if (!lines[i].empty()) continue;
      if (k >= states.size() || k >= errors.size()) {
        lines[i] = "no answer for this item";
        exitCode = kExitRefused;
      } else if (FAILED(errors[k])) {
        lines[i] = ErrorText(da, errors[k]);
        exitCode = kExitRefused;
      } else {
        const OPCITEMSTATE& state = states[k];
        lines[i] = VariantToDisplayText(state.vDataValue) + "   " + QualityName(state.wQuality) + "   " +
                   IsoTime(state.ftTimeStamp);
      }
      ++k;
    }
  }
  const int width = IdWidth(itemIds);
  for (std::size_t i = 0; i < itemIds.size(); ++i) {
    std::printf("%-*s   %s\n", width, itemIds[i].c_str(), lines[i].c_str());
  }
  return exitCode;
}

int RunWriteCommand(CTessalyClient& client, CDaServer& da, const std::vector<ItemAssignment>& assignments,
                    FailureReport failed) {
  std::vector<std::string> itemIds;
  for (const auto& assignment : assignments) itemIds.push_back(assignment.itemId);
  CTemporaryGroup group(da);
  if (HRESULT hr = group.Add(false, itemIds); FAILED(hr)) return failed(client, "adding the items", hr);
  std::vector<OPCHANDLE> handles;
  std::vector<VARIANT> values;
  std::vector<std::size_t> sent;  // index of each written item
  std::vector<std::string> lines(itemIds.size());
  int exitCode = kExitOk;
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    if (FAILED(group.Error(i))) {
      lines[i] = ErrorText(da, group.Error(i));
      exitCode = kExitRefused;
      continue;
    }
    const VARTYPE type = group.Result(i).vtCanonicalDataType;
    const VARIANT text = MakeVariantBstr(assignments[i].value);
    VARIANT value;
    if (HRESULT hr = VariantChangeType(&value, &text, 0, type); FAILED(hr)) {
      lines[i] = "\"" + assignments[i].value + "\" is no " + VarTypeName(type) + " (" + FormatHResult(hr) +
                 "), not written";
      exitCode = kExitRefused;
      continue;
    }
    handles.push_back(group.Result(i).hServer);
    values.push_back(std::move(value));
    sent.push_back(i);
  }
  if (!handles.empty()) {
    std::vector<HRESULT> errors;
    HRESULT hr = da.Write(group.Group(), handles, values, errors);
    if (FAILED(hr)) return failed(client, "Write", hr);
    for (std::size_t k = 0; k < sent.size(); ++k) {
      const HRESULT error = k < errors.size() ? errors[k] : E_FAIL;
      lines[sent[k]] = error == S_OK ? "S_OK" : FAILED(error) ? ErrorText(da, error) : FormatHResult(error);
      if (FAILED(error)) exitCode = kExitRefused;
    }
  }
  const int width = IdWidth(itemIds);
  for (std::size_t i = 0; i < itemIds.size(); ++i) {
    std::printf("%-*s   %s\n", width, itemIds[i].c_str(), lines[i].c_str());
  }
  return exitCode;
}
