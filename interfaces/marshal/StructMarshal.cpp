// Field-by-field conversions of the OPC DA structures to and from their D-Bus structs.
#include "interfaces/marshal/StructMarshal.h"

#include "interfaces/marshal/VariantMarshal.h"

namespace marshal {

// No field here can fail to convert. The requested type is carried as a bare number and is not
// compared with the types VariantFromBus accepts; the blob's length travels with its array.
OPCITEMDEF ItemDefFromBus(const BusItemDef& bus) {
  OPCITEMDEF def;
  def.szAccessPath = std::get<0>(bus);
  def.szItemID = std::get<1>(bus);
  def.bActive = std::get<2>(bus) ? TRUE : FALSE;
  def.hClient = std::get<3>(bus);
  def.blob = std::get<4>(bus);
  def.vtRequestedDataType = std::get<5>(bus);
  def.wReserved = std::get<6>(bus);
  return def;
}

// The constructor takes its arguments in wire order, the order ItemDefFromBus reads them back by
// index.
BusItemDef ItemDefToBus(const OPCITEMDEF& def) {
  return BusItemDef(def.szAccessPath, def.szItemID, def.bActive != FALSE, def.hClient, def.blob,
                    def.vtRequestedDataType, def.wReserved);
}

OPCITEMRESULT ItemResultFromBus(const BusItemResult& bus) {
  OPCITEMRESULT result;
  result.hServer = std::get<0>(bus);
  result.vtCanonicalDataType = std::get<1>(bus);
  result.wReserved = std::get<2>(bus);
  result.dwAccessRights = std::get<3>(bus);
  result.blob = std::get<4>(bus);
  return result;
}

BusItemResult ItemResultToBus(const OPCITEMRESULT& result) {
  return BusItemResult(result.hServer, result.vtCanonicalDataType, result.wReserved, result.dwAccessRights,
                       result.blob);
}

// The EU info is last on the wire but decoded first, being the only field that can fail. With the
// local copy this means attributes is either replaced as a whole or not changed.
HRESULT ItemAttributesFromBus(const BusItemAttributes& bus, OPCITEMATTRIBUTES& attributes) {
  OPCITEMATTRIBUTES decoded;
  if (HRESULT hr = VariantFromBus(std::get<10>(bus), decoded.vEUInfo); FAILED(hr)) return hr;
  decoded.szAccessPath = std::get<0>(bus);
  decoded.szItemID = std::get<1>(bus);
  decoded.bActive = std::get<2>(bus) ? TRUE : FALSE;
  decoded.hClient = std::get<3>(bus);
  decoded.hServer = std::get<4>(bus);
  decoded.dwAccessRights = std::get<5>(bus);
  decoded.blob = std::get<6>(bus);
  decoded.vtRequestedDataType = std::get<7>(bus);
  decoded.vtCanonicalDataType = std::get<8>(bus);
  decoded.dwEUType = static_cast<OPCEUTYPE>(std::get<9>(bus));
  attributes = std::move(decoded);
  return S_OK;
}

// An EU info whose type has no bus form does not stop the conversion: VariantToBus sends it as
// VT_EMPTY, and the other fields arrive as usual.
BusItemAttributes ItemAttributesToBus(const OPCITEMATTRIBUTES& attributes) {
  return BusItemAttributes(attributes.szAccessPath, attributes.szItemID, attributes.bActive != FALSE,
                           attributes.hClient, attributes.hServer, attributes.dwAccessRights, attributes.blob,
                           attributes.vtRequestedDataType, attributes.vtCanonicalDataType,
                           static_cast<std::uint32_t>(attributes.dwEUType), VariantToBus(attributes.vEUInfo));
}

// The value decides the outcome: if it does not decode, the client handle, time stamp and quality
// are not handed over either, and state keeps what it held.
HRESULT ItemStateFromBus(const BusItemState& bus, OPCITEMSTATE& state) {
  OPCITEMSTATE decoded;
  if (HRESULT hr = VariantFromBus(std::get<4>(bus), decoded.vDataValue); FAILED(hr)) return hr;
  decoded.hClient = std::get<0>(bus);
  decoded.ftTimeStamp = std::get<1>(bus);
  decoded.wQuality = std::get<2>(bus);
  decoded.wReserved = std::get<3>(bus);
  state = std::move(decoded);
  return S_OK;
}

BusItemState ItemStateToBus(const OPCITEMSTATE& state) {
  return BusItemState(state.hClient, state.ftTimeStamp, state.wQuality, state.wReserved,
                      VariantToBus(state.vDataValue));
}

// The layout differs from the event server's status: group count and band width take indices 4 and
// 5, so the version numbers start at 6 here and at 4 there. Indices cannot be copied from one
// conversion to the other.
OPCSERVERSTATUS ServerStatusFromBus(const BusServerStatus& bus) {
  OPCSERVERSTATUS status;
  status.ftStartTime = std::get<0>(bus);
  status.ftCurrentTime = std::get<1>(bus);
  status.ftLastUpdateTime = std::get<2>(bus);
  status.dwServerState = static_cast<OPCSERVERSTATE>(std::get<3>(bus));
  status.dwGroupCount = std::get<4>(bus);
  status.dwBandWidth = std::get<5>(bus);
  status.wMajorVersion = std::get<6>(bus);
  status.wMinorVersion = std::get<7>(bus);
  status.wBuildNumber = std::get<8>(bus);
  status.wReserved = std::get<9>(bus);
  status.szVendorInfo = std::get<10>(bus);
  return status;
}

BusServerStatus ServerStatusToBus(const OPCSERVERSTATUS& status) {
  return BusServerStatus(status.ftStartTime, status.ftCurrentTime, status.ftLastUpdateTime,
                         static_cast<std::uint32_t>(status.dwServerState), status.dwGroupCount,
                         status.dwBandWidth, status.wMajorVersion, status.wMinorVersion, status.wBuildNumber,
                         status.wReserved, status.szVendorInfo);
}

// Walks all elements with i and the passed-on ones with next, which advances only when an error is
// taken from passedErrors. For refused {S_OK, E_INVALIDARG, S_OK} and passedErrors {S_OK, E_FAIL}
// the result is {S_OK, E_INVALIDARG, E_FAIL}.
std::vector<HRESULT> MergeItemErrors(const std::vector<HRESULT>& refused,
                                     const std::vector<HRESULT>& passedErrors) {
  std::vector<HRESULT> merged(refused.size(), S_OK);
  std::size_t next = 0;
  for (std::size_t i = 0; i < refused.size(); ++i) {
    // FAILED is the test, so a success code other than S_OK, such as S_FALSE, still marks an
    // element as passed on and takes an entry from passedErrors.
    if (FAILED(refused[i])) {
      merged[i] = refused[i];
    } else if (next < passedErrors.size()) {
      merged[i] = passedErrors[next++];
    } else {
      // Reached when passedErrors runs out before the passed-on elements do. What was merged so
      // far is dropped, so a caller does not see a partly filled list. If every element was
      // refused this branch is not reached, and an empty passedErrors still gives a full result.
      return {};
    }
  }
  // An empty refused list also ends here with an empty result, so emptiness means failure only for
  // a call that had elements.
  return merged;
}

}  // namespace marshal
