// OPC Alarms and Events 1.10 types and constants, declared for this server.
//
// As in OpcDa.h, strings are UTF-8 std::string and arrays are std::vector: a count that only gives
// an array's length is dropped, as on the bus. The HRESULT codes of the standard (OPC_S_ALREADYACKED,
// OPC_E_INVALIDTIME, ...) are in platform/com/HResult.h.
#pragma once
#include <string>
#include <vector>

#include "platform/com/HResult.h"
#include "platform/com/Types.h"
#include "platform/ole/Variant.h"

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
