// Connection points: how an object that calls its clients back (a group, an event subscription)
// takes their sinks, declared for this server.
#pragma once
#include <vector>

#include "platform/com/Guid.h"
#include "platform/com/HResult.h"
#include "platform/com/Types.h"
#include "platform/com/Unknown.h"

// {B196B286-BAB4-101A-B69C-00AA00341D07}
constexpr IID IID_IConnectionPoint =
    MakeGuid(0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07});
// {B196B284-BAB4-101A-B69C-00AA00341D07}
constexpr IID IID_IConnectionPointContainer =
    MakeGuid(0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07});

// One outgoing interface of an object. A sink is any object answering that interface; Advise keeps
// a reference to it until Unadvise. The connections are handed out as a list of sinks, each with a
// reference for the caller, instead of an enumerator object.
struct IConnectionPoint : public virtual IUnknown {
  virtual HRESULT GetConnectionInterface(IID* iid) = 0;
  // CONNECT_E_CANNOTCONNECT for a sink without the interface.
  virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
  // CONNECT_E_NOCONNECTION for a cookie this point did not give or already took back.
  virtual HRESULT Unadvise(DWORD cookie) = 0;
  virtual HRESULT EnumConnections(std::vector<ComPtr<IUnknown>>* sinks) = 0;
};

// The connection point is handed out through an IUnknown** as the objects of OpcDa.h are: its own
// IUnknown with a reference for the caller. CONNECT_E_NOCONNECTION for an interface without one.
struct IConnectionPointContainer : public virtual IUnknown {
  virtual HRESULT FindConnectionPoint(REFIID iid, IUnknown** point) = 0;
};
