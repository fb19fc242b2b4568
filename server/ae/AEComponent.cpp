// AEComponent: start and stop, lookups, the event subscription set and event distribution.
#include "server/ae/AEComponent.h"

#include <algorithm>
#include <new>

#include "platform/com/TaskAllocator.h"
#include "server/ae/AeIdentifiers.h"
#include "server/ae/EventCategoryTable.h"
#include "server/app/COPCApplication.h"
#include "server/engine/Locks.h"

// Brings the alarms-and-events side up and down, keeps its lookup tables and hands events to the
// subscribers. Start fills the category tables first, then the sampling subscriptions and source
// conditions; Teardown empties the same members and serves Stop, a failed Start and the
// destructor. Simple and tracking events pass through Generate, which checks them against their
// category, and then DispatchEvent, while condition records are given this object as their
// IEventDispatch. Lookups copy data or take references under a lock, so callers work on the
// results after the lock is released.
static_assert(kWriteTrackingEventCategory == kCategoryAdvancedControl);
static_assert(kWriteSimpleEventCategory == kCategorySystemMessage);

AEComponent::AEComponent() : COPCComponentManager(ComponentKind::AlarmsAndEvents) {}

AEComponent::~AEComponent() { Teardown(); }

// The result is a void pointer, so it must already point at the right base. With several base
// classes the IOPCEventGenerator part can lie at another address than the object itself, hence the
// cast; the caller must read the pointer back as exactly the type that belongs to the IID.
void* AEComponent::GetInterface(REFIID iid) {
  if (iid == IID_IOPCEventGenerator) return static_cast<IOPCEventGenerator*>(this);
  if (iid == IID_AEComponent) return this;
  return COPCComponentManager::GetInterface(iid);
}

// Each step runs only if the one before it succeeded. running_ is set last, so Generate drops
// simple and tracking events until the whole start is done; DispatchEvent does not test the flag.
HRESULT AEComponent::Start() {
  HRESULT hr = COPCComponentManager::Start();
  if (SUCCEEDED(hr)) hr = RegisterCategories();
  if (SUCCEEDED(hr)) hr = CreateSamplingSubscriptions();
  if (SUCCEEDED(hr)) hr = StartSampling();
  if (FAILED(hr)) {
    Teardown();
    COPCComponentManager::Stop();
    return hr;
  }
  running_.store(true, std::memory_order_release);
  return S_OK;
}

HRESULT AEComponent::Stop() {
  Teardown();
  return COPCComponentManager::Stop();
}

// Can be called repeatedly and after a start that got only part of the way: members that were
// never filled are simply empty. The destructor relies on this when Stop has already run.
void AEComponent::Teardown() {
  running_.store(false, std::memory_order_release);
  ComPtr<IOPCServer> server;
  std::vector<std::pair<ComPtr<IUnknown>, ComPtr<SamplingSubscription>>> samplings;
  std::map<std::string, std::vector<SourceCondition>> sources;
  {
    // Only the move into locals happens under the lock. Stopping a subscription while holding it
    // would block lookups, and could deadlock with a delivery that needs conditionLock_.
    CWriteLock lock(conditionLock_);
    server = std::move(internalServer_);
    samplings.swap(samplings_);
    sources.swap(sources_);
  }
  // The groups may be delivering values meanwhile; their conditions stay whole until they are done.
  for (auto& entry : samplings) entry.second->Stop();
  // The order matters: subscriptions are stopped first, then the references to them and to the
  // conditions are dropped, and the server their groups were started on goes last.
  samplings.clear();
  sources.clear();
  server = nullptr;  // detaches the internal server's data-access component
  CWriteLock lock(categoryLock_);
  categories_.clear();
  conditionDefinitions_.clear();
}

