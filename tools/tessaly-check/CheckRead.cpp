// tessaly-check --read: the scanner set up as the application sets it up, one pooled device read of
// every readable item, and the lines that show the results.
#include "tools/tessaly-check/CheckRead.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>

#include "interfaces/OpcDa.h"
#include "server/engine/COPCOperation.h"
#include "server/engine/COPCScanner.h"
#include "server/engine/COPCScheduler.h"
#include "server/engine/COPCTagFactory.h"
#include "server/koyo/CKoyoScanner.h"
#include "server/serial/OpenSerialPort.h"
#include "tools/tessaly-check/CheckListing.h"

namespace {

// One item of the read: its tag, read for its value in its canonical type.
class CCheckReadItem : public CUnknown, public IOPCOperationItem {
 public:
  explicit CCheckReadItem(COPCTag* tag) : tag_(tag) {}

  HRESULT GetTag(ComPtr<COPCTag>& tag) override {
    tag = tag_;
    return S_OK;
  }
  HRESULT GetPropertyId(DWORD* propertyId) override {
    if (propertyId == nullptr) return E_POINTER;
    *propertyId = 0;
    return S_OK;
  }
  HRESULT GetRequestedType(VARTYPE* vartype) override {
    if (vartype == nullptr) return E_POINTER;
    *vartype = VT_EMPTY;
    return S_OK;
  }

 protected:
  void* GetInterface(REFIID iid) override {
    if (iid == IID_IOPCOperationItem) return static_cast<IOPCOperationItem*>(this);
    return CUnknown::GetInterface(iid);
  }

 private:
  ComPtr<COPCTag> tag_;
};

// The requesting group of the one read: server handle n is the n-th item (from 1); an item whose tag
// could not be had answers that failure, which becomes its position's error.
class CCheckReadGroup : public CUnknown, public IOPCOperationGroup {
 public:
  void Add(COPCTag* tag, HRESULT tagError) {
    entries_.push_back({tag != nullptr ? MakeCom<CCheckReadItem>(tag) : nullptr, tagError});
  }
  DWORD Count() const { return static_cast<DWORD>(entries_.size()); }

  HRESULT GetLocale(LCID* locale) override {
    if (locale == nullptr) return E_POINTER;
    *locale = 0;
    return S_OK;
  }
  HRESULT GetOperationItem(OPCHANDLE serverHandle, ComPtr<IOPCOperationItem>& item,
                           OPCHANDLE* clientHandle) override {
    item = nullptr;
    if (serverHandle == 0 || serverHandle > entries_.size()) return OPC_E_INVALIDHANDLE;
    if (clientHandle != nullptr) *clientHandle = serverHandle;
    const Entry& entry = entries_[serverHandle - 1];
    if (!entry.item) return FAILED(entry.tagError) ? entry.tagError : E_FAIL;
    item = entry.item;
    return S_OK;
  }

 protected:
  void* GetInterface(REFIID iid) override {
    if (iid == IID_IOPCOperationGroup) return static_cast<IOPCOperationGroup*>(this);
    return CUnknown::GetInterface(iid);
  }

 private:
  struct Entry {
    ComPtr<CCheckReadItem> item;
    HRESULT tagError;
  };
  std::vector<Entry> entries_;
};

// The scanner at work for the one read: worker pools, settings, factory and a start reference;
// everything is given back, tags first, when the session ends, so the process never waits for a
// delayed stop or a pool thread at exit.
class CReadSession {
 public:
  CReadSession() = default;
  CReadSession(const CReadSession&) = delete;
  CReadSession& operator=(const CReadSession&) = delete;
  ~CReadSession() { End(); }

