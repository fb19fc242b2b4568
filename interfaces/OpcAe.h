// OPC Alarms and Events 1.10 types and constants, declared for this server.
//
// As in OpcDa.h, strings are UTF-8 std::string and arrays are std::vector: a count that only gives
// an array's length is dropped, as on the bus. The HRESULT codes of the standard (OPC_S_ALREADYACKED,
// OPC_E_INVALIDTIME, ...) are in platform/com/HResult.h.
#pragma once
#include <string>
#include <vector>

#include "platform/com/Guid.h"
#include "platform/com/HResult.h"
#include "platform/com/Types.h"
#include "platform/com/Unknown.h"
#include "platform/ole/Variant.h"

using OPCHANDLE = DWORD;  // as in OpcDa.h

// Event types (a bit mask in filters).
constexpr DWORD OPC_SIMPLE_EVENT = 0x0001;
constexpr DWORD OPC_TRACKING_EVENT = 0x0002;
constexpr DWORD OPC_CONDITION_EVENT = 0x0004;
constexpr DWORD OPC_ALL_EVENTS = OPC_SIMPLE_EVENT | OPC_TRACKING_EVENT | OPC_CONDITION_EVENT;

// State of a condition (ONEVENTSTRUCT::wNewState, OPCCONDITIONSTATE::wState).
constexpr WORD OPC_CONDITION_ENABLED = 0x0001;
constexpr WORD OPC_CONDITION_ACTIVE = 0x0002;
constexpr WORD OPC_CONDITION_ACKED = 0x0004;

// What changed in a condition event (ONEVENTSTRUCT::wChangeMask).
constexpr WORD OPC_CHANGE_ACTIVE_STATE = 0x0001;
constexpr WORD OPC_CHANGE_ACK_STATE = 0x0002;
constexpr WORD OPC_CHANGE_ENABLE_STATE = 0x0004;
constexpr WORD OPC_CHANGE_QUALITY = 0x0008;
constexpr WORD OPC_CHANGE_SEVERITY = 0x0010;
constexpr WORD OPC_CHANGE_SUBCONDITION = 0x0020;
constexpr WORD OPC_CHANGE_MESSAGE = 0x0040;
constexpr WORD OPC_CHANGE_ATTRIBUTE = 0x0080;

// Severities run from 1 (lowest) to 1000 (highest).
constexpr DWORD OPC_MIN_SEVERITY = 1;
constexpr DWORD OPC_MAX_SEVERITY = 1000;

// One event as a client receives it in IOPCEventSink::OnEvent. Simple and tracking events leave the
// condition fields (change mask to cookie) at zero and empty. eventAttributes holds the values of
// the attributes the subscription selected for the event's category, in the selected order.
struct ONEVENTSTRUCT {
  WORD wChangeMask = 0;
  WORD wNewState = 0;
  std::string szSource;
  FILETIME ftTime = 0;
  std::string szMessage;
  DWORD dwEventType = 0;
  DWORD dwEventCategory = 0;
  DWORD dwSeverity = 0;
  std::string szConditionName;
  std::string szSubconditionName;
  WORD wQuality = 0;
  WORD wReserved = 0;
  BOOL bAckRequired = FALSE;
  FILETIME ftActiveTime = 0;
  DWORD dwCookie = 0;
  std::vector<VARIANT> eventAttributes;
  std::string szActorID;
};

// The current state of one condition of one source (IOPCEventServer::GetConditionState). The four
// sub-condition lists run in parallel; eventAttributes and errors follow the requested attribute ids.
struct OPCCONDITIONSTATE {
  WORD wState = 0;
  WORD wReserved1 = 0;
  std::string szActiveSubCondition;
  std::string szASCDefinition;
  DWORD dwASCSeverity = 0;
  std::string szASCDescription;
  WORD wQuality = 0;
  WORD wReserved2 = 0;
  FILETIME ftLastAckTime = 0;
  FILETIME ftSubCondLastActive = 0;
  FILETIME ftCondLastActive = 0;
  FILETIME ftCondLastInactive = 0;
  std::string szAcknowledgerID;
  std::string szComment;
  std::vector<std::string> subConditionNames;
  std::vector<std::string> subConditionDefinitions;
  std::vector<DWORD> subConditionSeverities;
  std::vector<std::string> subConditionDescriptions;
  std::vector<VARIANT> eventAttributes;
  std::vector<HRESULT> errors;
};

