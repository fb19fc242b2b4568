// COPCMemoryLeaf: a leaf node that stores the standard OPC item properties itself.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/OpcDa.h"
#include "platform/ole/Variant.h"
#include "server/config/COPCMemoryNode.h"

class COPCProperty;

// {6A0E39B2-5C1D-4F3E-9B7A-2D41C8E5F312}
inline constexpr IID IID_COPCMemoryLeaf =
    MakeGuid(0x6A0E39B2, 0x5C1D, 0x4F3E, {0x9B, 0x7A, 0x2D, 0x41, 0xC8, 0xE5, 0xF3, 0x12});

// The configuration's data items derive from this class and answer flags, rights, types and the
// engineering-unit range themselves; the virtual operations below are what they override.
class COPCMemoryLeaf : public COPCMemoryNode, private CCountedObject<COPCMemoryLeaf> {
 public:
  static constexpr const char* kObjectCounterName = "COPCMemoryLeaf";

  explicit COPCMemoryLeaf(std::string name = {});
  ~COPCMemoryLeaf() override;

  // 0x80000002 plus the item marks (0x10 alarm browse, 0x04 second mark); 0xC0000001 when hidden.
  DWORD GetFlags() override;
  // Sets the 0x10 and 0x04 marks (other bits are ignored).
  void SetItemMarks(DWORD marks);

  virtual HRESULT GetAccessRights(DWORD& rights);
  void SetAccessRights(DWORD rights);
  // which 0: the canonical type; 1: the type exchanged with the device. E_INVALIDARG otherwise.
  virtual HRESULT GetDataType(DWORD which, VARTYPE& type);
  void SetCanonicalType(VARTYPE type);
  // The device type follows the canonical type until it is set.
  void SetDeviceType(VARTYPE type);
  void SetScanRate(float ms);
  void SetEngineeringUnits(OPCEUTYPE type, double lowEU, double highEU);
  void SetInstrumentRange(double lowIR, double highIR);

  // Stored property texts (engineering units 100, description 101, close and open labels 106 and
  // 107, the display files 204..207). E_INVALIDARG for an id that is not a text property.
  virtual HRESULT GetPropertyText(DWORD propertyId, std::string& text);
  HRESULT SetPropertyText(DWORD propertyId, const std::string& text);
  static bool IsTextProperty(DWORD propertyId);

  // The item's properties: ids, types, rights and values. Value, quality and time stamp (2..4)
  // live in the tag; this node answers their type and rights only. OPC_E_INVALID_PID for an id
  // the item does not have.
  virtual HRESULT QueryAvailableProperties(std::vector<DWORD>& propertyIds);
  virtual HRESULT GetPropertyType(DWORD propertyId, VARTYPE& type);
  virtual HRESULT GetPropertyRights(DWORD propertyId, DWORD& rights);
  virtual HRESULT ReadProperty(DWORD propertyId, VARIANT* value);

  // Property nodes offered to browsing when "ShowPropertyNodes" is on.
  HRESULT AddPropertyNode(COPCProperty* property);
  HRESULT GetPropertyNodes(std::vector<ComPtr<COPCProperty>>& properties);

 protected:
  void* GetInterface(REFIID iid) override;

 private:
  VARTYPE canonicalType_ = VT_EMPTY;
  VARTYPE deviceType_ = VT_EMPTY;
  bool deviceTypeSet_ = false;
  DWORD accessRights_ = OPC_READABLE;
  DWORD marks_ = 0;
  float scanRate_ = 0.0f;
  OPCEUTYPE euType_ = OPC_NOENUM;
  double highEU_ = 0.0;
  double lowEU_ = 0.0;
  double highIR_ = 0.0;
  double lowIR_ = 0.0;
  // Under the tree lock: the stored texts (none for most items, so the map is made on the first).
  const std::map<DWORD, std::string>& TextsLocked() const;

  std::unique_ptr<std::map<DWORD, std::string>> texts_;
  std::vector<ComPtr<COPCProperty>> propertyNodes_;
};
