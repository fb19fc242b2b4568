// COPCAddressSpaceLoader: the "DBExchange" loader, which builds the address-space tree from the
// thirteen tree tables of a configuration store.
//
// Usage (the data-access side, once it has the store and its address space):
//   ComPtr<COPCAddressSpace> space;
//   store->CreateAddressSpace(space);
//   HRESULT hr = LoadAddressSpace(store, space.Get());  // full load; messages go to the store
//
// A full load empties the tree below the root, runs BuildCounterTree, then loads Template1FoldersRoot,
// Template1Folders, Template1DataItemsRoot, Template1DataItems, the same four of Template2, Ports,
// Devices, Folders, DataItemsRoot and DataItems in this order. The first failure stops the load and
// is returned after its message; what was loaded before stays in the tree. Every port node gets the
// eight read-only port setting items of the serial layer (FileName, BaudRate, ... StopBits). Every load
// ends with BuildLineHealthTree, which gives each port and device its traffic counter items.
#pragma once
#include <map>

#include "platform/com/Unknown.h"
#include "platform/sync/Sync.h"
#include "server/config/COPCAddressSpace.h"
#include "server/config/COPCConfigStore.h"
#include "server/config/DBExchangeBranches.h"
#include "server/config/DBExchangeDataItem.h"
#include "server/config/DBExchangeStore.h"
#include "server/config/DBExchangeTableLoad.h"

class COPCAddressSpaceLoader : public CUnknown {
 public:
  // The store must offer IOPCConfigTables (CKoyoConfigStore does); Load answers E_NOINTERFACE
  // otherwise.
  COPCAddressSpaceLoader(COPCConfigStore* store, COPCAddressSpace* space);
  ~COPCAddressSpaceLoader() override;

  // Full or changes-only load; E_NOTIMPL for any other mode.
  HRESULT Load(DBExchangeMode mode);

  // The node that the row of key made in a tree table (S_FALSE and null when there is none).
  HRESULT FindBranch(ConfigTable table, LONG key, ComPtr<CDBExchangeBranch>& branch);
  HRESULT FindDataItem(ConfigTable table, LONG key, ComPtr<CDBExchangeDataItem>& item);

 private:
  // What a branch row gives its node, whatever its table.
  struct BranchRow {
    LONG key = 0;
    std::string name;
    LONG number = 0;
    bool nodeFlag = false;
    LONG parentKey = 0;           // column 1: the row of the level above
    LONG recursiveParentKey = 0;  // folders: column 2, a folder of the same table
    bool attachesTemplates = false;
    bool useTemplate1 = false;
    LONG template1RootId = 0;
    bool useTemplate2 = false;
    LONG template2RootId = 0;
    WORD template2Parameter = 0;
  };

  HRESULT FullLoad();
  HRESULT ChangesLoad();
  HRESULT LoadTreeTable(ConfigTable table, DBExchangeMode mode);
  HRESULT HandleRow(ConfigTable table, const CConfigRecord& record);
  HRESULT HandleBranchRow(ConfigTable table, const BranchRow& row, const CConfigRecord& record);
  HRESULT HandleDataItemRow(ConfigTable table, const CConfigRecord& record);
  HRESULT ApplyBranchSettings(CDBExchangeBranch& node, const BranchRow& row, const CConfigRecord& record);
  HRESULT AddPortSettingItems(CDBExchangeBranch& port);
  void AttachTemplates(CDBExchangeBranch& node, const BranchRow& row);
  HRESULT AddBranchToParent(ConfigTable table, CDBExchangeBranch& node, const BranchRow& row);
  HRESULT FindParent(ConfigTable table, LONG parentKey, LONG recursiveParentKey,
                     ComPtr<CDBExchangeBranch>& parent);
  ComPtr<IUnknown> FindDefinition(ConfigTable table, LONG key);
  ComPtr<CDBExchangeBranch> MakeBranch(ConfigTable table, const std::string& name);
  void Note(ConfigTable table, LONG key, const std::string& name, const std::string& text);

  CCriticalSection lock_;
  ComPtr<COPCConfigStore> store_;
  ComPtr<IOPCConfigTables> tables_;
  ComPtr<COPCAddressSpace> space_;
  std::map<ConfigTable, std::map<LONG, ComPtr<CDBExchangeBranch>>> branchKeys_;
  std::map<ConfigTable, std::map<LONG, ComPtr<CDBExchangeDataItem>>> itemKeys_;
  std::map<ConfigTable, DBExchangeTableState> states_;
};

// A full load of space from store with a new loader; loader (when given) receives it for later
// changes-only loads.
HRESULT LoadAddressSpace(COPCConfigStore* store, COPCAddressSpace* space,
                         ComPtr<COPCAddressSpaceLoader>* loader = nullptr);