// The state an event server reports (OPCEVENTSERVERSTATUS::dwServerState).
enum OPCEVENTSERVERSTATE : DWORD {
  OPCAE_STATUS_RUNNING = 1,
  OPCAE_STATUS_FAILED = 2,
  OPCAE_STATUS_NOCONFIG = 3,
  OPCAE_STATUS_SUSPENDED = 4,
  OPCAE_STATUS_TEST = 5,
  OPCAE_STATUS_COMM_FAULT = 6,
};

struct OPCEVENTSERVERSTATUS {
  FILETIME ftStartTime = 0;
  FILETIME ftCurrentTime = 0;
  FILETIME ftLastUpdateTime = 0;
  OPCEVENTSERVERSTATE dwServerState = OPCAE_STATUS_RUNNING;
  WORD wMajorVersion = 0;
  WORD wMinorVersion = 0;
  WORD wBuildNumber = 0;
  WORD wReserved = 0;
  std::string szVendorInfo;
};

// The filters a server can apply (IOPCEventServer::QueryAvailableFilters).
constexpr DWORD OPC_FILTER_BY_EVENT = 0x0001;
constexpr DWORD OPC_FILTER_BY_CATEGORY = 0x0002;
constexpr DWORD OPC_FILTER_BY_SEVERITY = 0x0004;
constexpr DWORD OPC_FILTER_BY_AREA = 0x0008;
constexpr DWORD OPC_FILTER_BY_SOURCE = 0x0010;

// {65168851-5783-11D1-84A0-00608CB8A7E9}
constexpr IID IID_IOPCEventServer =
    MakeGuid(0x65168851, 0x5783, 0x11D1, {0x84, 0xA0, 0x00, 0x60, 0x8C, 0xB8, 0xA7, 0xE9});
// {65168855-5783-11D1-84A0-00608CB8A7E9}
constexpr IID IID_IOPCEventSubscriptionMgt =
    MakeGuid(0x65168855, 0x5783, 0x11D1, {0x84, 0xA0, 0x00, 0x60, 0x8C, 0xB8, 0xA7, 0xE9});
// {65168857-5783-11D1-84A0-00608CB8A7E9}
constexpr IID IID_IOPCEventAreaBrowser =
    MakeGuid(0x65168857, 0x5783, 0x11D1, {0x84, 0xA0, 0x00, 0x60, 0x8C, 0xB8, 0xA7, 0xE9});
// {6516885F-5783-11D1-84A0-00608CB8A7E9}
constexpr IID IID_IOPCEventSink =
    MakeGuid(0x6516885F, 0x5783, 0x11D1, {0x84, 0xA0, 0x00, 0x60, 0x8C, 0xB8, 0xA7, 0xE9});
// Interfaces of the standard this server answers E_NOINTERFACE for.
// {71BBE88E-9564-4BCD-BCFC-71C558D94F2D}
constexpr IID IID_IOPCEventServer2 =
    MakeGuid(0x71BBE88E, 0x9564, 0x4BCD, {0xBC, 0xFC, 0x71, 0xC5, 0x58, 0xD9, 0x4F, 0x2D});
// {94C955DC-3684-4CCB-AFAB-F898CE19AAC3}
constexpr IID IID_IOPCEventSubscriptionMgt2 =
    MakeGuid(0x94C955DC, 0x3684, 0x4CCB, {0xAF, 0xAB, 0xF8, 0x98, 0xCE, 0x19, 0xAA, 0xC3});

