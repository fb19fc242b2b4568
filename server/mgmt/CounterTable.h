// The counter ids and names of the server: call counters, event counters, gauges, object counters.
//
// Header only, so that the application (which stores the counters), the address space (which
// offers them as items) and the OPC objects (which count their calls) share one table without
// linking to each other.
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/com/Types.h"

namespace counters {

// The counter array of the application; ids 0x00..0xA0 are counted in it.
constexpr DWORD kArraySize = 1000;
constexpr DWORD kLastArrayCounter = 0xA0;
constexpr DWORD kLastCounterId = 0xED;

// A run of call counters: the methods of one interface, from firstId on in this order.
struct CallCounterRun {
  DWORD firstId;
  std::string_view prefix;
  std::array<std::string_view, 16> methods;  // empty entries end the run
};

inline constexpr CallCounterRun kCallCounterRuns[] = {
    {0x00, "OPCEventServer_IOPCEventServer_",
     {"GetStatus", "CreateEventSubscription", "QueryAvailableFilters", "QueryEventCategories",
      "QueryConditionNames", "QuerySubConditionNames", "QuerySourceConditions", "QueryEventAttributes",
      "TranslateToItemIDs", "GetConditionState", "EnableConditionByArea", "EnableConditionBySource",
      "DisableConditionByArea", "DisableConditionBySource", "AckCondition", "CreateAreaBrowser"}},
    {0x10, "OPCEventServer_IOPCEventServer2_",
     {"EnableConditionByArea2", "EnableConditionBySource2", "DisableConditionByArea2",
      "DisableConditionBySource2", "GetEnableStateByArea", "GetEnableStateBySource"}},
    {0x16, "OPCEventServer_IOPCCommon_",
     {"SetLocaleID", "GetLocaleID", "QueryAvailableLocaleIDs", "GetErrorString", "SetClientName"}},
    {0x1B, "", {"OPCEventServer_IConnectionPointContainer_", "OPCEventServer_IOPCShutdown_"}},
    {0x1D, "OPCEventSubscription_IOPCEventSubscriptionMgt_",
     {"SetFilter", "GetFilter", "SelectReturnedAttributes", "GetReturnedAttributes", "Refresh",
      "CancelRefresh", "GetState", "SetState"}},
    {0x25, "OPCEventSubscription_IOPCEventSubscriptionMgt2_", {"SetKeepAlive", "GetKeepAlive"}},
    {0x27, "OPCEventSubscription_IOPCEventSink_", {"OnEvent"}},
    {0x28, "OPCEventAreaBrowser_IOPCEventAreaBrowser_",
     {"ChangeBrowsePosition", "BrowseOPCAreas", "GetQualifiedAreaName", "GetQualifiedSourceName"}},
    {0x2C, "OPCServer_IOPCServer_",
     {"AddGroup", "GetErrorString", "GetGroupByName", "GetStatus", "RemoveGroup", "CreateGroupEnumerator"}},
    {0x32, "OPCServer_IOPCCommon_",
     {"SetLocaleID", "GetLocaleID", "QueryAvailableLocaleIDs", "GetErrorString", "SetClientName"}},
    {0x37, "OPCServer_IOPCServerPublicGroups_", {"GetPublicGroupByName", "RemovePublicGroup"}},
    {0x39, "OPCServer_IOPCBrowseServerAddressSpace_",
     {"QueryOrganization", "ChangeBrowsePosition", "BrowseOPCItemIDs", "GetItemID", "BrowseAccessPaths"}},
    {0x3E, "OPCServer_IPersistFile_", {"GetClassID", "IsDirty", "Load", "Save", "SaveCompleted", "GetCurFile"}},
    {0x44, "OPCServer_IOPCItemProperties_", {"QueryAvailableProperties", "GetItemProperties", "LookupItemIDs"}},
    {0x47, "OPCServer_IOPCBrowse_", {"GetProperties", "Browse"}},
    {0x49, "OPCServer_IOPCItemIO_", {"Read", "WriteVQT"}},
    {0x4B, "OPCServer_IConnectionPointContainer_", {"EnumConnectionPoints", "FindConnectionPoint"}},
    {0x4D, "OPCServer_IOPCShutdown_", {"ShutdownRequest"}},
    {0x4E, "OPCEnumGroup_IEnumUnknown_", {"Next", "Skip", "Reset", "Clone"}},
    {0x52, "OPCEnumGroup_IEnumString_", {"Next", "Skip", "Reset", "Clone"}},
    {0x56, "OPCEnumItemID_IEnumString_", {"Next", "Skip", "Reset", "Clone"}},
    {0x5A, "OPCGroup_IOPCItemMgt_",
     {"AddItems", "ValidateItems", "RemoveItems", "SetActiveState", "SetClientHandles", "SetDatatypes",
      "CreateEnumerator"}},
    {0x61, "OPCGroup_IOPCGroupStateMgt_", {"GetState", "SetState", "SetName", "CloneGroup"}},
    {0x65, "OPCGroup_IOPCPublicGroupStateMgt_", {"GetState", "MoveToPublic"}},
    {0x67, "OPCGroup_IOPCSyncIO_", {"Read", "Write"}},
    {0x69, "OPCGroup_IOPCAsyncIO_", {"Read", "Write", "Refresh", "Cancel"}},
    {0x6D, "OPCGroup_IDataObject_",
     {"DAdvise", "DUnadvise", "EnumDAdvise", "GetData", "QueryGetData", "GetDataHere",
      "GetCanonicalFormatEtc", "SetData", "EnumFormatEtc"}},
    {0x76, "OPCGroup_IOPCAsyncIO2_", {"Read", "Write", "Refresh2", "Cancel2", "SetEnable", "GetEnable"}},
    {0x7C, "OPCGroup_IConnectionPointContainer_", {"EnumConnectionPoints", "FindConnectionPoint"}},
    {0x7E, "OPCGroup_IDataAdviseHolder_", {"Advise", "Unadvise", "EnumAdvise", "SendOnDataChange"}},
    {0x82, "OPCGroup_IOPCDataCallback_", {"OnDataChange", "OnReadComplete", "OnWriteComplete", "OnCancelComplete"}},
    {0x86, "OPCGroup_IOPCGroupStateMgt2_", {"SetKeepAlive", "GetKeepAlive"}},
    {0x88, "OPCGroup_IOPCSyncIO2_", {"ReadMaxAge", "WriteVQT"}},
    {0x8A, "OPCGroup_IOPCAsyncIO3_", {"ReadMaxAge", "WriteVQT", "RefreshMaxAge"}},
    {0x8D, "OPCGroup_IOPCItemDeadbandMgt_", {"SetItemDeadband", "GetItemDeadband", "ClearItemDeadband"}},
    {0x90, "OPCGroup_IOPCItemSamplingMgt_",
     {"SetItemSamplingRate", "GetItemSamplingRate", "ClearItemSamplingRate", "SetItemBufferEnable",
      "GetItemBufferEnable"}},
    {0x95, "OPCEnumItem_IEnumOPCItemAttributes_", {"Next", "Skip", "Reset", "Clone"}},
    {0x99, "OPCEnumAccessPath_IEnumString_", {"Next", "Skip", "Reset", "Clone"}},
};

// Counters after the call counters: event counters (0x9D..0xA0, in the array) and gauges
// (0xA1..0xBE, computed when read), in id order from 0x9D.
inline constexpr std::string_view kEventAndGaugeNames[] = {
    "Performance_OPCGroup_IOPCDataCallback_OnDataChange_CPCount",
    "ItemAdd(Total)",
    "ItemAddAccepted",
    "ItemAddRejected",
    "SchedulerTask",
    "SchedulerTask(Total)",
    "RequestedTag(Total)",
    "ReleasedTag(Total)",
    "ComponentNumThreads",
    "DAComponentNumThreads",
    "AEComponentNumThreads",
    "ScheduledComponentTasks",
    "ScheduledDAComponentTasks",
    "ScheduledAEComponentTasks",
    "RunningComponentTasks",
    "RunningDAComponentTasks",
    "RunningAEComponentTasks",
    "CompletedComponentTasks",
    "CompletedDAComponentTasks",
    "CompletedAEComponentTasks",
    "TagDeviceReads",
    "TagDeviceWrite",
    "TagCacheUpdates",
    "DormantTags",
    "RequestedTags",
    "ExpiredTags",
    "GoodTags",
    "BadTags",
    "BackgroundExpiredTags",
    "Tags",
    "ForegroundOnlyTags",
    "BackgroundOnlyTags",
    "ForegroundTags",
    "BackgroundTags",
};
constexpr DWORD kFirstEventCounter = 0x9D;

// Object counters: the live count at 0xBF + i, the total at 0xD4 + i, named "<class>(Total)".
inline constexpr const char* kObjectClassNames[] = {
    "COPCServer",        "COPCGroup",         "COPCSubscriptionGroup", "COPCItem",
    "COPCMemoryNode",    "COPCMemoryBranch",  "COPCMemoryLeaf",        "COPCClassBranch",
    "COPCProperty",      "COPCScanner",       "COPCTag",               "COPCReadOperation",
    "COPCWriteOperation", "COPCChannel",      "COPCAsyncRequest",      "CReadLock",
    "CWriteLock",        "COPCLeafPos",       "COPCBranchPos",         "COPCEventServer",
    "COPCEventSubscription",
};
constexpr DWORD kFirstObjectCounter = 0xBF;
constexpr DWORD kObjectClassCount = sizeof(kObjectClassNames) / sizeof(kObjectClassNames[0]);
constexpr DWORD kFirstObjectTotalCounter = kFirstObjectCounter + kObjectClassCount;  // 0xD4

constexpr DWORD kClearCounters = 0xE9;
constexpr DWORD kCountersClearedDateTime = 0xEA;

// Calls to clients' sinks (OnDataChange and the completions) that a slow or stuck client lost
// because its queue was full, and those that failed: the client had left, had no such object,
// refused the call or did not answer within the line's time-out. The line that
// calls the sinks (server/host) has no application at hand, so it counts them by these names in the
// engine's named counters; the application reads and clears them with the event counters.
constexpr DWORD kCallbacksLost = 0xEB;
constexpr DWORD kCallbacksFailed = 0xEC;
inline constexpr const char* kCallbacksLostName = "CallbacksLost";
inline constexpr const char* kCallbacksFailedName = "CallbacksFailed";

// Calls whose arguments the bus side refused, whole or in part, before the object saw them: arrays
// that must be of one length and are not, a VARIANT that does not decode, an optional argument of
// more than one element or beyond its type, an interface id that is not one. Each is answered with
// its HRESULT (E_INVALIDARG, or S_FALSE with per-item errors); this counts them, as the sink line's
// counters above are counted, by name.
constexpr DWORD kCallsRefused = 0xED;
inline constexpr const char* kCallsRefusedName = "CallsRefused";

// Call counters of the objects of the data-access side.
enum CallCounter : DWORD {
  kServerAddGroup = 0x2C,
  kServerGetErrorString = 0x2D,
  kServerGetGroupByName = 0x2E,
  kServerGetStatus = 0x2F,
  kServerRemoveGroup = 0x30,
  kServerCreateGroupEnumerator = 0x31,
  kEnumGroupUnknownNext = 0x4E,
  kEnumGroupStringNext = 0x52,
  kItemMgtAddItems = 0x5A,
  kItemMgtValidateItems = 0x5B,
  kItemMgtRemoveItems = 0x5C,
  kItemMgtSetActiveState = 0x5D,
  kItemMgtSetClientHandles = 0x5E,
  kItemMgtSetDatatypes = 0x5F,
  kItemMgtCreateEnumerator = 0x60,
  kGroupStateGetState = 0x61,
  kGroupStateSetState = 0x62,
  kGroupStateSetName = 0x63,
  kGroupStateCloneGroup = 0x64,
  kSyncIORead = 0x67,
  kSyncIOWrite = 0x68,
  kAsyncIO2Read = 0x76,
  kAsyncIO2Write = 0x77,
  kAsyncIO2Refresh2 = 0x78,
  kAsyncIO2Cancel2 = 0x79,
  kAsyncIO2SetEnable = 0x7A,
  kAsyncIO2GetEnable = 0x7B,
  kConnectionPointContainerFindConnectionPoint = 0x7D,
  kDataCallbackOnDataChange = 0x82,
  kDataCallbackOnReadComplete = 0x83,
  kDataCallbackOnWriteComplete = 0x84,
  kDataCallbackOnCancelComplete = 0x85,
  kEnumItemNext = 0x95,
  kEnumItemSkip = 0x96,
  kEnumItemReset = 0x97,
  kEnumItemClone = 0x98,
  kOnDataChangeItemCount = 0x9D,
  kItemAddTotal = 0x9E,
  kItemAddAccepted = 0x9F,
  kItemAddRejected = 0xA0,
};
// An enumerator's four methods follow its Next counter: Next, Skip, Reset, Clone.
constexpr DWORD kEnumNext = 0, kEnumSkip = 1, kEnumReset = 2, kEnumClone = 3;

// The name of a counter; empty for an id that names none.
inline std::string CounterName(DWORD id) {
  for (const CallCounterRun& run : kCallCounterRuns) {
    if (id < run.firstId) continue;
    const DWORD index = id - run.firstId;
    if (index < run.methods.size() && !run.methods[index].empty()) {
      return std::string(run.prefix) + std::string(run.methods[index]);
    }
  }
  constexpr DWORD eventCount = sizeof(kEventAndGaugeNames) / sizeof(kEventAndGaugeNames[0]);
  if (id >= kFirstEventCounter && id < kFirstEventCounter + eventCount) {
    return std::string(kEventAndGaugeNames[id - kFirstEventCounter]);
  }
  if (id >= kFirstObjectCounter && id < kFirstObjectTotalCounter) {
    return kObjectClassNames[id - kFirstObjectCounter];
  }
  if (id >= kFirstObjectTotalCounter && id < kFirstObjectTotalCounter + kObjectClassCount) {
    return std::string(kObjectClassNames[id - kFirstObjectTotalCounter]) + "(Total)";
  }
  if (id == kClearCounters) return "_ClearCounters";
  if (id == kCountersClearedDateTime) return "_CountersClearedDateTime";
  if (id == kCallbacksLost) return kCallbacksLostName;
  if (id == kCallbacksFailed) return kCallbacksFailedName;
  if (id == kCallsRefused) return kCallsRefusedName;
  return {};
}

}  // namespace counters
