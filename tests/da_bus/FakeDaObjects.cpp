// The fake DA server, group and enumerators.
#include "tests/da_bus/FakeDaObjects.h"

#include <chrono>

// Stands in for a DA server with simple, predictable answers and notes in fakeRecord what callers
// passed, so that a test can check both directions. CreateFakeDaServer makes the server, AddGroup
// makes groups and keeps them in a map, and the enumerators work on copies taken when they are
// created. fakeRecord is shared by all these objects and guarded by its own mutex, while the
// server's group map has a separate one; no method holds both at once. A read of kBlockingHandle
// parks its thread until the test sets releaseRead, which lets a test hold one call open while it
// makes others.
std::atomic<int> fakeObjectsAlive{0};
FakeRecord fakeRecord;

// Call it between tests, not while a read is parked: clearing releaseRead before the parked thread
// has rechecked it would leave that thread waiting. fakeObjectsAlive is not touched.
void FakeRecord::Reset() {
  std::lock_guard lock(mutex);
  timeBias.reset();
  deadband.reset();
  browseNameWasNull = browseCriteriaWasNull = false;
  addedItems.clear();
  writtenHandles.clear();
  writtenValues.clear();
  setStateGiven = 0;
  enumNextCalls = 0;
  releaseRead = readWaiting = false;
}

namespace {

// The object's own IUnknown for an IUnknown** out argument, when it answers iid.
HRESULT HandOutIdentity(IUnknown* object, REFIID iid, IUnknown** out) {
  // The probe only asks whether the object supports iid; its pointer is not handed out. The caller
  // receives object itself with one reference and must query it for iid. On failure out is left as
  // it was, which is why the methods that use this clear it beforehand.
  void* probe = nullptr;
  if (HRESULT hr = object->QueryInterface(iid, &probe); FAILED(hr)) return hr;
  object->Release();  // the probe's reference, taken through the object's IUnknown
  object->AddRef();
  *out = object;
  return S_OK;
}

// Walks its own copy of the strings, so later changes in the server do not affect an enumeration
// under way.
class CFakeEnumString : public CUnknown, public IEnumString, private CFakeLiveCount {
 public:
  explicit CFakeEnumString(std::vector<std::string> strings, std::size_t position = 0)
      : strings_(std::move(strings)), position_(position) {}
  // Returns S_FALSE when fewer than celt strings were left. With three strings, Next(2) gives two
  // and S_OK, and a second Next(2) gives one and S_FALSE. elements must have room for celt
  // strings; fetched may be null.
  HRESULT Next(ULONG celt, std::string* elements, ULONG* fetched) override {
    {
      // The lock covers only the shared counter; the copying below uses the enumerator's own
      // members.
      std::lock_guard lock(fakeRecord.mutex);
      ++fakeRecord.enumNextCalls;
    }
    ULONG filled = 0;
    while (filled < celt && position_ < strings_.size()) elements[filled++] = strings_[position_++];
    if (fetched != nullptr) *fetched = filled;
    return filled == celt ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG celt) override {
    // Clamped so that position_ cannot pass the end. With five strings and position 3, Skip(4)
    // moves to 5 and returns S_FALSE.
    std::size_t left = strings_.size() - position_;
    position_ += std::min<std::size_t>(celt, left);
    return celt <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    position_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumString** enumerator) override {
    // The clone starts at the current position and then moves independently. Detach passes its
    // reference to the caller.
    auto clone = MakeCom<CFakeEnumString>(strings_, position_);
    *enumerator = clone.Detach();
    return S_OK;
  }

 protected:
  void* GetInterface(REFIID iid) override {
    if (iid == IID_IEnumString) return static_cast<IEnumString*>(this);
    return CUnknown::GetInterface(iid);
  }

 private:
  std::vector<std::string> strings_;
  std::size_t position_;
};

// Holds its objects through ComPtr, so a group removed from the server during an enumeration can
// still be handed out.
class CFakeEnumUnknown : public CUnknown, public IEnumUnknown, private CFakeLiveCount {
 public:
  explicit CFakeEnumUnknown(std::vector<ComPtr<IUnknown>> objects) : objects_(std::move(objects)) {}
  // There is no separate count: elements is cleared first, and its size tells how many objects
  // were delivered.
  HRESULT Next(ULONG celt, std::vector<ComPtr<IUnknown>>* elements) override {
    elements->clear();
    while (elements->size() < celt && position_ < objects_.size()) elements->push_back(objects_[position_++]);
    return elements->size() == celt ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG) override { return E_NOTIMPL; }
  HRESULT Reset() override {
    position_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumUnknown**) override { return E_NOTIMPL; }

