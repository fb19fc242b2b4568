// Test support for CKoyoTag: a configuration tree of DBExchange nodes and read and write operations
// that serve the driver's interfaces over block data held by the test.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/TaskAllocator.h"
#include "server/config/COPCAddressSpace.h"
#include "server/config/DBExchangeBranches.h"
#include "server/config/DBExchangeDataItem.h"
#include "server/config/DBExchangeDefinitions.h"
#include "server/engine/COPCReadOperation.h"
#include "server/engine/COPCScanner.h"
#include "server/engine/COPCWriteOperation.h"
#include "server/koyo/CKoyoTag.h"
#include "server/koyo/IKoyoRangeRegistry.h"
#include "server/koyo/KoyoBitArea.h"
#include "server/koyo/KoyoWordArea.h"

// Records every registration as "Method A N" and answers the area calls from its own blocks.
template <class Base, class Interface>
class FakeKoyoOperation : public Base, public Interface {
 public:
  // Registrations stand in call order, so a test that compares the whole list notices a missing or
  // extra call as well as a wrong address or count.
  std::vector<std::string> registrations;
  // Holds the device of the latest registration only and does not own it; null means nothing has
  // been registered.
  CDBExchangeDevice* registeredDevice = nullptr;
  // The area calls use this description and ignore the device they are passed, so a test must set
  // the CPU type and protocol here to match its plant.
  KoyoValueDevice device;

// Stringising the method name keeps the record equal to the name of the override:
// AddInputs(device, 5, 1) is stored as "AddInputs 5 1". S_OK is returned whatever the range, so
// range checks have to happen in the tag.
#define KOYO_RECORD(method)                                                                       \
  HRESULT method(CDBExchangeDevice* target, WORD address, WORD count) override {                  \
    registeredDevice = target;                                                                    \
    registrations.push_back(#method " " + std::to_string(address) + " " + std::to_string(count)); \
    return S_OK;                                                                                  \
  }
  KOYO_RECORD(AddInputs)
  KOYO_RECORD(AddOutputs)
  KOYO_RECORD(AddControlRelays)
  KOYO_RECORD(AddSpecialRelays)
  KOYO_RECORD(AddStages)
  KOYO_RECORD(AddTimerStatus)
  KOYO_RECORD(AddCounterStatus)
  KOYO_RECORD(AddRemoteInputs)
  KOYO_RECORD(AddRemoteOutputs)
  KOYO_RECORD(AddDataWords)
  KOYO_RECORD(AddSystemWords)
  KOYO_RECORD(AddTimerCurrentValues)
  KOYO_RECORD(AddCounterCurrentValues)
#undef KOYO_RECORD

 protected:
  // The casts come before the conversion to void* because the object has several bases, and each
  // interface needs the address of its own base part. Identifiers unknown here go on to the
  // engine's operation class.
  void* GetInterface(REFIID iid) override {
    if (iid == IID_IKoyoRangeRegistry) return static_cast<IKoyoRangeRegistry*>(this);
    if (iid == Interface::kIid) return static_cast<Interface*>(this);
    return Base::GetInterface(iid);
  }
};

// Puts the interface identifier under the name kIid, which WriteSide shares, so that one
// GetInterface in the template serves both directions.
struct ReadSide : IKoyoReadOperation {
  static constexpr const IID& kIid = IID_IKoyoReadOperation;
};
struct WriteSide : IKoyoWriteOperation {
  static constexpr const IID& kIid = IID_IKoyoWriteOperation;
};

class FakeKoyoReadOperation : public FakeKoyoOperation<COPCReadOperation, ReadSide> {
 public:
  std::vector<KoyoBlockResult> results;
  // The leading :: selects the free function. Without it the name would find this member, which
  // hides the free one.
  HRESULT ReadWordArea(CDBExchangeDevice*, DWORD area, WORD address, WORD count, FILETIME* time,
                       WORD* quality, std::vector<WORD>& words) override {
    return ::ReadWordArea(device, results, area, address, count, time, quality, words);
  }
  HRESULT ReadBitArea(CDBExchangeDevice*, DWORD area, WORD address, WORD count, FILETIME* time, WORD* quality,
                      std::vector<DWORD>& bits) override {
    return ::ReadBitArea(device, results, area, address, count, time, quality, bits);
  }
};

class FakeKoyoWriteOperation : public FakeKoyoOperation<COPCWriteOperation, WriteSide> {
 public:
  // Planned write requests that the area writes fill in place. A test must build them before it
  // writes, since a range without a block has nowhere to go.
  std::vector<KoyoRequest> blocks;
  HRESULT WriteWordArea(CDBExchangeDevice*, DWORD area, WORD address, WORD count,
                        const std::vector<WORD>& words) override {
    return ::WriteWordArea(device, blocks, area, address, count, words);
  }
  HRESULT WriteBitArea(CDBExchangeDevice*, DWORD area, WORD address, WORD count,
                       const std::vector<DWORD>& bits) override {
    return ::WriteBitArea(device, blocks, area, address, count, bits);
  }
};

inline DataItemsRow ItemRow(LONG area, WORD address, LONG format) {
  DataItemsRow row;
  row.MemoryArea = area;
  row.ElementAddress = address;
  row.DataFormat = format;
  return row;
}

// Port1 ─ PLC1 (the device under test) ─ items added by the tests
//                                       └ Line (folder; attachments added by the tests)
class KoyoPlant {
 public:
  // The checks are EXPECT because ASSERT returns from the function, which a constructor does not
  // allow. The address space already exists here through its member initialiser.
  explicit KoyoPlant(WORD cpuType = 2, WORD protocol = kProtocolDirectNet, bool wordSwap = false) {
    port = MakeCom<CDBExchangePort>("Port1");
    EXPECT_EQ(space->Root()->AddChildBranch(port.Get()), S_OK);
    device = MakeCom<CDBExchangeDevice>("PLC1");
    ApplyDevice(cpuType, protocol, wordSwap);
    EXPECT_EQ(port->AddChildBranch(device.Get()), S_OK);
    line = MakeCom<CDBExchangeBranch>("Line", ConfigTable::Folders);
    EXPECT_EQ(device->AddChildBranch(line.Get()), S_OK);
  }

