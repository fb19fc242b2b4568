// CLineHealthLeaf: a read-only counter item of a line or a device under "__Counters.Lines": one
// figure of the traffic record of a port or device node.
#pragma once
#include "server/config/COPCMemoryLeaf.h"
#include "server/config/COPCSimulationSignal.h"
#include "server/config/DBExchangeBranches.h"
#include "server/config/LineHealthCounters.h"
#include "server/engine/IOPCItemValueSource.h"

// {2E61B0C4-8A3D-4C7F-9E25-6D14A0B3C902}
inline constexpr IID IID_CLineHealthLeaf =
    MakeGuid(0x2E61B0C4, 0x8A3D, 0x4C7F, {0x9E, 0x25, 0x6D, 0x14, 0xA0, 0xB3, 0xC9, 0x02});

// The leaf is its own tag's value provider, like the other counter items. It keeps the port or
// device node whose record it reads, so a tag made before a reload reads that node to its end.
class CLineHealthLeaf : public COPCMemoryLeaf, public IOPCItemValueSource, public IOPCValueProvider {
 public:
  // node: a CDBExchangePort or CDBExchangeDevice. VT_R8 for the byte rate, VT_UI4 otherwise.
  CLineHealthLeaf(const LineHealthCounterItem& item, CDBExchangeBranch* node, LineHealthCounters& record);

  CDBExchangeBranch* Node() const { return node_.Get(); }

  HRESULT GetStaticValue(VARIANT* value) override;  // S_FALSE: the value is read from the record
  HRESULT GetValueProvider(ComPtr<IOPCValueProvider>& provider) override;
  HRESULT GetScaling(ComPtr<IOPCConversion>& scaling) override;  // S_FALSE

  // The figure, good, now; property 0 only.
  HRESULT Read(DWORD propertyId, FILETIME* timeStamp, WORD* quality, VARIANT* value) override;
  // Read-only: OPC_E_BADRIGHTS.
  HRESULT Write(DWORD propertyId, const VARIANT* value) override;

 protected:
  ~CLineHealthLeaf() override;
  void* GetInterface(REFIID iid) override;

 private:
  const LineHealthCounter counter_;
  const ComPtr<CDBExchangeBranch> node_;
  LineHealthCounters& record_;  // a member of node_
};
