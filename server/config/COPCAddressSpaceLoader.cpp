// COPCAddressSpaceLoader: the row handlers of the tree tables and the order of a load.
#include "server/config/COPCAddressSpaceLoader.h"

#include <new>

#include "platform/com/TaskAllocator.h"
#include "server/config/BuildCounterTree.h"
#include "server/config/BuildLineHealthTree.h"
#include "server/config/ConfigTableRows.h"
#include "server/serial/SerialPortItems.h"

namespace {

// Rows of these two tables become entries of a named collection instead of children of another
// node, so AddBranchToParent asks this before it looks for a parent.
bool IsTemplateRootTable(ConfigTable table) {
  return table == ConfigTable::Template1FoldersRoot || table == ConfigTable::Template2FoldersRoot;
}

// Separates leaves from branches: HandleRow sends these six tables to HandleDataItemRow, which
// reads them all as DataItemsRow, and builds a BranchRow for the others. A new data item table
// must be added here and in ParentTable.
bool IsDataItemTable(ConfigTable table) {
  switch (table) {
    case ConfigTable::Template1DataItemsRoot:
    case ConfigTable::Template1DataItems:
    case ConfigTable::Template2DataItemsRoot:
    case ConfigTable::Template2DataItems:
    case ConfigTable::DataItemsRoot:
    case ConfigTable::DataItems:
      return true;
    default:
      return false;
  }
}

// Folder tables name their parent either in column 2 (a folder of the same table) or in column 1.
bool IsFolderTable(ConfigTable table) {
  return table == ConfigTable::Template1Folders || table == ConfigTable::Template2Folders ||
         table == ConfigTable::Folders;
}

// The table that column 1 of a row of table points into.
ConfigTable ParentTable(ConfigTable table) {
  // FindParent uses this to pick the key map for a parent ID. For example, a Template1DataItems
  // row with ParentID 12 looks for key 12 among Template1Folders, while a Template1DataItemsRoot
  // row with the same ID looks among Template1FoldersRoot.
  switch (table) {
    case ConfigTable::Template1Folders:
    case ConfigTable::Template1DataItemsRoot:
      return ConfigTable::Template1FoldersRoot;
    case ConfigTable::Template1DataItems:
      return ConfigTable::Template1Folders;
    case ConfigTable::Template2Folders:
    case ConfigTable::Template2DataItemsRoot:
      return ConfigTable::Template2FoldersRoot;
    case ConfigTable::Template2DataItems:
      return ConfigTable::Template2Folders;
    case ConfigTable::Devices:
      return ConfigTable::Ports;
    case ConfigTable::Folders:
    case ConfigTable::DataItemsRoot:
      return ConfigTable::Devices;
    case ConfigTable::DataItems:
      return ConfigTable::Folders;
    // Ports and the template root tables have no parent table. AddBranchToParent places them
    // before FindParent would be called, so this answer is not used for them.
    default:
      return table;
  }
}

// Overwrites an entry that the key already has, which is how a renamed row's new node replaces the
// old one. Allocation failure is turned into an HRESULT here so that the row handlers need no try
// block of their own.
template <class Node>
HRESULT EnterKey(std::map<LONG, ComPtr<Node>>& keys, LONG key, const ComPtr<Node>& node) {
  try {
    keys[key] = node;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

// Finds the node that a row's key names already; a row needs a new node unless that node exists
// under the row's name.
template <class Node>
bool NeedsNewNode(const std::map<LONG, ComPtr<Node>>& keys, LONG key, const std::string& name,
                  ComPtr<Node>& existing) {
  // The caller passes existing empty, and it stays empty for an unknown key. If key 7 holds
  // "Pump", a row 7 named "Pump" gives false and reuses the node; a row 7 named "Valve" gives true
  // with existing set to the old node, which the caller must retire. The comparison is exact, so a
  // change of letter case counts as a rename too.
  if (auto found = keys.find(key); found != keys.end()) existing = found->second;
  std::string existingName;
  if (existing) existing->GetName(existingName);
  return !existing || existingName != name;
}

// A missing table or key gives S_FALSE and a null node. S_FALSE passes SUCCEEDED, so callers must
// compare with S_OK or test the node.
template <class Node>
HRESULT FindKeyed(const std::map<ConfigTable, std::map<LONG, ComPtr<Node>>>& keysByTable, ConfigTable table,
                  LONG key, ComPtr<Node>& node) {
  node = nullptr;
  auto keys = keysByTable.find(table);
  if (keys == keysByTable.end()) return S_FALSE;
  auto found = keys->second.find(key);
  if (found == keys->second.end()) return S_FALSE;
  node = found->second;
  return S_OK;
}

// Devices and Folders rows both name the templates their node attaches.
template <class Row, class Branch>
void TakeTemplateUse(const Row& r, Branch& row) {
  // This flag makes HandleBranchRow call AttachTemplates. Rows of the other branch tables never
  // set it, so their nodes are left out of template attachment.
  row.attachesTemplates = true;
  row.useTemplate1 = r.UseTemplate1;
  row.template1RootId = r.Template1RootID;
  row.useTemplate2 = r.UseTemplate2;
  row.template2RootId = r.Template2RootID;
  row.template2Parameter = r.Template2Parameter;
}

}  // namespace

COPCAddressSpaceLoader::COPCAddressSpaceLoader(COPCConfigStore* store, COPCAddressSpace* space)
    : store_(store), space_(space) {
  // With a null store, or one without the tables interface, tables_ stays empty and Load answers
  // E_NOINTERFACE. The row handlers use tables_ unchecked and rely on that test.
  if (store != nullptr) QueryInterfaceAs(store, IID_IOPCConfigTables, tables_);
}

COPCAddressSpaceLoader::~COPCAddressSpaceLoader() = default;

// The lock is held for the whole load, so FindBranch and FindDataItem on another thread wait until
// it ends and do not see key maps that are half filled.
HRESULT COPCAddressSpaceLoader::Load(DBExchangeMode mode) {
  CCriticalSectionLock guard(lock_);
  if (!tables_) return E_NOINTERFACE;
  if (!space_) return E_POINTER;
  switch (mode) {
    case DBExchangeMode::Full:
      return FullLoad();
    case DBExchangeMode::ChangesOnly:
      return ChangesLoad();
  }
  return E_NOTIMPL;
}

// The tree and the named collections are emptied first, because the steps after it add nodes from
// scratch. The first failure ends the load and leaves whatever was built up to then; nothing is
// rolled back.
HRESULT COPCAddressSpaceLoader::FullLoad() {
  HRESULT hr = space_->EmptyTree();
  if (FAILED(hr)) return hr;
  hr = BuildCounterTree(store_.Get(), space_.Get());
  if (FAILED(hr)) return hr;
  // The order of kTreeTables matters. FindParent sees just the keys entered so far, so a parent
  // table must come before its children, and the template roots must be in their collections
  // before a Devices or Folders row attaches them.
  for (ConfigTable table : kTreeTables) {
    hr = LoadTreeTable(table, DBExchangeMode::Full);
    if (FAILED(hr)) return hr;
  }
  return BuildLineHealthTree(space_.Get());
}

// Works on the existing tree: rows are matched to nodes through the key maps that earlier loads by
// this same loader filled. The counter tree is not built again, whereas the line health tree is
// run through its builder after every successful pass over the tables.
HRESULT COPCAddressSpaceLoader::ChangesLoad() {
  for (ConfigTable table : kTreeTables) {
    HRESULT hr = LoadTreeTable(table, DBExchangeMode::ChangesOnly);
    if (FAILED(hr)) return hr;
  }
  return BuildLineHealthTree(space_.Get());
}

// Connects one table to the generic table loader. states_[table] persists between loads, one state
// per table. A table fills either branchKeys_ or itemKeys_, so clearing both spares a test of its
// kind.
HRESULT COPCAddressSpaceLoader::LoadTreeTable(ConfigTable table, DBExchangeMode mode) {
  auto clearKeys = [this, table] {
    branchKeys_[table].clear();
    itemKeys_[table].clear();
  };
  auto handler = [this, table](const CConfigRecord& record) { return HandleRow(table, record); };
  return LoadConfigTable(*tables_, table, mode, states_[table], clearKeys, handler);
}

// Reduces the differing branch row layouts to one BranchRow, so that creation, renaming and
// placement are written once in HandleBranchRow. The original record is passed along as well,
// because ports and devices read further columns from it in ApplyBranchSettings.
HRESULT COPCAddressSpaceLoader::HandleRow(ConfigTable table, const CConfigRecord& record) {
  if (IsDataItemTable(table)) return HandleDataItemRow(table, record);
  BranchRow row;
  switch (table) {
    case ConfigTable::Template1FoldersRoot:
    case ConfigTable::Template2FoldersRoot: {
      TemplateFoldersRootRow r;
      RowFromRecord(record, r);
      row.key = r.ID;
      row.name = r.Name;
      row.number = r.NodeNumber;
      break;
    }
    case ConfigTable::Template1Folders:
    case ConfigTable::Template2Folders: {
      TemplateFoldersRow r;
      RowFromRecord(record, r);
      row.key = r.ID;
      row.name = r.Name;
      row.number = r.NodeNumber;
      row.nodeFlag = r.NodeFlag;
      row.parentKey = r.RootID;
      row.recursiveParentKey = r.ParentFolderID;
      break;
    }
    case ConfigTable::Ports: {
      PortsRow r;
      RowFromRecord(record, r);
      row.key = r.ID;
      row.name = r.Name;
      row.nodeFlag = r.NodeFlag;
      break;
    }
    case ConfigTable::Devices: {
      DevicesRow r;
      RowFromRecord(record, r);
      row.key = r.ID;
      row.name = r.Name;
      row.number = r.NodeNumber;
      row.nodeFlag = r.NodeFlag;
      row.parentKey = r.PortID;
      TakeTemplateUse(r, row);
      break;
    }
    case ConfigTable::Folders: {
      FoldersRow r;
      RowFromRecord(record, r);
      row.key = r.ID;
      row.name = r.Name;
      row.number = r.NodeNumber;
      row.nodeFlag = r.NodeFlag;
      row.parentKey = r.DeviceID;
      row.recursiveParentKey = r.ParentFolderID;
      TakeTemplateUse(r, row);
      break;
    }
    default:
      return E_INVALIDARG;
  }
  return HandleBranchRow(table, row, record);
}

// Returns null when memory runs out, already counted; HandleBranchRow reports it and answers
// E_OUTOFMEMORY. The class chosen for Ports and Devices must match the table, since
// ApplyBranchSettings casts on the strength of Table().
ComPtr<CDBExchangeBranch> COPCAddressSpaceLoader::MakeBranch(ConfigTable table, const std::string& name) {
  try {
    ComPtr<CDBExchangeBranch> node;
    if (table == ConfigTable::Ports) {
      node = MakeCom<CDBExchangePort>(name);
    } else if (table == ConfigTable::Devices) {
      node = MakeCom<CDBExchangeDevice>(name);
    } else {
      node = MakeCom<CDBExchangeBranch>(name, table);
    }
    node->SetOwner(space_.Get());
    return node;
  } catch (const std::bad_alloc&) {
    CountOutOfMemory();
    return nullptr;
  }
}

// Handles new, updated and renamed rows alike. An unchanged name keeps the node and refreshes its
// settings in place; a new key or a changed name makes a node, which for a rename first takes over
// the old node's children.
HRESULT COPCAddressSpaceLoader::HandleBranchRow(ConfigTable table, const BranchRow& row,
                                                const CConfigRecord& record) {
  auto& keys = branchKeys_[table];
  ComPtr<CDBExchangeBranch> existing;
  const bool isNew = NeedsNewNode(keys, row.key, row.name, existing);
  ComPtr<CDBExchangeBranch> node;
  if (!isNew) {
    node = existing;
  } else {
    node = MakeBranch(table, row.name);
    if (!node) {
      tables_->ReportMessage(kMsgFailedCreatingNode);
      return E_OUTOFMEMORY;
    }
    node->SetKey(row.key);
    if (existing) {
      // The row renames its node: the children go to the new node and the old one is retired alone.
      HRESULT hr = existing->MoveChildrenTo(node.Get());
      if (FAILED(hr)) {
        tables_->ReportMessage(kMsgFailedCreatingNode);
        return hr;
      }
      existing->RetireNode(false, true);
      // The new node takes the old one's place at once: rows below may name it as their parent.
      hr = EnterKey(keys, row.key, node);
      if (FAILED(hr)) return hr;
    }
  }

  // Settings, port items and templates are applied before a new node is added to its parent, so it
  // is already configured when it becomes reachable from there.
  HRESULT hr = ApplyBranchSettings(*node, row, record);
  if (FAILED(hr)) return hr;
  if (table == ConfigTable::Ports) {
    hr = AddPortSettingItems(*node);
    if (FAILED(hr)) return hr;
  }
  if (row.attachesTemplates) AttachTemplates(*node, row);
  // A reused node stays where it is; adding it again would enter the same child twice.
  if (!isNew) return S_OK;
  hr = AddBranchToParent(table, *node, row);
  if (FAILED(hr)) return hr;
  // A fresh key is entered after the node has its place, so a row that fails earlier leaves no key
  // for child rows to find. For a renamed row this writes the same entry again.
  return EnterKey(keys, row.key, node);
}

// Runs for reused nodes too, so an updated row replaces the number, the flag and the port or
// device settings of the node in place.
HRESULT COPCAddressSpaceLoader::ApplyBranchSettings(CDBExchangeBranch& node, const BranchRow& row,
                                                    const CConfigRecord& record) {
  node.SetNumber(row.number);
  node.SetNodeFlag(row.nodeFlag);
  if (node.Table() == ConfigTable::Ports) {
    PortsRow ports;
    RowFromRecord(record, ports);
    static_cast<CDBExchangePort&>(node).ApplyRow(ports);
  } else if (node.Table() == ConfigTable::Devices) {
    DevicesRow devices;
    RowFromRecord(record, devices);
    // The row's ID is translated before the lookup, so the key searched may differ from
    // DeviceParametersID. A note is written just for a nonzero ID without a set; an ID of 0 names
    // nothing and passes silently. In both cases ApplyRow receives a null set.
    const LONG setKey = CDBExchangeDevice::EffectiveParametersKey(devices.DeviceParametersID);
    ComPtr<IUnknown> parameterSet = FindDefinition(ConfigTable::DeviceParameters, setKey);
    if (!parameterSet && devices.DeviceParametersID != 0) {
      Note(ConfigTable::Devices, row.key, row.name,
           "DeviceParametersID " + std::to_string(devices.DeviceParametersID) +
               " names no DeviceParameters row; the CPU type's built-in limits apply");
    }
    static_cast<CDBExchangeDevice&>(node).ApplyRow(devices, parameterSet.Get());
  }
  return S_OK;
}

HRESULT COPCAddressSpaceLoader::AddPortSettingItems(CDBExchangeBranch& port) {
  // Items that are there already (an updated row, or the children a renamed port handed over) are
  // kept, so a port never shows a setting twice.
  HRESULT hr;
  // The exception becomes an HRESULT first, so that one report below covers both kinds of failure.
  try {
    hr = AddSerialPortSettingItems(&port);
  } catch (const std::bad_alloc&) {
    hr = CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  if (FAILED(hr)) tables_->ReportMessage(kMsgFailedAddingNode);
  return hr;
}

void COPCAddressSpaceLoader::AttachTemplates(CDBExchangeBranch& node, const BranchRow& row) {
  // A row that attaches nothing (or a template that is gone) leaves the node without a template.
  node.SetTemplate(nullptr);
  // Cleared along with the template, so that a reused node whose row has switched from template 2
  // to template 1 does not keep the old parameter.
  node.SetTemplate2Parameter(std::nullopt);
  const char* collection = nullptr;
  LONG rootKey = 0;
  // Template 1 wins when both are usable: with root IDs 5 and 7 and both flags set, row 5 of the
  // first collection is attached and 7 is ignored. A set flag with root ID 0 does not count, so
  // template 2 is then tried.
  if (row.useTemplate1 && row.template1RootId != 0) {
    collection = COPCAddressSpace::kTemplate1Collection;
    rootKey = row.template1RootId;
  } else if (row.useTemplate2 && row.template2RootId != 0) {
    collection = COPCAddressSpace::kTemplate2Collection;
    rootKey = row.template2RootId;
    node.SetTemplate2Parameter(row.template2Parameter);
  }
  if (collection == nullptr) return;
  // A failed attachment costs a note and not the row: the node still loads, and so can its
  // children.
  if (FAILED(space_->AttachTemplate(&node, collection, rootKey))) {
    Note(node.Table(), row.key, row.name,
         std::string("the ") + collection + " row " + std::to_string(rootKey) +
             " does not exist or cannot be attached; nothing is attached");
  }
}

HRESULT COPCAddressSpaceLoader::FindParent(ConfigTable table, LONG parentKey, LONG recursiveParentKey,
                                           ComPtr<CDBExchangeBranch>& parent) {
  parent = nullptr;
  // A nonzero parent folder takes precedence. A Folders row with DeviceID 3 and ParentFolderID 12
  // goes below folder 12 and its DeviceID is not consulted; with ParentFolderID 0 it goes below
  // device 3. Within a folder table, the parent's row must therefore have been handled before the
  // child's.
  const bool recursive = IsFolderTable(table) && recursiveParentKey != 0;
  auto& keys = branchKeys_[recursive ? table : ParentTable(table)];
  auto found = keys.find(recursive ? recursiveParentKey : parentKey);
  if (found == keys.end()) {
    // The two messages tell which of the row's parent columns could not be resolved. parent stays
    // null.
    tables_->ReportMessage(recursive ? kMsgFailedRecursiveParent : kMsgFailedParent);
    return E_INVALIDARG;
  }
  parent = found->second;
  return S_OK;
}

HRESULT COPCAddressSpaceLoader::AddBranchToParent(ConfigTable table, CDBExchangeBranch& node,
                                                  const BranchRow& row) {
  HRESULT hr;
  // Template roots are not hung below the root branch. They are filed under collection name and
  // row ID, the same pair that AttachTemplates passes to the address space later.
  if (IsTemplateRootTable(table)) {
    hr = space_->AddToCollection(table == ConfigTable::Template1FoldersRoot
                                     ? COPCAddressSpace::kTemplate1Collection
                                     : COPCAddressSpace::kTemplate2Collection,
                                 row.key, &node);
  } else if (table == ConfigTable::Ports) {
    hr = space_->Root()->AddChildBranch(&node);
  } else {
    ComPtr<CDBExchangeBranch> parent;
    hr = FindParent(table, row.parentKey, row.recursiveParentKey, parent);
    // FindParent has reported its own message, so this returns before the general one below.
    if (FAILED(hr)) return hr;
    hr = parent->AddChildBranch(&node);
  }
  if (FAILED(hr)) tables_->ReportMessage(kMsgFailedAddingNode);
  return hr;
}

// The leaf counterpart of HandleBranchRow: it finds or makes the item, resolves the definitions
// its row names, applies the row and then places a new item below its parent. A definition that
// cannot be found leaves its link empty and adds a note, while a failing ApplyRow or a missing
// parent fails the row.
HRESULT COPCAddressSpaceLoader::HandleDataItemRow(ConfigTable table, const CConfigRecord& record) {
  DataItemsRow row;
  RowFromRecord(record, row);
  auto& keys = itemKeys_[table];
  ComPtr<CDBExchangeDataItem> existing;
  const bool isNew = NeedsNewNode(keys, row.ID, row.Name, existing);
  ComPtr<CDBExchangeDataItem> node;
  if (!isNew) {
    node = existing;
  } else {
    try {
      node = MakeCom<CDBExchangeDataItem>(row.Name, table);
    } catch (const std::bad_alloc&) {
      CountOutOfMemory();
      tables_->ReportMessage(kMsgFailedCreatingNode);
      return E_OUTOFMEMORY;
    }
    node->SetOwner(space_.Get());
    node->SetKey(row.ID);
    // A leaf has no children to hand over, so a rename just retires the old item and gives its key
    // to the new one.
    if (existing) {
      existing->RetireNode(false, true);
      HRESULT hr = EnterKey(keys, row.ID, node);
      if (FAILED(hr)) return hr;
    }
  }
  node->SetNumber(row.NodeNumber);

  CDBExchangeDataItem::Links links;
  // With UseConversion off the ID is ignored, even if it names no row, and no note is written.
  if (row.UseConversion && row.ConversionID != 0) {
    if (ComPtr<IUnknown> found = FindDefinition(ConfigTable::Conversions, row.ConversionID)) {
      QueryInterfaceAs(found.Get(), IID_IOPCConversion, links.conversion);
    }
    // Also true when a definition was found that does not offer the conversion interface.
    if (!links.conversion) {
      Note(table, row.ID, row.Name,
           "ConversionID " + std::to_string(row.ConversionID) + " names no Conversions row");
    }
  }
  // Key 0 is looked up too: a SimulationSignals row of key 0 simulates every item that names none.
  if (ComPtr<IUnknown> found = FindDefinition(ConfigTable::SimulationSignals, row.SimulationSignalID)) {
    QueryInterfaceAs(found.Get(), IID_IOPCSimulationSignal, links.simulationSignal);
  } else if (row.SimulationSignalID != 0) {
    // ID 0 without a matching row is the ordinary case of an item that is not simulated, so it
    // gets no note.
    Note(table, row.ID, row.Name,
         "SimulationSignalID " + std::to_string(row.SimulationSignalID) + " names no SimulationSignals row");
  }
  if (row.DigitalAlarmID != 0) {
    links.digitalAlarm = FindDefinition(ConfigTable::DigitalAlarmDefinitions, row.DigitalAlarmID);
    if (!links.digitalAlarm) {
      Note(table, row.ID, row.Name,
           "DigitalAlarmID " + std::to_string(row.DigitalAlarmID) + " names no DigitalAlarmDefinitions row");
    }
  }
  if (row.LimitAlarmID != 0) {
    links.limitAlarm = FindDefinition(ConfigTable::LimitAlarmDefinitions, row.LimitAlarmID);
    if (!links.limitAlarm) {
      Note(table, row.ID, row.Name,
           "LimitAlarmID " + std::to_string(row.LimitAlarmID) + " names no LimitAlarmDefinitions row");
    }
  }

  std::string staticValueProblem;
  HRESULT hr = node->ApplyRow(row, links, &staticValueProblem);
  if (FAILED(hr)) {
    // E_FAIL from ApplyRow is taken to mean an unknown DataFormat and is explained in a note;
    // other failures are passed on without one. Either way a new item has not been given to a
    // parent yet.
    if (hr == E_FAIL) {
      Note(table, row.ID, row.Name,
           "DataFormat " + std::to_string(row.DataFormat) +
               " is not a data format (1, 3, 4, 7, 8, 10, 16, 20 or 21)");
    }
    return hr;
  }
  // A problem with the static value is noted without failing the row.
  if (!staticValueProblem.empty()) Note(table, row.ID, row.Name, staticValueProblem);

  // Data item tables are not folder tables, so the recursive key is passed as 0 and ParentTable
  // alone decides where to look: a Template2DataItemsRoot row with ParentID 4 goes below key 4 of
  // Template2FoldersRoot.
  if (isNew) {
    ComPtr<CDBExchangeBranch> parent;
    hr = FindParent(table, row.ParentID, 0, parent);
    if (FAILED(hr)) return hr;
    hr = parent->AddChildLeaf(node.Get());
    if (FAILED(hr)) {
      tables_->ReportMessage(kMsgFailedAddingNode);
      return hr;
    }
    hr = EnterKey(keys, row.ID, node);
    if (FAILED(hr)) return hr;
  }
  // The item loads all the same (it reads bad); the note says why its driver cannot serve it.
  const std::string driverProblem = space_->DataItemProblem(node.Get());
  // Asked after placement, because the hook judges an item by its position in the tree, and asked
  // for updated rows too, since new settings can change the answer.
  if (!driverProblem.empty()) Note(table, row.ID, row.Name, driverProblem);
  return S_OK;
}

// Anything but S_OK counts as not found, including other success codes, so callers need to test
// just the pointer.
ComPtr<IUnknown> COPCAddressSpaceLoader::FindDefinition(ConfigTable table, LONG key) {
  ComPtr<IUnknown> definition;
  if (tables_->FindDefinition(table, key, definition) != S_OK) return nullptr;
  return definition;
}

// Puts the table, key and name in front of each note so that the row can be found: key 7 named
// Pump gives the table name followed by "ID 7 (Pump): " and the text.
void COPCAddressSpaceLoader::Note(ConfigTable table, LONG key, const std::string& name,
                                  const std::string& text) {
  tables_->ReportNote(std::string(ConfigTableName(table)) + " ID " + std::to_string(key) + " (" + name +
                      "): " + text);
}

// Answers S_FALSE with a null branch for an unknown key, and waits while a load is running.
HRESULT COPCAddressSpaceLoader::FindBranch(ConfigTable table, LONG key, ComPtr<CDBExchangeBranch>& branch) {
  CCriticalSectionLock guard(lock_);
  return FindKeyed(branchKeys_, table, key, branch);
}

HRESULT COPCAddressSpaceLoader::FindDataItem(ConfigTable table, LONG key, ComPtr<CDBExchangeDataItem>& item) {
  CCriticalSectionLock guard(lock_);
  return FindKeyed(itemKeys_, table, key, item);
}

// Null arguments or a lack of memory leave *loader null. Passing no loader pointer is allowed; the
// loader is then released on return.
HRESULT LoadAddressSpace(COPCConfigStore* store, COPCAddressSpace* space,
                         ComPtr<COPCAddressSpaceLoader>* loader) {
  if (loader != nullptr) *loader = nullptr;
  if (store == nullptr || space == nullptr) return E_POINTER;
  ComPtr<COPCAddressSpaceLoader> created;
  try {
    created = MakeCom<COPCAddressSpaceLoader>(store, space);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  HRESULT hr = created->Load(DBExchangeMode::Full);
  // Handed out even when the load failed, so the caller must go by the returned HRESULT and not by
  // the pointer. Later change loads need this same object, because its key maps tie rows to the
  // nodes already built.
  if (loader != nullptr) *loader = created;
  return hr;
}
