// CDBExchangeDataItem: the leaf that the "DBExchange" loader makes from a data item row (DataItems,
// DataItemsRoot and the four template data item tables).
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "platform/ole/Variant.h"
#include "server/config/COPCConversion.h"
#include "server/config/COPCMemoryLeaf.h"
#include "server/config/COPCSimulationSignal.h"
#include "server/config/ConfigTableRows.h"
#include "server/config/ConfigTables.h"
#include "server/config/DataItemRowStore.h"
#include "server/engine/IOPCItemValueSource.h"

// {C41E7A10-52D3-4B8E-A6F1-0D92E35B7A16}
inline constexpr IID IID_CDBExchangeDataItem =
    MakeGuid(0xC41E7A10, 0x52D3, 0x4B8E, {0xA6, 0xF1, 0x0D, 0x92, 0xE3, 0x5B, 0x7A, 0x16});

// The item answers its flags, rights, types and engineering-unit range from its row and its links;
// the stored-text properties of COPCMemoryLeaf are not kept (E_NOTIMPL). Settings are read and
// written under the tree lock. Through IOPCItemValueSource it tells the tag factory where its value
// comes from: its static value, its simulation signal, or (neither) the device.
class CDBExchangeDataItem : public COPCMemoryLeaf, public IOPCItemValueSource {
 public:
  // The definitions a row links the item to; each may be null.
  struct Links {
    ComPtr<IOPCConversion> conversion;  // only with UseConversion
    ComPtr<IOPCSimulationSignal> simulationSignal;
    ComPtr<IUnknown> digitalAlarm;
    ComPtr<IUnknown> limitAlarm;
  };

  CDBExchangeDataItem(std::string name, ConfigTable table);

  ConfigTable Table() const { return table_; }
  LONG Key();
  void SetKey(LONG key);

  // Access rights, canonical and device type, array settings, item marks, engineering units (from
  // the conversion) and static value. E_FAIL, with nothing changed, for a DataFormat outside the
  // table. A static value text that does not convert to the canonical type leaves the item without
  // a static value; staticValueProblem (when given) then receives why.
  HRESULT ApplyRow(const DataItemsRow& row, const Links& links, std::string* staticValueProblem = nullptr);

  DataItemsRow Row();
  Links GetLinks();
  bool IsArray();
  LONG ArrayLength();
  // S_OK with the value when the item holds a static value; S_FALSE and VT_EMPTY otherwise.
  HRESULT GetStaticValue(VARIANT& value);
  // The item's text (column 34), the source text of its alarms.
  std::string SourceText();

  // IOPCItemValueSource. The static value is already of the canonical type. The provider is the
  // linked simulation signal. The scaling is the linked conversion of an item with UseConversion,
  // except for a static item: its value is held in engineering units already, and its tag serves
  // cache reads unscaled, so scaling device reads too would give two different values.
  HRESULT GetStaticValue(VARIANT* value) override;
  HRESULT GetValueProvider(ComPtr<IOPCValueProvider>& provider) override;
  HRESULT GetScaling(ComPtr<IOPCConversion>& scaling) override;

  HRESULT GetPropertyText(DWORD propertyId, std::string& text) override;

  // A static value text as a value of type: for array types, "[a,b,c]" is the list of elements
  // (blanks around an element are dropped) and any other text is one element. The conversion's
  // failure when a text does not convert.
  static HRESULT ParseStaticValue(std::string_view text, VARTYPE type, VARIANT& value);

 protected:
  void* GetInterface(REFIID iid) override;
  void BeforeRenameLocked() override;

 private:
  const ConfigTable table_;
  LONG key_ = 0;
  DataItemRowStore row_;
  Links links_;
  std::unique_ptr<VARIANT> staticValue_;  // null: the item has no static value
};
