// A configuration loaded through the store and the "DBExchange" loader, and what browsing shows of it.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfigText.h"
#include "interfaces/OpcDa.h"
#include "server/config/CKoyoConfigStore.h"
#include "server/config/COPCAddressSpaceLoader.h"
#include "server/config/COPCEnumItemID.h"
#include "server/serial/SerialPortItems.h"

struct LoadedConfiguration {
  HRESULT openResult = E_UNEXPECTED;  // the store's open
  HRESULT loadResult = E_UNEXPECTED;  // the tree load (not run when the open failed)
  ComPtr<CKoyoConfigStore> store;
  ComPtr<COPCAddressSpace> space;
  ComPtr<COPCAddressSpaceLoader> loader;

  HRESULT Result() const { return FAILED(openResult) ? openResult : loadResult; }

  std::vector<std::string> MessageTexts(bool notes = false) const {
    std::vector<std::string> texts;
    for (const ConfigLoadMessage& message : store->Messages())
      if (message.isNote == notes) texts.push_back(message.text);
    return texts;
  }

  // Every visible leaf's item ID, as a client's OPC_FLAT browse from the root lists them.
  std::vector<std::string> FlatItemIds() const {
    std::vector<std::string> ids;
    if (!space) return ids;
    auto enumerator = MakeCom<COPCEnumItemID>();
    enumerator->SetAddressSpace(space.Get());
    enumerator->SetPosition(space->RootPosition().Get());
    enumerator->SetBrowseFilterType(OPC_FLAT);
    std::string id;
    ULONG fetched = 0;
    while (enumerator->Next(1, &id, &fetched) == S_OK && fetched == 1) ids.push_back(id);
    return ids;
  }

  // FlatItemIds without the eight port setting items that every port carries.
  std::vector<std::string> FlatDataItemIds() const {
    std::vector<std::string> ids;
    for (const std::string& id : FlatItemIds()) {
      ComPtr<CSerialPortSettingLeaf> setting;
      if (FAILED(QueryInterfaceAs(Leaf(id).Get(), IID_CSerialPortSettingLeaf, setting))) ids.push_back(id);
    }
    return ids;
  }

  // Names of the visible child branches of the branch an item ID names ("" for the root).
  std::vector<std::string> BranchNames(const std::string& itemId) const {
    std::vector<ComPtr<COPCBranchPos>> path;
    std::vector<std::string> names;
    if (FAILED(space->ResolvePathPositions(itemId, path))) return names;
    ComPtr<COPCBranchPos> child;
    path.back()->FirstChildBranch(child);
    while (child) {
      std::string name;
      child->Node()->GetName(name);
      names.push_back(name);
      ComPtr<COPCBranchPos> next;
      child->NextSibling(next);
      child = next;
    }
    return names;
  }

  // The leaf node an item ID names, or null.
  ComPtr<COPCMemoryLeaf> Leaf(const std::string& itemId) const {
    std::vector<ComPtr<COPCBranchPos>> path;
    ComPtr<COPCLeafPos> leaf;
    if (FAILED(space->ResolveLeafPathPositions(itemId, path, leaf))) return nullptr;
    return leaf->Node();
  }

  ComPtr<CDBExchangeDataItem> Item(const std::string& itemId) const {
    ComPtr<CDBExchangeDataItem> item;
    if (ComPtr<COPCMemoryLeaf> leaf = Leaf(itemId))
      QueryInterfaceAs(leaf.Get(), IID_CDBExchangeDataItem, item);
    return item;
  }

  ComPtr<CDBExchangeBranch> Branch(const std::string& itemId) const {
    std::vector<ComPtr<COPCBranchPos>> path;
    ComPtr<CDBExchangeBranch> branch;
    if (SUCCEEDED(space->ResolvePathPositions(itemId, path)))
      QueryInterfaceAs(path.back()->Node(), IID_CDBExchangeBranch, branch);
    return branch;
  }
};

// Opens a store on path and, when that succeeds, loads its tree.
inline LoadedConfiguration LoadConfigurationFile(const std::string& path) {
  LoadedConfiguration loaded;
  loaded.store = MakeCom<CKoyoConfigStore>();
  loaded.openResult = loaded.store->Load(path, STGM_READ);
  if (FAILED(loaded.openResult)) return loaded;
  EXPECT_EQ(loaded.store->CreateAddressSpace(loaded.space), S_OK);
  loaded.loadResult = LoadAddressSpace(loaded.store.Get(), loaded.space.Get(), &loaded.loader);
  return loaded;
}

inline LoadedConfiguration LoadConfigurationText(const std::string& text) {
  configtext::TempFile file(text);
  return LoadConfigurationFile(file.Path());
}
