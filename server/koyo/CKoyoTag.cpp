// CKoyoTag: configuration, registration and value conversion of a Koyo data item's tag.
#include "server/koyo/CKoyoTag.h"

#include <algorithm>

#include "platform/time/Time.h"
#include "server/config/DBExchangeBranches.h"
#include "server/config/DBExchangeDataItem.h"
#include "server/engine/COPCChannel.h"
#include "server/engine/COPCReadOperation.h"
#include "server/engine/COPCWriteOperation.h"
#include "server/koyo/IKoyoRangeRegistry.h"
#include "server/koyo/KoyoDeviceParameters.h"
#include "server/koyo/KoyoMemoryMap.h"
#include "server/koyo/KoyoValues.h"

namespace {

// Ties a configured data item to elements in a device's memory. ReadConfiguration resolves the
// route to a device, its wire settings and an element address, and stores them as one snapshot
// under configLock_. When an operation collects its members, Register turns the snapshot into a
// range in the operation's registry; ReadValue and WriteValue later use the snapshot to convert
// values through that operation. Each of them works on its own copy, so a refresh on another
// thread cannot mix old and new settings within a call.
bool IsTemplateItemTable(ConfigTable table) {
  return table == ConfigTable::Template1DataItemsRoot || table == ConfigTable::Template1DataItems ||
         table == ConfigTable::Template2DataItemsRoot || table == ConfigTable::Template2DataItems;
}

// The offset of a template item: the Template2 parameter of the nearest branch above it that has
// one. The walk ends at the branch that attached the template (a device or folder of the
// configuration's own tree): a Template1 attachment has no offset, and branches above the attaching
// one belong to other attachments.
WORD TemplateOffset(const std::vector<ComPtr<COPCMemoryBranch>>& route) {
  // The route runs from the top down, so the reverse walk starts at the branch nearest the item.
  for (auto it = route.rbegin(); it != route.rend(); ++it) {
    ComPtr<CDBExchangeBranch> branch;
    if (FAILED(QueryInterfaceAs(it->Get(), IID_CDBExchangeBranch, branch))) continue;
    // A parameter that is set to 0 also ends the walk; only an absent one lets it go on.
    if (std::optional<WORD> offset = branch->Template2Parameter()) return *offset;
    const ConfigTable table = branch->Table();
    if (table == ConfigTable::Devices || table == ConfigTable::Folders) return 0;
  }
  return 0;
}

// True when the value (0, or 2, 3, 4 which read through it) is among the ids.
bool AsksForValue(DWORD count, const DWORD* propertyIds) {
  if (propertyIds == nullptr) return false;
  for (DWORD i = 0; i < count; ++i) {
    if (propertyIds[i] <= 4 && propertyIds[i] != 1) return true;
  }
  return false;
}

// The parents of the item up to, not including, the parentless root.
std::vector<ComPtr<COPCMemoryBranch>> ParentRoute(COPCMemoryLeaf* leaf) {
  std::vector<ComPtr<COPCMemoryBranch>> route;
  if (leaf == nullptr) return route;
  ComPtr<COPCMemoryNode> node;
  leaf->GetParent(node);
  while (node) {
    ComPtr<COPCMemoryNode> parent;
    node->GetParent(parent);
    if (!parent) break;
    ComPtr<COPCMemoryBranch> branch;
    // Climbing meets the nearest parent first. Inserting at the front gives the top-down order
    // that route[1] in ReadConfiguration and the reverse walk in TemplateOffset rely on.
    if (SUCCEEDED(QueryInterfaceAs(node.Get(), IID_COPCMemoryBranch, branch)))
      route.insert(route.begin(), branch);
    node = parent;
  }
  return route;
}

// Compares the nodes by identity, not by name. The four-iterator std::equal also returns false for
// routes of different lengths.
bool SameRoute(const std::vector<ComPtr<COPCMemoryBranch>>& a, const std::vector<ComPtr<COPCMemoryBranch>>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x.Get() == y.Get(); });
}

}  // namespace

HRESULT CKoyoTag::CreateForLeaf(COPCAddressSpace* space, LeafHandle leaf, ComPtr<CKoyoTag>& tag) {
  if (space == nullptr) return E_INVALIDARG;
  std::vector<ComPtr<COPCMemoryBranch>> route;
  ComPtr<COPCMemoryLeaf> node;
  HRESULT hr = space->GetLeafRoute(leaf, &route, &node);
  if (FAILED(hr)) return hr;
  ComPtr<CKoyoTag> created = MakeCom<CKoyoTag>();
  // Only a route other than the item's parents (a template's item) is kept.
  if (!SameRoute(route, ParentRoute(node.Get()))) created->SetRoute(std::move(route));
  std::vector<DWORD> propertyIds;
  // A failed property query is not fatal: the tag is then initialised with an empty list.
  if (FAILED(node->QueryAvailableProperties(propertyIds))) propertyIds.clear();
  // The handle is released once the hook returns, so the tag does not keep it.
  hr = created->Initialize(node.Get(), static_cast<DWORD>(propertyIds.size()), propertyIds.data(), 0);
  if (FAILED(hr)) return hr;
  // Handed out only after Initialize succeeded; on a failure the caller's pointer stays as it was.
  tag = std::move(created);
  return S_OK;
}