  HRESULT Start(CheckedConfiguration& checked) {
    if (!checked.application || !checked.addressSpace) return E_UNEXPECTED;
    HRESULT hr = checked.application->GetScanner(scanner_);
    if (FAILED(hr)) return hr;
    const ServerSettings& settings = checked.settings;
    // The application's shared and data-access pools, with the sizes the server would give them.
    hr = COPCScheduler::CreateScheduler(settings.componentNumThreads, sharedPool_);
    if (SUCCEEDED(hr)) hr = COPCScheduler::CreateScheduler(settings.daComponentNumThreads, channelPool_);
    if (FAILED(hr)) return hr;

    ScannerSettings scannerSettings;
    scannerSettings.dormantTime = settings.dormantTime;
    scannerSettings.dormantCollectionRate = settings.dormantCollectionRate;
    scannerSettings.maxTags = settings.maxTags;
    scannerSettings.channelMaxTags = settings.channelMaxTags;
    scannerSettings.trackingWrites = settings.trackingWrites;
    scannerSettings.writeAutoUpdateCache = settings.writeAutoUpdateCache;
    // Nothing reads after the one read: the device side stops (and closes its ports) at the release.
    scannerSettings.stopDelay = 0;
    scanner_->SetSettings(scannerSettings);
    scanner_->SetWorkerPools(sharedPool_.Get(), channelPool_.Get());
    // Without an attached application the driver's scanner needs its port pool named, or the ports
    // of one read would be served one after another.
    koyoScanner_ = dynamic_cast<CKoyoScanner*>(scanner_.Get());
    if (koyoScanner_) koyoScanner_->SetPortScheduler(sharedPool_.Get());
    DWORD frameTimeoutMs = 0;
    checked.application->ReadRegistryDword("MinimumRTUFrameTimeout", frameTimeoutMs);
    SetMinimumRTUFrameTimeout(static_cast<float>(static_cast<double>(frameTimeoutMs) * 0.001));

    hr = scanner_->SetConfiguration(checked.store.Get());
    if (SUCCEEDED(hr)) {
      hr = scanner_->SetTagFactory(
          MakeCom<COPCTagFactory>(checked.addressSpace.Get(), settings.conversionStrictness).Get());
    }
    if (SUCCEEDED(hr)) hr = scanner_->Initialize();
    if (FAILED(hr)) return hr;
    hr = scanner_->AddStartRef();
    if (FAILED(hr)) return hr;
    started_ = true;
    return S_OK;
  }

  COPCScanner& Scanner() { return *scanner_; }

  // The tag of an item; S_OK, or the failure with no tag. The session releases it.
  HRESULT GetTag(const std::string& itemId, ComPtr<COPCTag>& tag) {
    HRESULT hr = scanner_->GetTag(itemId, itemId, tag);
    if (FAILED(hr)) {
      tag = nullptr;
      return hr;
    }
    if (!tag) return E_UNEXPECTED;
    tags_.push_back(tag);
    return S_OK;
  }

  void End() {
    if (!scanner_) return;
    for (ComPtr<COPCTag>& tag : tags_) scanner_->ReleaseTag(tag.Get());
    tags_.clear();
    if (started_) scanner_->ReleaseStartRef();
    started_ = false;
    scanner_->Shutdown();
    scanner_->SetTagFactory(nullptr);
    scanner_->ClearConfiguration();
    scanner_->SetWorkerPools(nullptr, nullptr);
    if (koyoScanner_) koyoScanner_->SetPortScheduler(nullptr);
    koyoScanner_ = nullptr;
    scanner_ = nullptr;
    if (channelPool_) COPCScheduler::DestroyScheduler(channelPool_);
    if (sharedPool_) COPCScheduler::DestroyScheduler(sharedPool_);
  }

