// IOPCTKComponentManager calls from the bus; outputs are zero or empty when a call fails.
#include "server/mgmt/bus/COPCTKComponentManagerAdaptor.h"

// Turns each bus call into one call on the component manager and answers with its HRESULT followed
// by the outputs. The constructor asks the context for the interface once and keeps it in
// manager_. Each method then builds a lambda that holds its own copy of the manager pointer and
// the inputs, and passes it with the result object to context_.Answer. The tuple a lambda returns
// has to match the type list of its sdbus::Result. Calls without outputs share AnswerCall, and
// calls with a single string share AnswerName.
COPCTKComponentManagerAdaptor::COPCTKComponentManagerAdaptor(CAdaptorContext& context)
    : IOPCTKComponentManager_adaptor(context.Object()), context_(context) {
  context_.Query(IID_IOPCTKComponentManager, manager_);
}

void COPCTKComponentManagerAdaptor::AnswerCall(sdbus::Result<int32_t>&& result,
                                               HRESULT (IOPCTKComponentManager::*call)()) {
  // Captured by value, so the lambda needs neither this adaptor nor the stack of this method when
  // it runs.
  context_.Answer(std::move(result), [manager = manager_, call](const std::string&) {
    return std::tuple<int32_t>((manager.Get()->*call)());
  });
}

void COPCTKComponentManagerAdaptor::AnswerName(sdbus::Result<int32_t, std::string>&& result,
                                               HRESULT (IOPCTKComponentManager::*get)(BSTR*)) {
  context_.Answer(std::move(result), [manager = manager_, get](const std::string&) {
    BSTR name;
    HRESULT hr = (manager.Get()->*get)(&name);
    // FAILED is true only for negative codes, so S_FALSE still carries the name, while E_FAIL
    // travels with an empty string.
    return std::tuple<int32_t, std::string>(hr, FAILED(hr) ? std::string() : name);
  });
}

void COPCTKComponentManagerAdaptor::ClearCounters(sdbus::Result<int32_t>&& result) {
  AnswerCall(std::move(result), &IOPCTKComponentManager::ClearCounters);
}

void COPCTKComponentManagerAdaptor::ClearCounters2(sdbus::Result<int32_t>&& result, uint32_t first,
                                                   uint32_t count) {
  context_.Answer(std::move(result), [manager = manager_, first, count](const std::string&) {
    // The range is passed on as received; whatever the manager thinks of it comes back as the
    // HRESULT.
    return std::tuple<int32_t>(manager->ClearCounters2(first, count));
  });
}

void COPCTKComponentManagerAdaptor::get_Counter(sdbus::Result<int32_t, int32_t>&& result, int32_t index) {
  context_.Answer(std::move(result), [manager = manager_, index](const std::string&) {
    LONG value = 0;
    HRESULT hr = manager->get_Counter(index, &value);
    // A failure answers 0 even if the call wrote to value before it failed.
    return std::tuple<int32_t, int32_t>(hr, FAILED(hr) ? 0 : value);
  });
}

void COPCTKComponentManagerAdaptor::get_CountersClearedDateTime(sdbus::Result<int32_t, double>&& result) {
  context_.Answer(std::move(result), [manager = manager_](const std::string&) {
    DATE value = 0;
    HRESULT hr = manager->get_CountersClearedDateTime(&value);
    return std::tuple<int32_t, double>(hr, FAILED(hr) ? 0 : value);
  });
}

void COPCTKComponentManagerAdaptor::get_BandWidth(sdbus::Result<int32_t, int32_t>&& result) {
  context_.Answer(std::move(result), [manager = manager_](const std::string&) {
    // The -1 reaches the client only if the call succeeds without writing to value; a failure
    // answers 0 instead.
    LONG value = -1;
    HRESULT hr = manager->get_BandWidth(&value);
    return std::tuple<int32_t, int32_t>(hr, FAILED(hr) ? 0 : value);
  });
}

void COPCTKComponentManagerAdaptor::ClearTagPerformanceCounts(sdbus::Result<int32_t>&& result) {
  AnswerCall(std::move(result), &IOPCTKComponentManager::ClearTagPerformanceCounts);
}

void COPCTKComponentManagerAdaptor::ConfigurationChanged(sdbus::Result<int32_t>&& result) {
  AnswerCall(std::move(result), &IOPCTKComponentManager::ConfigurationChanged);
}

void COPCTKComponentManagerAdaptor::ShutdownOPCServerRequest(sdbus::Result<int32_t>&& result,
                                                             std::string reason) {
  // The answer comes after the components' pause, on a worker: other clients are served meanwhile.
  context_.Answer(std::move(result), [manager = manager_, reason = std::move(reason)](const std::string&) {
    return std::tuple<int32_t>(manager->ShutdownOPCServerRequest(reason));
  });
}

void COPCTKComponentManagerAdaptor::GetServerStatus(StatusResult&& result) {
  context_.Answer(std::move(result), [manager = manager_](const std::string&) {
    DWORD state = 0, bandWidth = 0;
    DATE current = 0, start = 0;
    WORD major = 0, minor = 0, build = 0;
    BSTR vendor;
    HRESULT hr =
        manager->GetServerStatus(&state, &current, &start, &bandWidth, &major, &minor, &build, &vendor);
    // The lambda's return type is deduced, so both returns must build the same tuple type. That is
    // why each zero is spelled with its type: 0u for a DWORD, 0.0 for a DATE, uint16_t{0} for a
    // WORD.
    if (FAILED(hr))
      return std::make_tuple(int32_t{hr}, 0u, 0.0, 0.0, 0u, uint16_t{0}, uint16_t{0}, uint16_t{0},
                             std::string());
    return std::make_tuple(int32_t{hr}, state, current, start, bandWidth, major, minor, build, vendor);
  });
}

void COPCTKComponentManagerAdaptor::GetCompanyName(sdbus::Result<int32_t, std::string>&& result) {
  AnswerName(std::move(result), &IOPCTKComponentManager::GetCompanyName);
}

void COPCTKComponentManagerAdaptor::GetApplicationName(sdbus::Result<int32_t, std::string>&& result) {
  AnswerName(std::move(result), &IOPCTKComponentManager::GetApplicationName);
}
