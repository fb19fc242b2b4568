// COPCProviderTag: the tag of an item served by a value provider.
#include "server/engine/COPCProviderTag.h"

COPCProviderTag::COPCProviderTag(IOPCValueProvider* provider) {
  SetHasProvider(true);
  SetProvider(provider);
}
