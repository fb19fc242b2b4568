// Test doubles for the scanner, channel and operation tests: device tags, a tag factory, tag
// clients, a group with items, counting and blocking operations, and a scanner fixture.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/OpcDa.h"
#include "platform/time/Time.h"
#include "server/config/COPCMemoryLeaf.h"
#include "server/engine/COPCChannel.h"
#include "server/engine/COPCReadOperation.h"
#include "server/engine/COPCScanner.h"
#include "server/engine/COPCScheduler.h"
#include "server/engine/COPCTag.h"
#include "server/engine/COPCWriteOperation.h"
#include "server/engine/ObjectCounters.h"

namespace scanner_test {

// A second key that every item has: its data type (read from the item's definition).
constexpr DWORD kDataTypeProperty = OPC_PROPERTY_DATATYPE;

// Waits for a condition, polling; generous so that a loaded machine never fails a correct build.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A device item: the value of property 0 comes from deviceValue; every other property is the
// base tag's.
class TestTag : public COPCTag {
 public:
  std::atomic<LONG> deviceValue{7};
  std::atomic<HRESULT> deviceResult{S_OK};
  std::atomic<int> deviceReads{0};
  std::mutex writtenLock;
  std::vector<VARIANT> written;

 protected:
  HRESULT ReadValue(COPCReadOperation* operation, DWORD propertyId, FILETIME* valueTime, WORD* quality,
                    VARIANT* value) override {
    if (FoldValueProperty(propertyId) != kTagPropertyValue) {
      return COPCTag::ReadValue(operation, propertyId, valueTime, quality, value);
    }
    ++deviceReads;
    if (FAILED(deviceResult.load())) return deviceResult.load();
    *value = MakeVariantI4(deviceValue.load());
    *quality = kTagQualityGood;
    *valueTime = FileTimeNow();
    return S_OK;
  }
  HRESULT WriteValue(COPCWriteOperation* /*operation*/, DWORD /*propertyId*/, const VARIANT* value) override {
    std::lock_guard<std::mutex> guard(writtenLock);
    written.push_back(*value);
    return S_OK;
  }
};

// Keys name the item's kind: "fail..." makes the factory fail, "ro..." is read-only, "wo..." is
// write-only, "r8..." has canonical type VT_R8; anything else is a read-write VT_I4 item.
class TestTagFactory : public CUnknown, public IOPCTagFactory {
 public:
  static constexpr HRESULT kFailure = E_ACCESSDENIED;
  std::atomic<int> created{0};

  HRESULT CreateTag(COPCScanner* /*scanner*/, const std::string& key, const std::string& /*itemId*/,
                    IUnknown* /*argument*/, ComPtr<COPCTag>& tag) override {
    if (key.rfind("fail", 0) == 0) return kFailure;
    ComPtr<COPCMemoryLeaf> leaf = MakeCom<COPCMemoryLeaf>(key);
    DWORD rights = OPC_READABLE | OPC_WRITEABLE;
    if (key.rfind("ro", 0) == 0) rights = OPC_READABLE;
    if (key.rfind("wo", 0) == 0) rights = OPC_WRITEABLE;
    leaf->SetAccessRights(rights);
    leaf->SetCanonicalType(key.rfind("r8", 0) == 0 ? VT_R8 : VT_I4);
    ComPtr<TestTag> made = MakeCom<TestTag>();
    HRESULT hr = made->Initialize(leaf.Get(), 0, nullptr, 0);
    if (FAILED(hr)) return hr;
    ++created;
    tag = made.Get();
    return S_OK;
  }
};

// A registration with a tag: a rate and a count of the cache updates it was told about.
class TestClient : public CUnknown, public COPCTagClient, public IOPCTagSink {
 public:
  explicit TestClient(DWORD rate) : rate(rate) {}
  std::atomic<DWORD> rate;
  std::atomic<int> updates{0};

  HRESULT GetRate(DWORD* ms) override {
    *ms = rate.load();
    return S_OK;
  }
  HRESULT IsForeground(BOOL* foreground) override {
    *foreground = TRUE;
    return S_OK;
  }
  HRESULT IsBackground(BOOL* background) override {
    *background = FALSE;
    return S_OK;
  }
  HRESULT OnCacheUpdate(DWORD, HRESULT*, FILETIME, FILETIME, WORD*, const VARIANT*) override {
    ++updates;
    return S_OK;
  }
};

class TestItem : public CUnknown, public IOPCOperationItem {
 public:
  TestItem(COPCTag* tag, DWORD propertyId, VARTYPE requested)
      : tag_(tag), propertyId_(propertyId), requested_(requested) {}
  HRESULT GetTag(ComPtr<COPCTag>& tag) override {
    tag = tag_;
    return S_OK;
  }
  HRESULT GetPropertyId(DWORD* propertyId) override {
    *propertyId = propertyId_;
    return S_OK;
  }
  HRESULT GetRequestedType(VARTYPE* vartype) override {
    *vartype = requested_;
    return S_OK;
  }

 private:
  ComPtr<COPCTag> tag_;
  DWORD propertyId_;
  VARTYPE requested_;
};

// Server handle -> item; the client handle of server handle h is h + 1000.
class TestGroup : public CUnknown, public IOPCOperationGroup {
 public:
  OPCHANDLE Add(COPCTag* tag, DWORD propertyId = 0, VARTYPE requested = VT_EMPTY) {
    const OPCHANDLE handle = static_cast<OPCHANDLE>(items_.size() + 1);
    items_[handle] = MakeCom<TestItem>(tag, propertyId, requested);
    return handle;
  }
  HRESULT GetLocale(LCID* locale) override {
    *locale = 1033;
    return S_OK;
  }
  HRESULT GetOperationItem(OPCHANDLE serverHandle, ComPtr<IOPCOperationItem>& item,
                           OPCHANDLE* clientHandle) override {
    auto found = items_.find(serverHandle);
    if (found == items_.end()) return OPC_E_INVALIDHANDLE;
    item = found->second.Get();
    *clientHandle = serverHandle + 1000;
    return S_OK;
  }