  void ApplyDevice(WORD cpuType, WORD protocol, bool wordSwap) {
    DevicesRow row;
    row.StationAddress = 1;
    row.KoyoCpuType = cpuType;
    row.Protocol = protocol;
    DeviceParametersRow set;
    set.DeviceModelID = 2;
    set.OptionFlagA = wordSwap;
    device->ApplyRow(row, MakeCom<CDeviceParametersSet>(ConfigTable::DeviceParameters, set).Get());
  }

  // The row is applied before the leaf joins the tree. The returned item lets a test apply another
  // row later, as a configuration change would; template items must name their own table.
  ComPtr<CDBExchangeDataItem> AddItem(COPCMemoryBranch* parent, const std::string& name,
                                      const DataItemsRow& row,
                                      ConfigTable table = ConfigTable::DataItemsRoot) {
    ComPtr<CDBExchangeDataItem> item = MakeCom<CDBExchangeDataItem>(name, table);
    EXPECT_EQ(item->ApplyRow(row, {}), S_OK);
    EXPECT_EQ(parent->AddChildLeaf(item.Get()), S_OK);
    return item;
  }

  // The tag as the driver's CreateTag hook makes it, then initialised as the tag factory does.
  HRESULT MakeTag(const std::string& itemId, ComPtr<CKoyoTag>& tag) {
    // The lookup hands over one handle for each branch, an array that holds them and a leaf
    // handle. The branch handles and the array are given back at once, while the leaf handle is
    // kept until the tag has been created from it.
    DWORD count = 0;
    BranchHandle* branches = nullptr;
    LeafHandle leaf = 0;
    HRESULT hr = space->ResolveLeafPath(itemId, &count, &branches, &leaf);
    if (FAILED(hr)) return hr;
    for (DWORD i = 0; i < count; ++i) space->ReleaseBranchHandle(branches[i]);
    CoTaskMemFree(branches);
    hr = CKoyoTag::CreateForLeaf(space.Get(), leaf, tag);
    space->ReleaseLeafHandle(leaf);
    if (FAILED(hr)) return hr;
    return tag->InitializeFromConfiguration();
  }

  // Each call makes a new tag. A test that changes a tag's state or refreshes it must therefore
  // keep the pointer instead of asking again.
  ComPtr<CKoyoTag> Tag(const std::string& itemId) {
    ComPtr<CKoyoTag> tag;
    EXPECT_EQ(MakeTag(itemId, tag), S_OK) << itemId;
    return tag;
  }

  ComPtr<COPCAddressSpace> space = MakeCom<COPCAddressSpace>();
  ComPtr<CDBExchangePort> port;
  ComPtr<CDBExchangeDevice> device;
  ComPtr<CDBExchangeBranch> line;
};
