// Test doubles around a tag: a channel and a scanner that record memberships, and a client/sink.
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "interfaces/OpcDa.h"
#include "server/config/COPCMemoryLeaf.h"
#include "server/engine/COPCDeviceTag.h"
#include "server/engine/COPCTag.h"

// Applies memberships at once (a real channel batches them until its next tick; what matters
// here is which (tag, property id) pairs end up on which channel).
class FakeChannel : public CUnknown, public IOPCTagChannel {
 public:
  FakeChannel(std::string name, DWORD rate) : name_(std::move(name)), rate_(rate) {}

  HRESULT GetRate(DWORD* ms) override {
    *ms = rate_;
    return S_OK;
  }
  HRESULT AddTagKey(COPCTag* tag, DWORD propertyId) override {
    std::lock_guard<std::mutex> guard(lock_);
    members_.insert({tag, propertyId});
    return S_OK;
  }
  HRESULT RemoveTagKey(COPCTag* tag, DWORD propertyId) override {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = members_.find({tag, propertyId});
    if (it != members_.end()) members_.erase(it);
    return S_OK;
  }
  HRESULT RemoveTag(COPCTag* tag) override {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = members_.begin(); it != members_.end();) {
      it = it->first == tag ? members_.erase(it) : std::next(it);
    }
    return S_OK;
  }

  // The property ids of tag on this channel, with repetitions.
  std::multiset<DWORD> Keys(COPCTag* tag) {
    std::lock_guard<std::mutex> guard(lock_);
    std::multiset<DWORD> keys;
    for (const auto& [member, id] : members_) {
      if (member == tag) keys.insert(id);
    }
    return keys;
  }
  const std::string& Name() const { return name_; }

 protected:
  void* GetInterface(REFIID iid) override {
    if (iid == IID_IOPCTagChannel) return static_cast<IOPCTagChannel*>(this);
    return CUnknown::GetInterface(iid);
  }

 private:
  const std::string name_;
  const DWORD rate_;
  std::mutex lock_;
  std::multiset<std::pair<COPCTag*, DWORD>> members_;
};

// One channel per name, created on first request. mainLock stands for the scanner's own lock,
// which a real scanner holds while it creates channels and while it asks tags about themselves.
class FakeScanner : public CUnknown, public IOPCTagScanner {
 public:
  HRESULT GetOrCreateChannel(const std::string& name, DWORD rate, ComPtr<IOPCTagChannel>& channel) override {
    std::lock_guard<std::recursive_mutex> guard(mainLock);
    ++requests_;
    if (failure_ != S_OK) return failure_;
    auto it = channels_.find(name);
    if (it == channels_.end()) it = channels_.emplace(name, MakeCom<FakeChannel>(name, rate)).first;
    channel = ComPtr<IOPCTagChannel>(it->second.Get());
    return S_OK;
  }

  ComPtr<FakeChannel> Channel(const std::string& name) {
    std::lock_guard<std::recursive_mutex> guard(mainLock);
    auto it = channels_.find(name);
    return it == channels_.end() ? nullptr : it->second;
  }
  void FailWith(HRESULT hr) { failure_ = hr; }
  int Requests() const { return requests_; }

  std::recursive_mutex mainLock;

 protected:
  void* GetInterface(REFIID iid) override {
    if (iid == IID_IOPCTagScanner) return static_cast<IOPCTagScanner*>(this);
    return CUnknown::GetInterface(iid);
  }

 private:
  std::map<std::string, ComPtr<FakeChannel>> channels_;
  HRESULT failure_ = S_OK;
  int requests_ = 0;
};

struct CacheNotification {
  DWORD propertyId;
  HRESULT error;
  WORD quality;
  VARIANT value;
};

// A registration's two faces in one object, as the OPC item has them.
class FakeClient : public CUnknown, public COPCTagClient, public IOPCTagSink {
 public:
  explicit FakeClient(DWORD rate, bool foreground = false, bool background = false)
      : rate_(rate), foreground_(foreground), background_(background) {}

  HRESULT GetRate(DWORD* ms) override {
    *ms = rate_;
    return S_OK;
  }
  HRESULT IsForeground(BOOL* foreground) override {
    *foreground = foreground_;
    return S_OK;
  }
  HRESULT IsBackground(BOOL* background) override {
    *background = background_;
    return S_OK;
  }
  HRESULT OnCacheUpdate(DWORD propertyId, HRESULT* error, FILETIME /*updateTime*/, FILETIME /*valueTime*/,
                        WORD* quality, const VARIANT* value) override {
    if (onUpdate) onUpdate(propertyId, error, quality);
    std::lock_guard<std::mutex> guard(lock_);
    notifications_.push_back({propertyId, *error, *quality, *value});
    return S_OK;
  }

  void SetRate(DWORD rate) { rate_ = rate; }
  void SetKind(bool foreground, bool background) {
    foreground_ = foreground;
    background_ = background;
  }
  std::vector<CacheNotification> Notifications() {
    std::lock_guard<std::mutex> guard(lock_);
    return notifications_;
  }

  // Runs inside OnCacheUpdate, before the notification is recorded.
  std::function<void(DWORD, HRESULT*, WORD*)> onUpdate;

 protected:
  void* GetInterface(REFIID iid) override {
    if (iid == IID_COPCTagClient) return static_cast<COPCTagClient*>(this);
    if (iid == IID_IOPCTagSink) return static_cast<IOPCTagSink*>(this);
    return CUnknown::GetInterface(iid);
  }

 private:
  std::atomic<DWORD> rate_;
  std::atomic<bool> foreground_;
  std::atomic<bool> background_;
  std::mutex lock_;
  std::vector<CacheNotification> notifications_;
};

// A device tag on a readable and writeable VT_I2 leaf, attached to a fresh fake scanner.
struct TagFixtureParts {
  ComPtr<COPCMemoryLeaf> leaf;
  ComPtr<FakeScanner> scanner;
  ComPtr<COPCTag> tag;
};

inline TagFixtureParts MakeDeviceTag(VARTYPE canonical = VT_I2, DWORD rights = OPC_READABLE | OPC_WRITEABLE) {
  TagFixtureParts parts;
  parts.leaf = MakeCom<COPCMemoryLeaf>("Level");
  parts.leaf->SetCanonicalType(canonical);
  parts.leaf->SetAccessRights(rights);
  parts.scanner = MakeCom<FakeScanner>();
  parts.tag = MakeCom<COPCDeviceTag>();
  parts.tag->Initialize(parts.leaf.Get(), 0, nullptr, 0);
  parts.tag->SetScanner(parts.scanner.Get());
  return parts;
}

inline std::string ChannelName(DWORD rate) { return "$$Default@" + std::to_string(rate); }
