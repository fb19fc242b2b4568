// The server's counters by id (0x00 to 0xEA) and their names, as the management interface numbers them.
"use strict";

// Call counters: each row's methods take consecutive ids from its first id.
const CALLS = [
  [0x00, "OPCEventServer_IOPCEventServer_", "GetStatus CreateEventSubscription QueryAvailableFilters QueryEventCategories QueryConditionNames QuerySubConditionNames QuerySourceConditions QueryEventAttributes TranslateToItemIDs GetConditionState EnableConditionByArea EnableConditionBySource DisableConditionByArea DisableConditionBySource AckCondition CreateAreaBrowser"],
  [0x10, "OPCEventServer_IOPCEventServer2_", "EnableConditionByArea2 EnableConditionBySource2 DisableConditionByArea2 DisableConditionBySource2 GetEnableStateByArea GetEnableStateBySource"],
  [0x16, "OPCEventServer_IOPCCommon_", "SetLocaleID GetLocaleID QueryAvailableLocaleIDs GetErrorString SetClientName"],
  [0x1b, "", "OPCEventServer_IConnectionPointContainer_ OPCEventServer_IOPCShutdown_"],
  [0x1d, "OPCEventSubscription_IOPCEventSubscriptionMgt_", "SetFilter GetFilter SelectReturnedAttributes GetReturnedAttributes Refresh CancelRefresh GetState SetState"],
  [0x25, "OPCEventSubscription_IOPCEventSubscriptionMgt2_", "SetKeepAlive GetKeepAlive"],
  [0x27, "OPCEventSubscription_IOPCEventSink_", "OnEvent"],
  [0x28, "OPCEventAreaBrowser_IOPCEventAreaBrowser_", "ChangeBrowsePosition BrowseOPCAreas GetQualifiedAreaName GetQualifiedSourceName"],
  [0x2c, "OPCServer_IOPCServer_", "AddGroup GetErrorString GetGroupByName GetStatus RemoveGroup CreateGroupEnumerator"],
  [0x32, "OPCServer_IOPCCommon_", "SetLocaleID GetLocaleID QueryAvailableLocaleIDs GetErrorString SetClientName"],
  [0x37, "OPCServer_IOPCServerPublicGroups_", "GetPublicGroupByName RemovePublicGroup"],
  [0x39, "OPCServer_IOPCBrowseServerAddressSpace_", "QueryOrganization ChangeBrowsePosition BrowseOPCItemIDs GetItemID BrowseAccessPaths"],
  [0x3e, "OPCServer_IPersistFile_", "GetClassID IsDirty Load Save SaveCompleted GetCurFile"],
  [0x44, "OPCServer_IOPCItemProperties_", "QueryAvailableProperties GetItemProperties LookupItemIDs"],
  [0x47, "OPCServer_IOPCBrowse_", "GetProperties Browse"],
  [0x49, "OPCServer_IOPCItemIO_", "Read WriteVQT"],
  [0x4b, "OPCServer_IConnectionPointContainer_", "EnumConnectionPoints FindConnectionPoint"],
  [0x4d, "OPCServer_IOPCShutdown_", "ShutdownRequest"],
  [0x4e, "OPCEnumGroup_IEnumUnknown_", "Next Skip Reset Clone"],
  [0x52, "OPCEnumGroup_IEnumString_", "Next Skip Reset Clone"],
  [0x56, "OPCEnumItemID_IEnumString_", "Next Skip Reset Clone"],
  [0x5a, "OPCGroup_IOPCItemMgt_", "AddItems ValidateItems RemoveItems SetActiveState SetClientHandles SetDatatypes CreateEnumerator"],
  [0x61, "OPCGroup_IOPCGroupStateMgt_", "GetState SetState SetName CloneGroup"],
  [0x65, "OPCGroup_IOPCPublicGroupStateMgt_", "GetState MoveToPublic"],
  [0x67, "OPCGroup_IOPCSyncIO_", "Read Write"],
  [0x69, "OPCGroup_IOPCAsyncIO_", "Read Write Refresh Cancel"],
  [0x6d, "OPCGroup_IDataObject_", "DAdvise DUnadvise EnumDAdvise GetData QueryGetData GetDataHere GetCanonicalFormatEtc SetData EnumFormatEtc"],
  [0x76, "OPCGroup_IOPCAsyncIO2_", "Read Write Refresh2 Cancel2 SetEnable GetEnable"],
  [0x7c, "OPCGroup_IConnectionPointContainer_", "EnumConnectionPoints FindConnectionPoint"],
  [0x7e, "OPCGroup_IDataAdviseHolder_", "Advise Unadvise EnumAdvise SendOnDataChange"],
  [0x82, "OPCGroup_IOPCDataCallback_", "OnDataChange OnReadComplete OnWriteComplete OnCancelComplete"],
  [0x86, "OPCGroup_IOPCGroupStateMgt2_", "SetKeepAlive GetKeepAlive"],
  [0x88, "OPCGroup_IOPCSyncIO2_", "ReadMaxAge WriteVQT"],
  [0x8a, "OPCGroup_IOPCAsyncIO3_", "ReadMaxAge WriteVQT RefreshMaxAge"],
  [0x8d, "OPCGroup_IOPCItemDeadbandMgt_", "SetItemDeadband GetItemDeadband ClearItemDeadband"],
  [0x90, "OPCGroup_IOPCItemSamplingMgt_", "SetItemSamplingRate GetItemSamplingRate ClearItemSamplingRate SetItemBufferEnable GetItemBufferEnable"],
  [0x95, "OPCEnumItem_IEnumOPCItemAttributes_", "Next Skip Reset Clone"],
  [0x99, "OPCEnumAccessPath_IEnumString_", "Next Skip Reset Clone"],
];

