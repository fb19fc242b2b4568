// The owners of the five definition tables: who makes the object of a definition row and sets it.
#pragma once
#include <functional>

#include "platform/com/Guid.h"
#include "platform/com/Unknown.h"
#include "server/config/ConfigTableRows.h"
#include "server/config/ConfigTables.h"

// {C41E7A10-52D3-4B8E-A6F1-0D92E35B7A02}
inline constexpr IID IID_IOPCConfigRowDefinition =
    MakeGuid(0xC41E7A10, 0x52D3, 0x4B8E, {0xA6, 0xF1, 0x0D, 0x92, 0xE3, 0x5B, 0x7A, 0x02});

// A definition kept as its row, for the tables whose own classes live with their users (alarm
// definitions with the alarm conditions, device parameter sets with the driver).
struct IOPCConfigRowDefinition : public virtual IUnknown {
  virtual ConfigTable Table() const = 0;
  virtual LONG Key() const = 0;
};

inline LONG DefinitionRowKey(const DigitalAlarmDefinitionsRow& row) { return row.ID; }
inline LONG DefinitionRowKey(const LimitAlarmDefinitionsRow& row) { return row.ID; }
inline LONG DefinitionRowKey(const DeviceParametersRow& row) { return row.DeviceModelID; }

template <class Row>
class CConfigRowDefinition : public CUnknown, public IOPCConfigRowDefinition {
 public:
  CConfigRowDefinition(ConfigTable table, const Row& row) : table_(table), row_(row) {}
  ConfigTable Table() const override { return table_; }
  LONG Key() const override { return DefinitionRowKey(row_); }
  const Row& GetRow() const { return row_; }
  void SetRow(const Row& row) { row_ = row; }

 protected:
  void* GetInterface(REFIID iid) override {
    if (iid == IID_IOPCConfigRowDefinition) return static_cast<IOPCConfigRowDefinition*>(this);
    return CUnknown::GetInterface(iid);
  }

 private:
  const ConfigTable table_;
  Row row_;
};

using CDigitalAlarmDefinitionRow = CConfigRowDefinition<DigitalAlarmDefinitionsRow>;
using CLimitAlarmDefinitionRow = CConfigRowDefinition<LimitAlarmDefinitionsRow>;
using CDeviceParametersSet = CConfigRowDefinition<DeviceParametersRow>;

// Makes the object of a row when existing is null, or sets the existing one from the row, and leaves
// the object to file in object. A failure fails the table's load.
using DefinitionOwner =
    std::function<HRESULT(const CConfigRecord& record, IUnknown* existing, ComPtr<IUnknown>& object)>;

// The owner of a definition table: one registered with RegisterDefinitionOwner, else the built-in
// one (conversions: COPCConversion; simulation signals: the signal classes; the other three:
// CConfigRowDefinition objects). Components register theirs before the first configuration loads.
void RegisterDefinitionOwner(ConfigTable table, DefinitionOwner owner);
HRESULT ApplyDefinitionRow(const CConfigRecord& record, IUnknown* existing, ComPtr<IUnknown>& object);
