// KoyoElementRanges: a set of element numbers held as disjoint runs, so that a tag of 100 words
// costs one entry instead of 100 and a plant's worth of items fits in little memory.
#pragma once
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <map>

#include "platform/com/Types.h"

class KoyoElementRanges {
 public:
  // Runs [first, end), ascending; neighbouring or overlapping runs are merged, so two runs never
  // touch.
  using Runs = std::map<DWORD, DWORD>;

  // Adds the elements first .. end - 1. May throw std::bad_alloc, and then nothing changes: a
  // run that merges reuses the node of a run it swallows.
  void Add(DWORD first, DWORD end) {
    if (first >= end) return;
    // The first run that touches [first, end): the one before first when it reaches first.
    auto it = runs_.upper_bound(first);
    if (it != runs_.begin() && std::prev(it)->second >= first) --it;
    if (it == runs_.end() || it->first > end) {
      runs_.emplace_hint(it, first, end);
      return;
    }
    auto merged = runs_.extract(it++);
    first = std::min(first, merged.key());
    end = std::max(end, merged.mapped());
    while (it != runs_.end() && it->first <= end) {
      end = std::max(end, it->second);
      it = runs_.erase(it);
    }
    merged.key() = first;
    merged.mapped() = end;
    runs_.insert(it, std::move(merged));
  }

  void Clear() { runs_.clear(); }
  bool IsEmpty() const { return runs_.empty(); }
  const Runs& GetRuns() const { return runs_; }
  // Elements held (diagnostics and tests).
  std::size_t CountElements() const {
    std::size_t count = 0;
    for (const auto& [first, end] : runs_) count += end - first;
    return count;
  }

 private:
  Runs runs_;
};
