// COPCEnumGroup: the group enumerators of IOPCServer::CreateGroupEnumerator: the groups themselves
// (IEnumUnknown) or their names (IEnumString).
#pragma once
#include <string>
#include <vector>

#include "interfaces/OpcDa.h"
#include "platform/com/Unknown.h"
#include "platform/sync/Sync.h"
#include "server/app/COPCApplication.h"

// A snapshot of the server's groups taken at creation. One object answers one of the two
// interfaces, the one it was made for.
class COPCEnumGroup : public CUnknown, public IEnumUnknown, public IEnumString {
 public:
  struct Entry {
    std::string name;
    ComPtr<IUnknown> group;
  };

  // iid IID_IEnumUnknown or IID_IEnumString.
  COPCEnumGroup(REFIID iid, COPCApplication* application, std::vector<Entry> entries);

  bool IsEmpty() const { return entries_.empty(); }

  // IEnumUnknown: every group handed out carries a reference for the caller.
  HRESULT Next(ULONG celt, std::vector<ComPtr<IUnknown>>* elements) override;
  // IEnumString: fills elements[0..celt).
  HRESULT Next(ULONG celt, std::string* elements, ULONG* fetched) override;
  HRESULT Skip(ULONG celt) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumUnknown** enumerator) override;
  HRESULT Clone(IEnumString** enumerator) override;

 protected:
  ~COPCEnumGroup() override;
  void* GetInterface(REFIID iid) override;

 private:
  void Count(DWORD method);
  HRESULT CloneAs(REFIID iid, void** enumerator);

  const IID iid_;
  const DWORD firstCounter_;
  ComPtr<COPCApplication> application_;
  CCriticalSection lock_;
  std::vector<Entry> entries_;
  std::size_t position_ = 0;
};
