// AEComponent: the alarm conditions of the address space and the sampling that feeds them.
#include <new>

#include "platform/com/TaskAllocator.h"
#include "server/ae/AEComponent.h"
#include "server/app/COPCApplication.h"
#include "server/config/CKoyoConfigStore.h"
#include "server/config/DBExchangeDataItem.h"
#include "server/da/COPCGroup.h"
#include "server/da/COPCServer.h"
#include "server/engine/Locks.h"

namespace {

// The component's own data-access server, attached to the data-access side as a client's is.
HRESULT CreateInternalServer(ComPtr<COPCServer>& server) {
  try {
    server = MakeCom<COPCServer>();
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  // Construction has two steps: the object must exist before FinalConstruct can report a failure.
  // On failure the reference is dropped, so the caller gets either a usable server or null.
  HRESULT hr = server->FinalConstruct();
  if (FAILED(hr)) server = nullptr;
  return hr;
}

// The order of the tables is also the order in which subscriptions are made and later started:
// digital definitions before limit definitions.
constexpr ConfigTable kAlarmDefinitionTables[] = {ConfigTable::DigitalAlarmDefinitions,
                                                  ConfigTable::LimitAlarmDefinitions};

}  // namespace

// Makes one subscription for each definition found, including those that no item links to.
// AddSourceCondition later asks SamplingFor for the same objects and gets these back.
HRESULT AEComponent::CreateSamplingSubscriptions() {
  ComPtr<COPCConfigStore> configuration;
  ComPtr<CKoyoConfigStore> store;
  // A store that does not come from a configuration file has no alarm definitions.
  if (FAILED(GetConfiguration(configuration)) ||
      FAILED(QueryInterfaceAs(static_cast<IUnknown*>(configuration.Get()), IID_CKoyoConfigStore, store))) {
    return S_OK;
  }
  for (ConfigTable table : kAlarmDefinitionTables) {
    for (LONG key : store->DefinitionKeys(table)) {
      ComPtr<IUnknown> definition;
      // Comparing with S_OK also skips success codes that mean nothing was found; a key without a
      // definition does not fail the start.
      if (store->FindDefinition(table, key, definition) != S_OK || !definition) continue;
      ComPtr<SamplingSubscription> sampling;
      if (HRESULT hr = SamplingFor(definition.Get(), sampling); FAILED(hr)) return hr;
    }
  }
  return S_OK;
}

// Definitions are matched by object address, not by content. The list keeps a reference to each
// definition, so an address cannot be reused by another object while it serves as a key. Search
// and insertion share one write lock, which prevents two callers from making two subscriptions for
// one definition.
HRESULT AEComponent::SamplingFor(IUnknown* configDefinition, ComPtr<SamplingSubscription>& sampling) {
  CWriteLock lock(conditionLock_);
  for (const auto& entry : samplings_) {
    if (entry.first.Get() == configDefinition) {
      sampling = entry.second;
      return S_OK;
    }
  }
  ComPtr<AlarmDefinition> definition;
  HRESULT hr = AlarmDefinition::FromConfiguration(configDefinition, definition);
  if (FAILED(hr)) return hr;
  try {
    sampling = MakeCom<SamplingSubscription>(definition);
    samplings_.emplace_back(configDefinition, sampling);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

// Builds the conditions first and connects them to sampling afterwards. The snapshot must come
// after AddSources, because that walk fills sources_ and may add to samplings_.
HRESULT AEComponent::StartSampling() {
  ComPtr<COPCServer> server;
  HRESULT hr = CreateInternalServer(server);
  if (FAILED(hr)) return hr;
  {
    CWriteLock lock(conditionLock_);
    // Stored before the steps that can fail, so that Teardown releases the server after a partial
    // start.
    internalServer_ = server;
  }
  COPCAddressSpace* space = server->AddressSpace();
  if (space != nullptr) {
    std::vector<std::string> areas;
    hr = AddSources(space->RootPosition().Get(), areas);
    if (FAILED(hr)) return hr;
  }

  // The built-in format is the starting value; the application, if there is one, may replace it.
  std::string format = AlarmCondition::kDefaultMessageFormat;
  if (COPCApplication* application = Application()) application->GetDefaultAlarmMessageFormat(format);
  std::vector<ComPtr<SamplingSubscription>> samplings;
  std::vector<std::pair<std::string, SourceCondition>> conditions;
  try {
    CReadLock lock(conditionLock_);
    for (const auto& entry : samplings_) samplings.push_back(entry.second);
    for (const auto& [source, entries] : sources_) {
      for (const SourceCondition& entry : entries) conditions.emplace_back(source, entry);
    }
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  // A definition whose group cannot be made (a deadband out of range, say) leaves its conditions
  // without values; the other alarms still work.
  for (const auto& sampling : samplings) {
    // Held straight after starting, so the conditions added below are collected instead of each
    // changing the group by itself. With 200 conditions on one definition, the release at the end
    // can add them in one go.
    if (SUCCEEDED(sampling->Start(server.Get(), format))) sampling->SetHold(true);
  }
  for (const auto& [source, entry] : conditions) entry.sampling->AddCondition(source, entry.alarm.Get());
  // A failure while releasing is returned, and Start then tears the component down again.
  return SetHold(false);
}

// Recursive, with areas used as a stack of the folders above the current position. A leaf in
// folder B inside folder A is given the IDs of A and B in that order; a leaf at the root gets an
// empty list.
HRESULT AEComponent::AddSources(COPCBranchPos* position, std::vector<std::string>& areas) {
  if (position == nullptr) return S_OK;
  ComPtr<COPCBranchPos> branch;
  HRESULT hr = position->FirstChildBranch(branch);
  while (hr == S_OK && branch) {
    std::string area;
    hr = branch->BuildItemID(nullptr, area);
    if (FAILED(hr)) return hr;
    areas.push_back(area);
    hr = AddSources(branch.Get(), areas);
    // Popped before the result is checked, so the caller's list is unchanged on failure too.
    areas.pop_back();
    if (FAILED(hr)) return hr;
    // The next position goes into a separate pointer, because branch must keep the current object
    // alive while its own NextSibling is running.
    ComPtr<COPCBranchPos> next;
    hr = branch->NextSibling(next);
    branch = next;
  }
  if (FAILED(hr)) return hr;

  ComPtr<COPCLeafPos> leaf;
  hr = position->FirstLeaf(leaf);
  while (hr == S_OK && leaf) {
    ComPtr<CDBExchangeDataItem> item;
    // Leaves that are not configuration items are passed over without an error.
    if (SUCCEEDED(QueryInterfaceAs(static_cast<IUnknown*>(leaf->Node()), IID_CDBExchangeDataItem, item))) {
      std::string source;
      hr = leaf->BuildItemID(nullptr, source);
      if (SUCCEEDED(hr)) hr = AddSourceConditions(source, item.Get(), areas);
      if (FAILED(hr)) return hr;
    }
    ComPtr<COPCLeafPos> next;
    hr = leaf->NextSibling(next);
    leaf = next;
  }
  // Running out of siblings may end the loop with a success code other than S_OK; the caller's
  // loop tests for exactly S_OK, so it is normalised here.
  return FAILED(hr) ? hr : S_OK;
}

HRESULT AEComponent::AddSourceConditions(const std::string& source, CDBExchangeDataItem* item,
                                         const std::vector<std::string>& areas) {
  if (!item->Row().AlarmBrowseFlag) return S_OK;
  // The local copy keeps both linked definitions alive while the loop uses their plain pointers.
  // An item with both links gets up to two conditions, the digital one first.
  const CDBExchangeDataItem::Links links = item->GetLinks();
  for (IUnknown* definition : {links.digitalAlarm.Get(), links.limitAlarm.Get()}) {
    if (definition == nullptr) continue;
    const HRESULT hr = AddSourceCondition(source, definition, static_cast<IUnknown*>(item), areas);
    // One item whose condition cannot be made keeps the others from nothing; only running out of
    // memory ends the start.
    if (hr == E_OUTOFMEMORY) return hr;
  }
  return S_OK;
}

// Everything is built and initialised before the lock is taken, so other threads find only
// complete entries in sources_. A failure on the way adds no entry.
HRESULT AEComponent::AddSourceCondition(const std::string& source, IUnknown* configDefinition,
                                        IUnknown* itemNode, const std::vector<std::string>& areas) {
  ComPtr<SamplingSubscription> sampling;
  HRESULT hr = SamplingFor(configDefinition, sampling);
  if (FAILED(hr)) return hr;
  std::string conditionName;
  hr = sampling->Definition()->GetConditionName(conditionName);
  if (FAILED(hr)) return hr;
  ComPtr<AlarmCondition> alarm;
  hr = sampling->Definition()->CreateAlarmCondition(alarm);
  if (FAILED(hr)) return hr;
  try {
    auto record = MakeCom<EventCondition>(conditionName, source, static_cast<IEventDispatch*>(this));
    // The node must be set before Initialize, which reads the item's source text from it to format
    // the messages.
    hr = alarm->SetSourceNode(itemNode);
    if (SUCCEEDED(hr)) hr = alarm->Initialize(record.Get());
    if (FAILED(hr)) return hr;
    CWriteLock lock(conditionLock_);
    // The source's entry in the map is created with its first condition, so items without
    // conditions are not listed by SourceNames.
    sources_[source].push_back(SourceCondition{conditionName, record, alarm, sampling, areas});
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}