void CKoyoTag::SetRoute(std::vector<ComPtr<COPCMemoryBranch>> route) {
  std::lock_guard<CLeafLock> guard(configLock_);
  route_ = std::move(route);
  hasRoute_ = true;
}

void* CKoyoTag::GetInterface(REFIID iid) {
  if (iid == IID_CKoyoTag) return this;
  return COPCDeviceTag::GetInterface(iid);
}

// Returns a copy. Without a route of its own the tag walks its parents on each call, after the
// lock is released, so the result follows the tree as it stands then.
std::vector<ComPtr<COPCMemoryBranch>> CKoyoTag::Route() {
  {
    std::lock_guard<CLeafLock> guard(configLock_);
    if (hasRoute_) return route_;
  }
  return ParentRoute(GetDefinitionNode().Get());
}

HRESULT CKoyoTag::ReadConfiguration() {
  const std::vector<ComPtr<COPCMemoryBranch>> route = Route();
  ComPtr<COPCMemoryLeaf> leaf = GetDefinitionNode();
  // The route leaves out the root, which the + 1 puts back: two branches give 3 and pass, one
  // gives 2 and fails. This also guards the access to route[1] below.
  if (!leaf || route.size() + 1 < 3) return E_FAIL;
  ComPtr<CDBExchangeDevice> device;
  // The device has to be the second branch below the root; folders may follow only beneath it.
  HRESULT hr = QueryInterfaceAs(route[1].Get(), IID_CDBExchangeDevice, device);
  if (FAILED(hr)) return hr;
  ComPtr<CDBExchangeDataItem> item;
  hr = QueryInterfaceAs(leaf.Get(), IID_CDBExchangeDataItem, item);
  if (FAILED(hr)) return hr;

  KoyoDeviceSettings deviceSettings;
  hr = GetKoyoDeviceSettings(device.Get(), &deviceSettings);
  if (FAILED(hr)) return hr;
  Snapshot snapshot;
  snapshot.settings = {deviceSettings.Wire, deviceSettings.ModelRecord.WordSwap,
                       deviceSettings.ModelRecord.BitReverse};
  // Only rows from the template tables are shifted; an item of the configuration's own tree keeps
  // its address even below a branch with a Template2 parameter.
  const WORD offset = IsTemplateItemTable(item->Table()) ? TemplateOffset(route) : 0;
  // An address error is stored, not returned: the tag still initialises, but registers no range
  // and reads with kTagQualityConfigError.
  snapshot.addressError =
      MakeKoyoItemAddress(item->Row(), offset, snapshot.settings.Parameters.KoyoCpuType, &snapshot.address);
  snapshot.device = std::move(device);
  // The snapshot was built in a local, so the lock covers only the replacement, and any failure
  // above leaves the previous snapshot in force.
  std::lock_guard<CLeafLock> guard(configLock_);
  snapshot_ = std::move(snapshot);
  return S_OK;
}

CKoyoTag::Snapshot CKoyoTag::GetSnapshot() {
  std::lock_guard<CLeafLock> guard(configLock_);
  return snapshot_;
}

HRESULT CKoyoTag::InitializeFromConfiguration() {
  HRESULT hr = COPCDeviceTag::InitializeFromConfiguration();
  if (FAILED(hr)) return hr;
  return ReadConfiguration();
}

HRESULT CKoyoTag::RefreshConfiguration() {
  HRESULT hr = COPCDeviceTag::RefreshConfiguration();
  if (FAILED(hr)) return hr;
  hr = ReadConfiguration();
  if (FAILED(hr)) return hr;
  ComPtr<IOPCTagChannel> channel;
  GetChannel(channel);
  ComPtr<COPCChannel> scheduler;
  // A tag with no channel, or one that is not a COPCChannel, has nothing to resend, and the
  // refresh still succeeds.
  if (channel && SUCCEEDED(QueryInterfaceAs(channel.Get(), IID_COPCChannel, scheduler))) {
    return scheduler->RequestResend();
  }
  return S_OK;
}

// The outputs are filled even when the address error is returned. address and settings may be
// null; device is null until a configuration has been read.
HRESULT CKoyoTag::GetKoyoItem(KoyoItemAddress* address, KoyoValueDevice* settings,
                              ComPtr<CDBExchangeDevice>& device) {
  Snapshot snapshot = GetSnapshot();
  if (address != nullptr) *address = snapshot.address;
  if (settings != nullptr) *settings = snapshot.settings;
  device = snapshot.device;
  return snapshot.addressError;
}