const OTHERS = [
  [0x9d, "Performance_OPCGroup_IOPCDataCallback_OnDataChange_CPCount ItemAdd(Total) ItemAddAccepted ItemAddRejected SchedulerTask SchedulerTask(Total) RequestedTag(Total) ReleasedTag(Total) ComponentNumThreads DAComponentNumThreads AEComponentNumThreads ScheduledComponentTasks ScheduledDAComponentTasks ScheduledAEComponentTasks RunningComponentTasks RunningDAComponentTasks RunningAEComponentTasks CompletedComponentTasks CompletedDAComponentTasks CompletedAEComponentTasks TagDeviceReads TagDeviceWrite TagCacheUpdates DormantTags RequestedTags ExpiredTags GoodTags BadTags BackgroundExpiredTags Tags ForegroundOnlyTags BackgroundOnlyTags ForegroundTags BackgroundTags"],
];

const CLASSES = "COPCServer COPCGroup COPCSubscriptionGroup COPCItem COPCMemoryNode COPCMemoryBranch COPCMemoryLeaf COPCClassBranch COPCProperty COPCScanner COPCTag COPCReadOperation COPCWriteOperation COPCChannel COPCAsyncRequest CReadLock CWriteLock COPCLeafPos COPCBranchPos COPCEventServer COPCEventSubscription".split(" ");
const FIRST_LIVE = 0xbf;
const LAST_ID = 0xea;

function buildNames() {
  const names = new Map();
  for (const [first, prefix, methods] of CALLS) methods.split(" ").forEach((m, i) => names.set(first + i, prefix + m));
  for (const [first, list] of OTHERS) list.split(" ").forEach((n, i) => names.set(first + i, n));
  CLASSES.forEach((c, i) => {
    names.set(FIRST_LIVE + i, c);
    names.set(FIRST_LIVE + CLASSES.length + i, `${c}(Total)`);
  });
  names.set(0xe9, "_ClearCounters");
  names.set(0xea, "_CountersClearedDateTime");
  return names;
}

// id -> name for every id from 0x00 to 0xEA.
const COUNTER_NAMES = buildNames();

// The ids whose values the management interface reads as counters (the two special items excluded).
const COUNTER_IDS = [...COUNTER_NAMES.keys()].filter((id) => id < 0xe9).sort((a, b) => a - b);

module.exports = { COUNTER_NAMES, COUNTER_IDS, LAST_ID };