 private:
  std::map<OPCHANDLE, ComPtr<TestItem>> items_;
};

// A read operation that counts its hand-overs and executions and can hold Execute at a gate.
class CountingReadOperation : public COPCReadOperation {
 public:
  static inline std::atomic<int> inside{0};
  static inline std::atomic<int> mostInside{0};
  static inline CEvent* gate = nullptr;  // when set, Execute waits for it
  std::atomic<int> handOvers{0};
  std::atomic<int> executions{0};

  HRESULT SetMembers(DWORD count, COPCTag* const* tags, const DWORD* propertyIds) override {
    ++handOvers;
    return COPCReadOperation::SetMembers(count, tags, propertyIds);
  }
  HRESULT Execute(DWORD count, OPCHANDLE* clientHandles, FILETIME* timestamps, WORD* qualities,
                  VARIANT* values, HRESULT* errors) override {
    const int now = ++inside;
    int most = mostInside.load();
    while (now > most && !mostInside.compare_exchange_weak(most, now)) {
    }
    if (gate != nullptr) gate->Wait();
    HRESULT hr = COPCReadOperation::Execute(count, clientHandles, timestamps, qualities, values, errors);
    ++executions;
    --inside;
    return hr;
  }
};

// A write operation that records its tracking messages.
class RecordingWriteOperation : public COPCWriteOperation {
 public:
  static inline std::mutex messagesLock;
  static inline std::vector<std::pair<std::string, HRESULT>> messages;

  void TrackWrite(COPCTag* /*tag*/, const char* message, HRESULT result) override {
    std::lock_guard<std::mutex> guard(messagesLock);
    messages.emplace_back(message, result);
  }
};

// A scanner with counting operations and observable start and stop hooks.
class TestScanner : public COPCScanner {
 public:
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  CEvent* stopGate = nullptr;       // when set, OnStop waits for it
  CEvent stopEntered{true, false};  // set when OnStop begins

 protected:
  HRESULT CreateReadOperation(ComPtr<COPCReadOperation>& operation) override {
    operation = MakeCom<CountingReadOperation>().Get();
    return S_OK;
  }
  HRESULT CreateWriteOperation(ComPtr<COPCWriteOperation>& operation) override {
    operation = MakeCom<RecordingWriteOperation>().Get();
    return S_OK;
  }
  HRESULT OnStart() override {
    ++starts;
    return S_OK;
  }
  HRESULT OnStop() override {
    stopEntered.Set();
    if (stopGate != nullptr) stopGate->Wait();
    ++stops;
    return S_OK;
  }
};

// A running scanner on two small worker pools. Settings are injected before Start.
class ScannerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tagsBefore_ = ObjectCount("COPCTag");
    channelsBefore_ = ObjectCount("COPCChannel");
    ASSERT_EQ(COPCScheduler::CreateScheduler(2, shared_), S_OK);
    ASSERT_EQ(COPCScheduler::CreateScheduler(2, channels_), S_OK);
    scanner_ = MakeCom<TestScanner>();
    factory_ = MakeCom<TestTagFactory>();
    scanner_->SetTagFactory(factory_.Get());
    scanner_->SetWorkerPools(shared_.Get(), channels_.Get());
    settings_.dormantTime = 0;
    settings_.dormantCollectionRate = 20;
    settings_.stopDelay = 0;
  }

  // Initialises the scanner with settings_ and takes a start reference, as a subscription does.
  void Start(bool takeStartRef = true) {
    scanner_->SetSettings(settings_);
    ASSERT_EQ(scanner_->Initialize(), S_OK);
    if (takeStartRef) {
      ASSERT_EQ(scanner_->AddStartRef(), S_OK);
    }
  }

  void TearDown() override {
    if (scanner_) scanner_->Shutdown();
    COPCScheduler::DestroyScheduler(channels_);
    COPCScheduler::DestroyScheduler(shared_);
    scanner_ = nullptr;
  }

  ComPtr<COPCTag> Tag(const std::string& key) {
    ComPtr<COPCTag> tag;
    EXPECT_EQ(scanner_->GetTag(key, key, tag), S_OK) << key;
    return tag;
  }

  std::string ChannelName(DWORD rate) { return std::string(kDefaultChannelPrefix) + std::to_string(rate); }

  // Every channel of the rate, its members as the reader last received them.
  size_t ReaderMembers(DWORD rate) {
    size_t total = 0;
    for (auto& channel : scanner_->GetChannels(ChannelName(rate))) {
      if (auto reader = channel->GetReader()) total += reader->GetMembers().size();
    }
    return total;
  }

  bool EverythingGone() {
    return ObjectCount("COPCTag") == tagsBefore_ && ObjectCount("COPCChannel") == channelsBefore_;
  }

  ScannerSettings settings_;
  ComPtr<COPCScheduler> shared_;
  ComPtr<COPCScheduler> channels_;
  ComPtr<TestScanner> scanner_;
  ComPtr<TestTagFactory> factory_;
  long tagsBefore_ = 0;
  long channelsBefore_ = 0;
};

}  // namespace scanner_test