// The event server a client creates through the AE class. Objects handed out through IUnknown**
// follow the rule of OpcDa.h: the object's own IUnknown with a reference for the caller. Arrays that
// share a count in the standard (AckCondition's sources, names, times and cookies) must have equal
// lengths, else E_INVALIDARG.
struct IOPCEventServer : public virtual IUnknown {
  virtual HRESULT GetStatus(OPCEVENTSERVERSTATUS* status) = 0;
  virtual HRESULT CreateEventSubscription(BOOL active, DWORD bufferTime, DWORD maxSize,
                                          OPCHANDLE clientSubscription, REFIID iid,
                                          IUnknown** subscription, DWORD* revisedBufferTime,
                                          DWORD* revisedMaxSize) = 0;
  virtual HRESULT QueryAvailableFilters(DWORD* filterMask) = 0;
  virtual HRESULT QueryEventCategories(DWORD eventType, std::vector<DWORD>* categories,
                                       std::vector<std::string>* descriptions) = 0;
  virtual HRESULT QueryConditionNames(DWORD category, std::vector<std::string>* names) = 0;
  virtual HRESULT QuerySubConditionNames(const std::string& conditionName,
                                         std::vector<std::string>* names) = 0;
  virtual HRESULT QuerySourceConditions(const std::string& source, std::vector<std::string>* names) = 0;
  virtual HRESULT QueryEventAttributes(DWORD category, std::vector<DWORD>* attributeIds,
                                       std::vector<std::string>* descriptions,
                                       std::vector<VARTYPE>* types) = 0;
  virtual HRESULT TranslateToItemIDs(const std::string& source, DWORD category,
                                     const std::string& conditionName,
                                     const std::string& subConditionName,
                                     const std::vector<DWORD>& attributeIds,
                                     std::vector<std::string>* itemIds,
                                     std::vector<std::string>* nodeNames,
                                     std::vector<CLSID>* classIds) = 0;
  // attributeIds may be empty; state receives the condition's state and the requested values.
  virtual HRESULT GetConditionState(const std::string& source, const std::string& conditionName,
                                    const std::vector<DWORD>& attributeIds,
                                    OPCCONDITIONSTATE* state) = 0;
  virtual HRESULT EnableConditionByArea(const std::vector<std::string>& areas) = 0;
  virtual HRESULT EnableConditionBySource(const std::vector<std::string>& sources) = 0;
  virtual HRESULT DisableConditionByArea(const std::vector<std::string>& areas) = 0;
  virtual HRESULT DisableConditionBySource(const std::vector<std::string>& sources) = 0;
  virtual HRESULT AckCondition(const std::string& acknowledgerId, const std::string& comment,
                               const std::vector<std::string>& sources,
                               const std::vector<std::string>& conditionNames,
                               const std::vector<FILETIME>& activeTimes,
                               const std::vector<DWORD>& cookies, std::vector<HRESULT>* errors) = 0;
  virtual HRESULT CreateAreaBrowser(REFIID iid, IUnknown** browser) = 0;
};

// An event subscription. SetFilter's lists and SelectReturnedAttributes's ids may be empty; the
// standard's null array with a non-zero count cannot arise here. SetState's pointers may be null
// (that value stays).
struct IOPCEventSubscriptionMgt : public virtual IUnknown {
  virtual HRESULT SetFilter(DWORD eventType, const std::vector<DWORD>& categories, DWORD lowSeverity,
                            DWORD highSeverity, const std::vector<std::string>& areas,
                            const std::vector<std::string>& sources) = 0;
  virtual HRESULT GetFilter(DWORD* eventType, std::vector<DWORD>* categories, DWORD* lowSeverity,
                            DWORD* highSeverity, std::vector<std::string>* areas,
                            std::vector<std::string>* sources) = 0;
  virtual HRESULT SelectReturnedAttributes(DWORD category, const std::vector<DWORD>& attributeIds) = 0;
  virtual HRESULT GetReturnedAttributes(DWORD category, std::vector<DWORD>* attributeIds) = 0;
  virtual HRESULT Refresh(DWORD connection) = 0;
  virtual HRESULT CancelRefresh(DWORD connection) = 0;
  virtual HRESULT GetState(BOOL* active, DWORD* bufferTime, DWORD* maxSize, OPCHANDLE* clientSubscription) = 0;
  virtual HRESULT SetState(const BOOL* active, const DWORD* bufferTime, const DWORD* maxSize,
                           OPCHANDLE clientSubscription, DWORD* revisedBufferTime, DWORD* revisedMaxSize) = 0;
};

// The client's sink. On the bus the server calls the client's exported object; inside the server a
// connection point holds a proxy that implements this interface.
struct IOPCEventSink : public virtual IUnknown {
  virtual HRESULT OnEvent(OPCHANDLE clientSubscription, BOOL refresh, BOOL lastRefresh,
                          const std::vector<ONEVENTSTRUCT>& events) = 0;
};
