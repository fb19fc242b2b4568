// CAeEvent: building an event record for a subscription's choice of attributes.
#include "server/ae/CAeEvent.h"

#include <new>
#include <utility>

#include "platform/com/TaskAllocator.h"

// Works on a local copy that is moved into record as the last step, so an allocation failure on
// the way cannot leave a half-filled record.
HRESULT CAeEvent::FillRecord(const std::vector<DWORD>& attributeIds, ONEVENTSTRUCT& record) const {
  try {
    ONEVENTSTRUCT filled = fields;
    filled.eventAttributes.clear();
    // Gives each id its slot in advance: for ids 5 and 9 with only 9 present, slot 0 stays
    // VT_EMPTY.
    filled.eventAttributes.resize(attributeIds.size());
    for (std::size_t i = 0; i < attributeIds.size(); ++i) {
      auto found = attributes.find(attributeIds[i]);
      if (found != attributes.end()) filled.eventAttributes[i] = found->second;
    }
    record = std::move(filled);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
}
