// COPCCounterLeaf: a leaf of the "__Counters" branch: one counter of the application as a read-only
// item ("_ClearCounters" is write-only and clears the counters).
#pragma once
#include "server/config/COPCConfigStore.h"
#include "server/config/COPCMemoryLeaf.h"
#include "server/config/COPCSimulationSignal.h"
#include "server/engine/IOPCItemValueSource.h"

// The leaf is its own tag's value provider: the tag reads the counter through it and a write
// clears the counters. It reaches the application through the configuration store, which lets go
// of the application when it goes idle, so the tree never keeps the application alive.
class COPCCounterLeaf : public COPCMemoryLeaf, public IOPCItemValueSource, public IOPCValueProvider {
 public:
  // The counter id and name from the counter table; the type and rights follow from the id.
  COPCCounterLeaf(DWORD counterId, COPCConfigStore* source);

  DWORD CounterId() const { return counterId_; }

  // IOPCItemValueSource: no static value, no scaling, the leaf as provider.
  HRESULT GetStaticValue(VARIANT* value) override;
  HRESULT GetValueProvider(ComPtr<IOPCValueProvider>& provider) override;
  HRESULT GetScaling(ComPtr<IOPCConversion>& scaling) override;

  // IOPCValueProvider: the counter (VT_UI4) or the time of clearing (VT_DATE), good, now.
  HRESULT Read(DWORD propertyId, FILETIME* timeStamp, WORD* quality, VARIANT* value) override;
  // Any value clears the counters.
  HRESULT Write(DWORD propertyId, const VARIANT* value) override;

 protected:
  ~COPCCounterLeaf() override;
  void* GetInterface(REFIID iid) override;

 private:
  const DWORD counterId_;
  const ComPtr<COPCConfigStore> source_;
};
