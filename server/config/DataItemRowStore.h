// DataItemRowStore: a data item row as its leaf keeps it, in a fraction of the row's size.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/config/ConfigTableRows.h"

// The numbers and flags are kept as they are. Of the twelve texts only those that are neither
// empty nor equal to the item's name take room: a plant's rows leave most columns empty and
// repeat the name as the item text. The name a text is compared with is the leaf's (the caller
// passes it in): when the leaf is renamed, Rename keeps the texts that equalled the old name.
class DataItemRowStore {
 public:
  void Store(const DataItemsRow& row, std::string_view name);
  DataItemsRow Load(std::string_view name) const;
  const DataItemsRowValues& Values() const { return values_; }
  // The item text (column 34).
  std::string ItemText(std::string_view name) const;
  // The leaf's name changes from oldName: texts that were the old name are kept as texts.
  void Rename(std::string_view oldName);

 private:
  static_assert(DataItemsRow::kTextCount <= 16);
  std::string TextAt(std::size_t index, std::string_view name) const;

  DataItemsRowValues values_;
  std::uint16_t asName_ = 0;  // bit i: text i is the leaf's name
  std::vector<std::pair<std::uint8_t, std::string>> texts_;  // the other non-empty texts, by index
};