 private:
  ComPtr<COPCScanner> scanner_;
  ComPtr<CKoyoScanner> koyoScanner_;
  ComPtr<COPCScheduler> sharedPool_;
  ComPtr<COPCScheduler> channelPool_;
  std::vector<ComPtr<COPCTag>> tags_;
  bool started_ = false;
};

HRESULT ReadItems(CheckedConfiguration& checked, std::vector<ItemReading>& readings, HRESULT& readResult) {
  readings.clear();
  readResult = S_OK;
  CheckCounts counts;
  std::vector<ListedLeaf> leaves = CollectLeaves(*checked.addressSpace, counts);
  std::erase_if(leaves, [](const ListedLeaf& leaf) { return (leaf.accessRights & OPC_READABLE) == 0; });

  CReadSession session;
  HRESULT hr = session.Start(checked);
  if (FAILED(hr)) return hr;

  auto group = MakeCom<CCheckReadGroup>();
  for (const ListedLeaf& leaf : leaves) {
    ComPtr<COPCTag> tag;
    const HRESULT tagError = session.GetTag(leaf.itemId, tag);
    group->Add(tag.Get(), tagError);
  }
  const DWORD count = group->Count();
  std::vector<OPCHANDLE> serverHandles(count);
  for (DWORD i = 0; i < count; ++i) serverHandles[i] = i + 1;
  std::vector<OPCHANDLE> clientHandles(count);
  std::vector<FILETIME> timestamps(count);
  std::vector<WORD> qualities(count);
  std::vector<VARIANT> values(count);
  std::vector<HRESULT> errors(count);
  if (count != 0) {
    readResult =
        session.Scanner().ExecuteRead(group.Get(), count, serverHandles.data(), clientHandles.data(),
                                      timestamps.data(), qualities.data(), values.data(), errors.data());
  }
  if (FAILED(readResult)) {
    // Nothing was read: what the arrays hold is not a result.
    for (DWORD i = 0; i < count; ++i) {
      timestamps[i] = 0;
      qualities[i] = OPC_QUALITY_BAD;
      VariantClear(&values[i]);
      errors[i] = readResult;
    }
  }
  // The tags and the scanner are given back before the results are gathered, so that the two are
  // never in memory together.
  session.End();
  group = nullptr;
  serverHandles = {};
  clientHandles = {};
  // The operation stamps its own failures with the time of the read; items it could not even take
  // into the read (no tag) are stamped the same way.
  const FILETIME readTime = FileTimeNow();
  readings.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    ItemReading reading;
    reading.itemId = std::move(leaves[i].itemId);  // the listing is not needed any more
    reading.value = std::move(values[i]);
    reading.quality = qualities[i];
    reading.valueTime = timestamps[i] != 0 ? timestamps[i] : readTime;
    reading.error = errors[i];
    if (FAILED(reading.error)) reading.quality = OPC_QUALITY_BAD;
    readings.push_back(std::move(reading));
  }
  return S_OK;
}

}  // namespace

HRESULT ReadAllItems(CheckedConfiguration& checked, std::vector<ItemReading>& readings, HRESULT& readResult) {
  readResult = S_OK;
  try {
    return ReadItems(checked, readings, readResult);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  } catch (const std::exception&) {
    return E_UNEXPECTED;
  }
}

std::string EscapeControlCharacters(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '\t':
        escaped += "\\t";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case '\n':
        escaped += "\\n";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02X", c);
          escaped += hex;
        } else {
          escaped += static_cast<char>(c);
        }
    }
  }
  return escaped;
}

std::string FormatUtcTime(FILETIME time) {
  SYSTEMTIME st{};
  if (!FileTimeToSystemTime(time, st)) return "-";
  char text[64];  // room for any 16-bit fields, though a real date needs 24
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", unsigned{st.wYear},
                unsigned{st.wMonth}, unsigned{st.wDay}, unsigned{st.wHour}, unsigned{st.wMinute},
                unsigned{st.wSecond}, unsigned{st.wMilliseconds});
  return text;
}

std::string FormatReading(const ItemReading& reading) {
  char quality[8];
  std::snprintf(quality, sizeof quality, "0x%02X", unsigned{reading.quality} & 0xFFu);
  return reading.itemId + "\t" + EscapeControlCharacters(VariantToDisplayText(reading.value)) + "\t" +
         quality + "\t" + FormatUtcTime(reading.valueTime);
}

ReadCounts CountQualities(const std::vector<ItemReading>& readings) {
  ReadCounts counts;
  for (const ItemReading& reading : readings) {
    const unsigned quality = reading.quality & 0xFFu;
    ++counts.items;
    // 0x80 to 0xBF is no OPC quality: it is not good, so it counts as bad.
    if (quality >= 0xC0) {
      ++counts.good;
    } else if (quality >= 0x40 && quality < 0x80) {
      ++counts.uncertain;
    } else {
      ++counts.bad;
    }
  }
  return counts;
}

std::string FormatReadCounts(const ReadCounts& counts) {
  return std::to_string(counts.items) + (counts.items == 1 ? " item, " : " items, ") +
         std::to_string(counts.good) + " good, " + std::to_string(counts.uncertain) + " uncertain, " +
         std::to_string(counts.bad) + " bad";
}
