// COPCEventServerAdaptor: com.dalmoret.OPC.IOPCEventServer on the AE server objects handed to clients.
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include "interfaces/OpcAe.h"
#include "interfaces/com.dalmoret.OPC.IOPCEventServer_adaptor.h"
#include "interfaces/marshal/AeMarshal.h"
#include "server/host/CAdaptorContext.h"
#include "server/host/CInterfaceRegistry.h"

// Carries bus calls to an IOPCEventServer held in server_. The handlers are private overrides, so
// callers reach them through the generated adaptor base. Each handler takes its Result by rvalue
// instead of returning a value, which lets the reply be sent after the handler has returned. The
// first reply value is an int32_t throughout, so a failure code travels as ordinary reply data.
class COPCEventServerAdaptor : public CInterfaceAdaptor, private com::dalmoret::OPC::IOPCEventServer_adaptor {
 public:
  explicit COPCEventServerAdaptor(CAdaptorContext& context);

 private:
  using Strings = std::vector<std::string>;

  void GetStatus(sdbus::Result<int32_t, marshal::BusEventServerStatus>&& result) override;
  // The new subscription is answered as an object path, since an interface pointer cannot cross
  // the bus. Here active, bufferTime and maxSize are plain required values, unlike the optional
  // arrays of the subscription's SetState.
  void CreateEventSubscription(sdbus::Result<int32_t, sdbus::ObjectPath, uint32_t, uint32_t>&& result,
                               bool active, uint32_t bufferTime, uint32_t maxSize,
                               uint32_t clientSubscription, std::string iid) override;
  void QueryAvailableFilters(sdbus::Result<int32_t, uint32_t>&& result) override;
  void QueryEventCategories(sdbus::Result<int32_t, std::vector<uint32_t>, Strings>&& result,
                            uint32_t eventType) override;
  void QueryConditionNames(sdbus::Result<int32_t, Strings>&& result, uint32_t category) override;
  void QuerySubConditionNames(sdbus::Result<int32_t, Strings>&& result, std::string conditionName) override;
  void QuerySourceConditions(sdbus::Result<int32_t, Strings>&& result, std::string source) override;
  void QueryEventAttributes(
      sdbus::Result<int32_t, std::vector<uint32_t>, Strings, std::vector<uint16_t>>&& result,
      uint32_t category) override;
  void TranslateToItemIDs(sdbus::Result<int32_t, Strings, Strings, Strings>&& result, std::string source,
                          uint32_t category, std::string conditionName, std::string subConditionName,
                          std::vector<uint32_t> attributeIds) override;
  void GetConditionState(sdbus::Result<int32_t, marshal::BusConditionState>&& result, std::string source,
                         std::string conditionName, std::vector<uint32_t> attributeIds) override;
  void EnableConditionByArea(sdbus::Result<int32_t>&& result, Strings areas) override;
  void EnableConditionBySource(sdbus::Result<int32_t>&& result, Strings sources) override;
  void DisableConditionByArea(sdbus::Result<int32_t>&& result, Strings areas) override;
  void DisableConditionBySource(sdbus::Result<int32_t>&& result, Strings sources) override;
  // The four arrays arrive as separate bus arguments, so their types alone do not make them equal
  // in length.
  void AckCondition(sdbus::Result<int32_t, std::vector<int32_t>>&& result, std::string acknowledgerId,
                    std::string comment, Strings sources, Strings conditionNames,
                    std::vector<uint64_t> activeTimes, std::vector<uint32_t> cookies) override;
  void CreateAreaBrowser(sdbus::Result<int32_t, sdbus::ObjectPath>&& result, std::string iid) override;

  // One of the four enable and disable calls, which differ only in the method they call.
  using ByNames = HRESULT (IOPCEventServer::*)(const std::vector<std::string>&);
  // Names are taken by value so that they can be moved into work that outlives the handler.
  void AnswerByNames(sdbus::Result<int32_t>&& result, ByNames method, Strings names);

  // Held by reference: the context must outlive this adaptor.
  CAdaptorContext& context_;
  // This counted reference keeps the server object alive for as long as the adaptor exists.
  ComPtr<IOPCEventServer> server_;
};
