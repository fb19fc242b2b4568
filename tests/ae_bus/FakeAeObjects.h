// Small stand-ins for the AE server objects, written against interfaces/OpcAe.h only: they record
// what the adaptors pass them and answer with values a test can recognise.
#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/ComConnection.h"
#include "interfaces/OpcAe.h"
#include "tests/da_bus/FakeDaObjects.h"  // the live count shared by every fake

// {6A1D2B3C-4E5F-4A6B-9C7D-8E9FA0B1C2D3}
constexpr CLSID CLSID_FakeAeServer =
    MakeGuid(0x6A1D2B3C, 0x4E5F, 0x4A6B, {0x9C, 0x7D, 0x8E, 0x9F, 0xA0, 0xB1, 0xC2, 0xD3});

// What the fakes saw (the calls come on worker threads).
struct FakeAeRecord {
  std::mutex mutex;
  DWORD clientSubscription = 0;
  bool subscriptionActive = false;
  std::vector<DWORD> conditionStateIds;
  std::vector<std::string> ackSources;
  std::vector<FILETIME> ackTimes;
  std::vector<DWORD> ackCookies;
  std::string ackComment;
  int ackCalls = 0;
  std::vector<DWORD> filterCategories;
  DWORD selectedCategory = 0;
  std::vector<DWORD> selectedIds;
  std::optional<BOOL> stateActive;
  std::optional<DWORD> stateBufferTime;
  std::optional<DWORD> stateMaxSize;
  void Reset();
};
extern FakeAeRecord fakeAeRecord;

// The events a fake subscription sends for Refresh(cookie), in two batches to that connection.
std::vector<ONEVENTSTRUCT> FakeRefreshEvents();

// The class object's creation function of the fake AE server.
HRESULT CreateFakeAeServer(IUnknown* outer, REFIID iid, void** object);