// The new lists are built in locals and moved in together under one write lock, so a reader sees
// both old lists or both new ones, and a failure while building leaves the members as they were.
HRESULT AEComponent::RegisterCategories() {
  std::vector<EventCategory> categories;
  HRESULT hr = BuildEventCategories(categories);
  if (FAILED(hr)) return hr;
  try {
    std::vector<ConditionDefinition> definitions = BuildConditionDefinitions();
    CWriteLock lock(categoryLock_);
    categories_ = std::move(categories);
    conditionDefinitions_ = std::move(definitions);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

// ---- lookups ----

HRESULT AEComponent::GetCategory(DWORD id, EventCategory& category) {
  CReadLock lock(categoryLock_);
  auto found = std::find_if(categories_.begin(), categories_.end(),
                            [id](const EventCategory& entry) { return entry.id == id; });
  if (found == categories_.end()) return E_INVALIDARG;
  try {
    category = *found;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

// An entry matches when it shares at least one bit with the mask. A mask of 3 takes categories of
// type 1 and 2 and leaves out type 4; a mask of 0 gives an empty list.
std::vector<EventCategory> AEComponent::GetCategories(DWORD eventTypeMask) {
  CReadLock lock(categoryLock_);
  std::vector<EventCategory> matching;
  for (const EventCategory& category : categories_) {
    if ((category.eventType & eventTypeMask) != 0) matching.push_back(category);
  }
  return matching;
}

HRESULT AEComponent::FindConditionDefinition(const std::string& name, ConditionDefinition& definition) {
  CReadLock lock(categoryLock_);
  for (const ConditionDefinition& entry : conditionDefinitions_) {
    if (entry.name == name) {
      definition = entry;
      return S_OK;
    }
  }
  return E_INVALIDARG;
}

HRESULT AEComponent::FindCondition(const std::string& source, const std::string& conditionName,
                                   ComPtr<EventCondition>& condition) {
  // Cleared first, so a caller who gets E_INVALIDARG never holds a condition from an earlier call.
  condition = nullptr;
  CReadLock lock(conditionLock_);
  auto found = sources_.find(source);
  if (found == sources_.end()) return E_INVALIDARG;
  for (const SourceCondition& entry : found->second) {
    if (entry.conditionName == conditionName) {
      condition = entry.record;
      return S_OK;
    }
  }
  return E_INVALIDARG;
}

HRESULT AEComponent::ForEachCondition(const std::function<HRESULT(EventCondition&)>& visit) {
  // The walk holds its own references, not the lock: a refresh calls its client's sink from here,
  // and an acknowledgement from another thread must not wait for that call.
  std::vector<ComPtr<EventCondition>> records;
  try {
    CReadLock lock(conditionLock_);
    for (const auto& [source, conditions] : sources_) {
      for (const SourceCondition& entry : conditions) records.push_back(entry.record);
    }
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  // The first failing visit ends the walk and its code is returned; success codes other than S_OK
  // do not stop it. Conditions removed by Teardown meanwhile are still visited, because the local
  // references keep them alive.
  for (const ComPtr<EventCondition>& record : records) {
    if (HRESULT hr = visit(*record); FAILED(hr)) return hr;
  }
  return S_OK;
}

std::vector<std::string> AEComponent::SourceNames() {
  CReadLock lock(conditionLock_);
  std::vector<std::string> names;
  for (const auto& entry : sources_) names.push_back(entry.first);
  return names;
}

DWORD AEComponent::GetServerState() {
  COPCApplication* application = Application();
  return application != nullptr ? application->ServerState() : DWORD{kServerStateFailed};
}

// ---- event subscriptions ----

HRESULT AEComponent::CreateSubscription(ComPtr<IEventSubscriptionInternal>& subscription) {
  return CreateEventSubscriptionObject(this, subscription);
}

// The set stores plain pointers and takes no reference, so a subscription must be removed before
// it is destroyed. A second add of the same pointer returns S_FALSE and changes nothing; otherwise
// the subscription would get each event twice.
HRESULT AEComponent::AddSubscription(IEventSubscriptionInternal* subscription) {
  if (subscription == nullptr) return E_INVALIDARG;
  CWriteLock lock(subscriptionLock_);
  if (std::find(subscriptions_.begin(), subscriptions_.end(), subscription) != subscriptions_.end())
    return S_FALSE;
  try {
    subscriptions_.push_back(subscription);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT AEComponent::RemoveSubscription(IEventSubscriptionInternal* subscription) {
  // DispatchEvent holds this lock for its whole loop, so a removal from another thread waits until
  // the running dispatch has finished with the pointer.
  CWriteLock lock(subscriptionLock_);
  auto found = std::find(subscriptions_.begin(), subscriptions_.end(), subscription);
  if (found == subscriptions_.end()) return S_FALSE;
  subscriptions_.erase(found);
  return S_OK;
}

// ---- events ----

HRESULT AEComponent::DispatchEvent(const CAeEvent& event) {
  // Exclusive although the set is only read: events go out one at a time, so all subscriptions are
  // offered them in the same order. PostEvent must not add or remove subscriptions on this thread,
  // as the loop is walking the vector.
  CWriteLock lock(subscriptionLock_);
  HRESULT result = S_OK;
  for (IEventSubscriptionInternal* subscription : subscriptions_) {
    const HRESULT hr = subscription->PostEvent(event);
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

// Completes and checks an event before it is sent. Nothing is dispatched until every attribute has
// passed, so a bad one rejects the event as a whole. While the component is not running the result
// is S_OK even for arguments that would otherwise be refused.
HRESULT AEComponent::Generate(CAeEvent& event, DWORD count, const DWORD* attributeIds,
                              const VARIANT* values) {
  // Nothing is attached of this kind: there is no one to tell.
  if (!IsRunning()) return S_OK;
  if (count != 0 && (attributeIds == nullptr || values == nullptr)) return E_INVALIDARG;
  EventCategory category;
  HRESULT hr = GetCategory(event.fields.dwEventCategory, category);
  if (FAILED(hr)) return hr;
  // The category decides the type, whatever the caller put there and whichever Generate method was
  // used.
  event.fields.dwEventType = category.eventType;
  try {
    for (DWORD i = 0; i < count; ++i) {
      if (!category.HasAttribute(attributeIds[i])) return E_INVALIDARG;
      // An attribute ID given twice keeps the later value.
      event.attributes[attributeIds[i]] = values[i];
    }
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return DispatchEvent(event);
}

HRESULT AEComponent::GenerateSimpleEvent(const std::string& source, FILETIME time, const std::string& message,
                                         DWORD category, DWORD severity, DWORD count,
                                         const DWORD* attributeIds, const VARIANT* values) {
  // A simple event takes the same path with an empty actor ID.
  return GenerateTrackingEvent(source, time, message, category, severity, count, attributeIds, values,
                               std::string());
}

HRESULT AEComponent::GenerateTrackingEvent(const std::string& source, FILETIME time,
                                           const std::string& message, DWORD category, DWORD severity,
                                           DWORD count, const DWORD* attributeIds, const VARIANT* values,
                                           const std::string& actorId) {
  CAeEvent event;
  try {
    event.fields.szSource = source;
    event.fields.ftTime = time;
    event.fields.szMessage = message;
    event.fields.dwEventCategory = category;
    event.fields.dwSeverity = severity;
    event.fields.szActorID = actorId;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return Generate(event, count, attributeIds, values);
}

HRESULT AEComponent::SetHold(bool hold) {
  std::vector<ComPtr<SamplingSubscription>> samplings;
  {
    CReadLock lock(conditionLock_);
    // References are copied so that SetHold runs on each subscription without conditionLock_ being
    // held.
    for (const auto& entry : samplings_) samplings.push_back(entry.second);
  }
  HRESULT result = S_OK;
  for (const auto& sampling : samplings) {
    const HRESULT hr = sampling->SetHold(hold);
    // Remembers the first failure but goes on, so one failing subscription does not leave the rest
    // held.
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

void RegisterAEComponent() {
  RegisterComponentManagerFactory(ComponentKind::AlarmsAndEvents,
                                  [](ComponentKind, ComPtr<COPCComponentManager>& manager) -> HRESULT {
                                    // The exception is turned into an HRESULT here, because the
                                    // caller of the factory expects a result code.
                                    try {
                                      manager = MakeCom<AEComponent>();
                                    } catch (const std::bad_alloc&) {
                                      return CountIfOutOfMemory(E_OUTOFMEMORY);
                                    }
                                    return S_OK;
                                  });
}