// Returns S_OK for whatever needs no range on the device, so one such tag does not fail the
// operation's registration. Only AddKoyoRange can return an error here.
HRESULT CKoyoTag::Register(IUnknown* operation, DWORD count, const DWORD* propertyIds, bool write) {
  if (operation == nullptr || HasProvider() || IsStatic() || !AsksForValue(count, propertyIds)) return S_OK;
  const Snapshot snapshot = GetSnapshot();
  const KoyoItemAddress& item = snapshot.address;
  const WORD cpuType = snapshot.settings.Parameters.KoyoCpuType;
  if (FAILED(snapshot.addressError) || !snapshot.device || !IsKoyoAreaRegistered(cpuType, item.MemoryArea)) {
    return S_OK;
  }
  if (write) {
    DWORD rights = 0;
    // Bit 2 is the OPC write right: rights of 1 (read only) give 0 and register nothing, rights of
    // 3 pass.
    if (FAILED(GetAccessRights(kTagPropertyValue, &rights)) || (rights & 2) == 0) return S_OK;
    // Areas that are never written, and a bit field whose other bits are not the item's.
    if (item.MemoryArea == 4 || item.MemoryArea == 10 || (item.BitField && IsKoyoWordArea(item.MemoryArea))) {
      return S_OK;
    }
  }
  ComPtr<IKoyoRangeRegistry> registry;
  if (FAILED(QueryInterfaceAs(operation, IID_IKoyoRangeRegistry, registry))) return S_OK;
  return AddKoyoRange(*registry, snapshot.device.Get(), item.MemoryArea, item.ElementAddress,
                      item.ElementCount);
}

HRESULT CKoyoTag::AddToReadOperation(COPCReadOperation* operation, DWORD count, const DWORD* propertyIds) {
  return Register(operation, count, propertyIds, false);
}

HRESULT CKoyoTag::AddToWriteOperation(COPCWriteOperation* operation, DWORD count, const DWORD* propertyIds) {
  return Register(operation, count, propertyIds, true);
}

HRESULT CKoyoTag::ReadValue(COPCReadOperation* operation, DWORD propertyId, FILETIME* valueTime,
                            WORD* quality, VARIANT* value) {
  HRESULT hr = COPCDeviceTag::ReadValue(operation, propertyId, valueTime, quality, value);
  // OPC_E_INVALID_PID from the base class means that it does not serve the property; any other
  // result, success included, is final. Past this line only the value itself is left, in whichever
  // property id folds to it.
  if (hr != OPC_E_INVALID_PID || FoldValueProperty(propertyId) != kTagPropertyValue) return hr;
  const Snapshot snapshot = GetSnapshot();
  if (FAILED(snapshot.addressError) || !snapshot.device ||
      !IsKoyoAreaRegistered(snapshot.settings.Parameters.KoyoCpuType, snapshot.address.MemoryArea)) {
    // Nothing on the device serves the item: it reads bad, and the quality says why.
    if (valueTime == nullptr || quality == nullptr || value == nullptr) return E_POINTER;
    *valueTime = FileTimeNow();
    *quality = kTagQualityConfigError;
    VariantClear(value);
    return S_OK;
  }
  ComPtr<IKoyoReadOperation> reader;
  if (operation == nullptr || FAILED(QueryInterfaceAs(operation, IID_IKoyoReadOperation, reader)))
    return E_FAIL;
  // The reader answers from the results of the operation's block run, so this causes no exchange
  // of its own.
  return ReadKoyoValue(*reader, snapshot.device.Get(), snapshot.address, snapshot.settings, valueTime,
                       quality, value);
}

HRESULT CKoyoTag::WriteValue(COPCWriteOperation* operation, DWORD propertyId, const VARIANT* value) {
  HRESULT hr = COPCDeviceTag::WriteValue(operation, propertyId, value);
  if (hr != OPC_E_INVALID_PID || FoldValueProperty(propertyId) != kTagPropertyValue) return hr;
  if (value == nullptr) return E_POINTER;
  const Snapshot snapshot = GetSnapshot();
  // A read can report a bad address through its quality; a write has only its return code, so the
  // error goes back to the caller.
  if (FAILED(snapshot.addressError)) return snapshot.addressError;
  ComPtr<IKoyoWriteOperation> writer;
  if (operation == nullptr || FAILED(QueryInterfaceAs(operation, IID_IKoyoWriteOperation, writer)))
    return E_FAIL;
  return WriteKoyoValue(*writer, snapshot.device.Get(), snapshot.address, snapshot.settings, *value);
}
