// IOPCConfigTables: what the "DBExchange" table loading needs from a configuration store.
#pragma once
#include <string>
#include <string_view>

#include "platform/com/Guid.h"
#include "platform/com/Unknown.h"
#include "server/config/COPCTextRecordset.h"
#include "server/config/ConfigTables.h"

// {C41E7A10-52D3-4B8E-A6F1-0D92E35B7A01}
inline constexpr IID IID_IOPCConfigTables =
    MakeGuid(0xC41E7A10, 0x52D3, 0x4B8E, {0xA6, 0xF1, 0x0D, 0x92, 0xE3, 0x5B, 0x7A, 0x01});

// The store keeps the change numbers and identifiers of its tables (none with a text file), opens a
// reader per table, files the shared definitions by key, and is the diagnostic message operation of
// the loads: messages are the loader's own texts ("... in DBExchange."); notes say, for people,
// where a load stopped or what in a row did not fit.
struct IOPCConfigTables : public virtual IUnknown {
  // E_FAIL when the name has no change number ("$"+table, "$Del$"+table).
  virtual HRESULT GetTableVersion(std::string_view name, LONG& version) = 0;
  // E_INVALIDARG when the table has no identifier.
  virtual HRESULT GetTableID(std::string_view name, LONG& id) = 0;
  // A reader positioned on the first data line of the table's section.
  virtual HRESULT OpenTableLoader(std::string_view tableName, ComPtr<COPCTextRecordset>& loader) = 0;
  // The definition filed under key in one of the five definition tables; S_FALSE and null when
  // there is none.
  virtual HRESULT FindDefinition(ConfigTable table, LONG key, ComPtr<IUnknown>& definition) = 0;
  virtual void ReportMessage(const std::string& message) = 0;
  virtual void ReportNote(const std::string& note) = 0;
};
