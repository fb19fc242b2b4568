// DataItemRowStore: storing and restoring a data item row's texts.
#include "server/config/DataItemRowStore.h"

// Packs a row into its numbers, a bit mask of the texts that equal the leaf's name and a list of
// the other non-empty texts, and unpacks it again. The name itself is not kept, so Load, TextAt
// and ItemText need the name that Store compared with. When the name changes, Rename takes the old
// one and turns the masked texts into list entries.
void DataItemRowStore::Store(const DataItemsRow& row, std::string_view name) {
  std::uint16_t asName = 0;
  std::vector<std::pair<std::uint8_t, std::string>> texts;
  const auto rowTexts = row.Texts();
  for (std::size_t i = 0; i < rowTexts.size(); ++i) {
    const std::string& text = *rowTexts[i];
    // Passed over before the comparison, so an empty name sets no bits.
    if (text.empty()) continue;
    if (text == name) {
      asName |= static_cast<std::uint16_t>(1u << i);
    } else {
      texts.emplace_back(static_cast<std::uint8_t>(i), text);
    }
  }
  texts.shrink_to_fit();
  values_ = row;
  asName_ = asName;
  texts_ = std::move(texts);
}

DataItemsRow DataItemRowStore::Load(std::string_view name) const {
  DataItemsRow row;
  static_cast<DataItemsRowValues&>(row) = values_;
  const auto rowTexts = row.Texts();
  for (std::size_t i = 0; i < rowTexts.size(); ++i) {
    if (asName_ & (1u << i)) rowTexts[i]->assign(name);
  }
  for (const auto& [index, text] : texts_) *rowTexts[index] = text;
  return row;
}

std::string DataItemRowStore::TextAt(std::size_t index, std::string_view name) const {
  if (asName_ & (1u << index)) return std::string(name);
  for (const auto& [at, text] : texts_) {
    if (at == index) return text;
  }
  return {};
}

std::string DataItemRowStore::ItemText(std::string_view name) const {
  return TextAt(DataItemsRow::kTextCount - 1, name);
}

void DataItemRowStore::Rename(std::string_view oldName) {
  if (asName_ == 0) return;
  std::vector<std::pair<std::uint8_t, std::string>> texts;
  texts.reserve(texts_.size() + DataItemsRow::kTextCount);
  for (std::size_t i = 0; i < DataItemsRow::kTextCount; ++i) {
    // TextAt still reads asName_ and texts_ here, so both are replaced only after the loop.
    std::string text = TextAt(i, oldName);
    if (!text.empty()) texts.emplace_back(static_cast<std::uint8_t>(i), std::move(text));
  }
  texts.shrink_to_fit();
  texts_ = std::move(texts);
  asName_ = 0;
}