 protected:
  void* GetInterface(REFIID iid) override {
    if (iid == IID_IEnumUnknown) return static_cast<IEnumUnknown*>(this);
    return CUnknown::GetInterface(iid);
  }

 private:
  std::vector<ComPtr<IUnknown>> objects_;
  std::size_t position_ = 0;
};

// Answers from fixed rules rather than real items: it keeps a handle counter and an item count,
// but no list of what was added.
class CFakeGroup : public CUnknown,
                   public IOPCItemMgt,
                   public IOPCGroupStateMgt,
                   public IOPCSyncIO,
                   private CFakeLiveCount {
 public:
  CFakeGroup(std::string name, OPCHANDLE serverGroup) : name_(std::move(name)), serverGroup_(serverGroup) {}
  const std::string& Name() const { return name_; }

  // Item IDs starting with "bad" are unknown; the others get server handles 100, 101, ...
  HRESULT AddItems(const std::vector<OPCITEMDEF>& items, std::vector<OPCITEMRESULT>* results,
                   std::vector<HRESULT>* errors) override {
    // Refused before anything is recorded, so an empty call leaves no trace in fakeRecord.
    if (items.empty()) return E_INVALIDARG;
    std::lock_guard lock(fakeRecord.mutex);
    HRESULT hr = S_OK;
    for (const auto& def : items) {
      // Recorded before the ID is judged, so rejected items appear in addedItems too, and the list
      // grows over several calls.
      fakeRecord.addedItems.push_back(def);
      OPCITEMRESULT result;
      HRESULT error = S_OK;
      if (def.szItemID.rfind("bad", 0) == 0) {
        // One bad item turns the whole result into S_FALSE, but the loop goes on. For "a", "bad1",
        // "b" the handles are 100, a default result, and 101.
        error = OPC_E_UNKNOWNITEMID;
        hr = S_FALSE;
      } else {
        result = OPCITEMRESULT{nextHandle_++, VT_R4, 0, OPC_READABLE | OPC_WRITEABLE, {}};
        ++itemCount_;
      }
      // Both vectors get an entry for every item, accepted or not, so index i matches the request.
      // They are appended to, not cleared.
      results->push_back(result);
      errors->push_back(error);
    }
    return hr;
  }
  HRESULT ValidateItems(const std::vector<OPCITEMDEF>&, BOOL, std::vector<OPCITEMRESULT>*,
                        std::vector<HRESULT>*) override {
    return E_NOTIMPL;
  }
  HRESULT RemoveItems(const std::vector<OPCHANDLE>& handles, std::vector<HRESULT>* errors) override {
    return PerHandle(handles, errors);
  }
  HRESULT SetActiveState(const std::vector<OPCHANDLE>& handles, BOOL, std::vector<HRESULT>* errors) override {
    return PerHandle(handles, errors);
  }
  HRESULT SetClientHandles(const std::vector<OPCHANDLE>& handles, const std::vector<OPCHANDLE>&,
                           std::vector<HRESULT>* errors) override {
    return PerHandle(handles, errors);
  }
  HRESULT SetDatatypes(const std::vector<OPCHANDLE>& handles, const std::vector<VARTYPE>&,
                       std::vector<HRESULT>* errors) override {
    return PerHandle(handles, errors);
  }
  HRESULT CreateEnumerator(REFIID, IUnknown** enumerator) override {
    *enumerator = nullptr;
    // Gives callers two cases to handle: S_FALSE with a null enumerator while no item was
    // accepted, and a plain failure afterwards. RemoveItems does not lower the count.
    return itemCount_ == 0 ? S_FALSE : E_NOTIMPL;
  }

  // Only the name and the server handle belong to this group; the rest are constants that SetState
  // does not change. The out pointers are written without a null check, so all must be given.
  HRESULT GetState(DWORD* updateRate, BOOL* active, std::string* name, LONG* timeBias, FLOAT* percentDeadband,
                   LCID* locale, OPCHANDLE* clientGroup, OPCHANDLE* serverGroup) override {
    *updateRate = 500;
    *active = TRUE;
    *name = name_;
    *timeBias = -60;
    *percentDeadband = 2.5f;
    *locale = 0x409;
    *clientGroup = 7;
    *serverGroup = serverGroup_;
    return S_OK;
  }
  HRESULT SetState(const DWORD* requestedUpdateRate, DWORD* revisedUpdateRate, const BOOL* active,
                   const LONG* timeBias, const FLOAT* percentDeadband, const LCID* locale,
                   const OPCHANDLE* clientGroup) override {
    if (revisedUpdateRate == nullptr) return E_INVALIDARG;
    std::lock_guard lock(fakeRecord.mutex);
    // The order here fixes the bits of setStateGiven: rate is 1, active 2, time bias 4, deadband
    // 8, locale 16, client group 32. A call with only rate and deadband records 9, so absent
    // arguments can be told from zeros.
    const void* given[] = {requestedUpdateRate, active, timeBias, percentDeadband, locale, clientGroup};
    fakeRecord.setStateGiven = 0;
    for (int i = 0; i < 6; ++i) {
      if (given[i] != nullptr) fakeRecord.setStateGiven |= 1 << i;
    }
    *revisedUpdateRate = requestedUpdateRate != nullptr ? *requestedUpdateRate * 2 : 500;
    // A given rate is doubled, so the revised value visibly differs from the request: 250 becomes
    // 500 with OPC_S_UNSUPPORTEDRATE. Without a rate the answer is 500, as in GetState, and S_OK.
    return requestedUpdateRate != nullptr ? OPC_S_UNSUPPORTEDRATE : S_OK;
  }
  HRESULT SetName(const std::string&) override { return E_NOTIMPL; }
  HRESULT CloneGroup(const std::string&, REFIID, IUnknown**) override { return E_NOTIMPL; }

  // Any handle reads as good, whether or not AddItems issued it. Client handle and value are
  // derived from it: 101 gives client handle 1101 and value 151.5.
  HRESULT Read(OPCDATASOURCE, const std::vector<OPCHANDLE>& handles, std::vector<OPCITEMSTATE>* values,
               std::vector<HRESULT>* errors) override {
    if (handles.empty()) return E_INVALIDARG;
    for (OPCHANDLE handle : handles) {
      // The record's mutex is not held here, because WaitForRelease locks it itself and other
      // calls must be able to proceed meanwhile.
      if (handle == kBlockingHandle) WaitForRelease();
      values->push_back(OPCITEMSTATE{handle + 1000, 133000000000000000ull, OPC_QUALITY_GOOD, 0,
                                     MakeVariantR8(handle * 1.5)});
      errors->push_back(S_OK);
    }
    return S_OK;
  }
  HRESULT Write(const std::vector<OPCHANDLE>& handles, const std::vector<VARIANT>& values,
                std::vector<HRESULT>* errors) override {
    // Values pair with handles by index, so differing lengths are refused and nothing is recorded.
    if (handles.empty() || handles.size() != values.size()) return E_INVALIDARG;
    std::lock_guard lock(fakeRecord.mutex);
    // Replaces what an earlier write recorded and includes handles that are refused below. The
    // call returns S_OK even then, so callers must look at errors.
    fakeRecord.writtenHandles = handles;
    fakeRecord.writtenValues = values;
    for (OPCHANDLE handle : handles) errors->push_back(handle >= 100 ? S_OK : OPC_E_INVALIDHANDLE);
    return S_OK;
  }

 protected:
  void* GetInterface(REFIID iid) override {
    if (iid == IID_IOPCItemMgt) return static_cast<IOPCItemMgt*>(this);
    if (iid == IID_IOPCGroupStateMgt) return static_cast<IOPCGroupStateMgt*>(this);
    if (iid == IID_IOPCSyncIO) return static_cast<IOPCSyncIO*>(this);
    return CUnknown::GetInterface(iid);
  }

 private:
  // Judges a handle by its range alone: 100 is the first one AddItems issues, so {100, 5} gives
  // S_OK and OPC_E_INVALIDHANDLE.
  static HRESULT PerHandle(const std::vector<OPCHANDLE>& handles, std::vector<HRESULT>* errors) {
    if (handles.empty()) return E_INVALIDARG;
    for (OPCHANDLE handle : handles) errors->push_back(handle >= 100 ? S_OK : OPC_E_INVALIDHANDLE);
    return S_OK;
  }
  static void WaitForRelease() {
    std::unique_lock lock(fakeRecord.mutex);
    // Set under the lock and announced on the same condition variable, so a test can wait until
    // the read is really parked before it goes on.
    fakeRecord.readWaiting = true;
    fakeRecord.readReleased.notify_all();
    // Waiting gives up the mutex, which lets the test set releaseRead. The predicate ignores
    // unrelated wake-ups and returns at once if the release came first. After 120 seconds the read
    // carries on regardless, so a failed test does not hang for good.
    fakeRecord.readReleased.wait_for(lock, std::chrono::seconds(120), [] { return fakeRecord.releaseRead; });
  }

  std::string name_;
  OPCHANDLE serverGroup_;
  OPCHANDLE nextHandle_ = 100;
  int itemCount_ = 0;
};

class CFakeServer : public CUnknown,
                    public IOPCServer,
                    public IOPCBrowseServerAddressSpace,
                    private CFakeLiveCount {
 public:
  HRESULT AddGroup(const std::string& name, BOOL, DWORD requestedUpdateRate, OPCHANDLE, const LONG* timeBias,
                   const FLOAT* percentDeadband, LCID, OPCHANDLE* serverGroup, DWORD* revisedUpdateRate,
                   REFIID iid, IUnknown** group) override {
    *group = nullptr;
    {
      std::lock_guard lock(fakeRecord.mutex);
      // An optional keeps a null pointer apart from a zero. This happens before the deadband
      // check, so refused calls are recorded as well.
      fakeRecord.timeBias = timeBias ? std::optional<LONG>(*timeBias) : std::nullopt;
      fakeRecord.deadband = percentDeadband ? std::optional<FLOAT>(*percentDeadband) : std::nullopt;
    }
    // Both ends, 0 and 100, are accepted.
    if (percentDeadband != nullptr && (*percentDeadband < 0 || *percentDeadband > 100)) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    // An unnamed group is called after the present group count: the first one in an empty server
    // becomes "$Group_0".
    std::string groupName = name.empty() ? "$Group_" + std::to_string(groups_.size()) : name;
    OPCHANDLE handle = nextGroup_++;
    auto created = MakeCom<CFakeGroup>(groupName, handle);
    groups_[handle] = created;
    *serverGroup = handle;
    *revisedUpdateRate = requestedUpdateRate < 100 ? 100 : requestedUpdateRate;
    HRESULT hr = HandOutIdentity(static_cast<IOPCItemMgt*>(created.Get()), iid, group);
    // A rate below 100 is raised, so a request for 50 returns 100 and OPC_S_UNSUPPORTEDRATE. Only
    // a success code is replaced, so a failed interface query still reaches the caller.
    if (SUCCEEDED(hr) && *revisedUpdateRate != requestedUpdateRate) hr = OPC_S_UNSUPPORTEDRATE;
    return hr;
  }
  HRESULT GetErrorString(HRESULT error, LCID, std::string* text) override {
    if (error != OPC_E_UNKNOWNITEMID) return E_INVALIDARG;
    *text = "The item ID is not defined in the server address space.";
    return S_OK;
  }
  HRESULT GetGroupByName(const std::string& name, REFIID iid, IUnknown** group) override {
    *group = nullptr;
    std::lock_guard lock(mutex_);
    // Goes through the groups in handle order, so of two groups with the same name the older one
    // is found.
    for (auto& [handle, candidate] : groups_) {
      if (candidate->Name() == name)
        return HandOutIdentity(static_cast<IOPCItemMgt*>(candidate.Get()), iid, group);
    }
    return E_INVALIDARG;
  }
  HRESULT GetStatus(OPCSERVERSTATUS* status) override {
    // The group count is the one live figure in the status, and the lock is there for it.
    std::lock_guard lock(mutex_);
    *status = OPCSERVERSTATUS{111, 222, 333, OPC_STATUS_RUNNING, static_cast<DWORD>(groups_.size()), 0, 3,
                              50,  1,   0,   "Fake vendor"};
    return S_OK;
  }
  HRESULT RemoveGroup(OPCHANDLE serverGroup, BOOL) override {
    std::lock_guard lock(mutex_);
    // Drops the map's reference only; a caller who still holds the group can go on using it. An
    // unknown handle gives E_FAIL.
    return groups_.erase(serverGroup) == 1 ? S_OK : E_FAIL;
  }
  HRESULT CreateGroupEnumerator(OPCENUMSCOPE, REFIID iid, IUnknown** enumerator) override {
    *enumerator = nullptr;
    // Held while the groups are copied, so the enumerator gets a consistent snapshot and needs no
    // lock on the server later.
    std::lock_guard lock(mutex_);
    if (iid == IID_IEnumUnknown) {
      std::vector<ComPtr<IUnknown>> objects;
      for (auto& [handle, group] : groups_)
        objects.emplace_back(static_cast<IUnknown*>(static_cast<IOPCItemMgt*>(group.Get())));
      auto created = MakeCom<CFakeEnumUnknown>(std::move(objects));
      return HandOutIdentity(static_cast<IEnumUnknown*>(created.Get()), iid, enumerator);
    }
    if (iid == IID_IEnumString) {
      std::vector<std::string> names;
      for (auto& [handle, group] : groups_) names.push_back(group->Name());
      auto created = MakeCom<CFakeEnumString>(std::move(names));
      return HandOutIdentity(static_cast<IEnumString*>(created.Get()), iid, enumerator);
    }
    return E_NOINTERFACE;
  }

  HRESULT QueryOrganization(OPCNAMESPACETYPE* type) override {
    *type = OPC_NS_HIERARCHIAL;
    return S_OK;
  }
  HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION, const std::string* name) override {
    std::lock_guard lock(fakeRecord.mutex);
    // Notes whether the name arrived as null, which an empty string is not. No position is kept,
    // so browsing gives the same leaves afterwards.
    fakeRecord.browseNameWasNull = name == nullptr;
    return S_OK;
  }
  HRESULT BrowseOPCItemIDs(OPCBROWSETYPE, const std::string* criteria, VARTYPE, DWORD,
                           IEnumString** enumerator) override {
    {
      std::lock_guard lock(fakeRecord.mutex);
      fakeRecord.browseCriteriaWasNull = criteria == nullptr;
    }
    std::vector<std::string> leaves;
    // The leaves run from "Leaf0" up to kBrowseLeafCount - 1, whatever filter was asked for.
    for (DWORD i = 0; i < kBrowseLeafCount; ++i) leaves.push_back("Leaf" + std::to_string(i));
    *enumerator = MakeCom<CFakeEnumString>(std::move(leaves)).Detach();
    return S_OK;
  }
  HRESULT GetItemID(const std::string* itemDataId, std::string* itemId) override {
    // "Leaf3" becomes "Plant.Leaf3"; the name is not checked against the leaves.
    if (itemDataId == nullptr) return E_INVALIDARG;
    *itemId = "Plant." + *itemDataId;
    return S_OK;
  }
  HRESULT BrowseAccessPaths(const std::string*, IEnumString** enumerator) override {
    *enumerator = nullptr;
    return E_NOTIMPL;
  }

 protected:
  void* GetInterface(REFIID iid) override {
    // The cast matters because the result is a void pointer: each interface base has its own
    // address within the object, and the caller will use the pointer as exactly that interface.
    if (iid == IID_IOPCServer) return static_cast<IOPCServer*>(this);
    if (iid == IID_IOPCBrowseServerAddressSpace) return static_cast<IOPCBrowseServerAddressSpace*>(this);
    return CUnknown::GetInterface(iid);
  }

 private:
  std::mutex mutex_;
  // Keeps the groups alive between calls; mutex_ guards both this map and nextGroup_.
  std::map<OPCHANDLE, ComPtr<CFakeGroup>> groups_;
  OPCHANDLE nextGroup_ = 1;
};

}  // namespace

HRESULT CreateFakeDaServer(IUnknown* outer, REFIID iid, void** object) {
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  // The temporary pointer lets go at the end of the statement, so the reference from
  // QueryInterface is what keeps the server alive. If iid is not supported, the new server is
  // destroyed here.
  return MakeCom<CFakeServer>()->QueryInterface(iid, object);
}
