// Small stand-ins for the DA server objects, written against interfaces/OpcDa.h only: they record
// what the adaptors pass them and answer with values a test can recognise.
#pragma once
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/OpcDa.h"

// {5E7F1A00-2B3C-4D5E-8F60-718293A4B5C6}
constexpr CLSID CLSID_FakeDaServer =
    MakeGuid(0x5E7F1A00, 0x2B3C, 0x4D5E, {0x8F, 0x60, 0x71, 0x82, 0x93, 0xA4, 0xB5, 0xC6});

// Live objects of every fake class together: zero once everything a client held has gone.
extern std::atomic<int> fakeObjectsAlive;

struct CFakeLiveCount {
  CFakeLiveCount() { ++fakeObjectsAlive; }
  ~CFakeLiveCount() { --fakeObjectsAlive; }
};

// What the fakes saw, shared by all of them (the calls come on worker threads).
struct FakeRecord {
  std::mutex mutex;
  std::optional<LONG> timeBias;
  std::optional<FLOAT> deadband;
  bool browseNameWasNull = false;
  bool browseCriteriaWasNull = false;
  std::vector<OPCITEMDEF> addedItems;
  std::vector<OPCHANDLE> writtenHandles;
  std::vector<VARIANT> writtenValues;
  int setStateGiven = 0;  // one bit per SetState argument given, in argument order
  int enumNextCalls = 0;
  // A Read of the handle kBlockingHandle waits here until released.
  std::condition_variable readReleased;
  bool releaseRead = false;
  bool readWaiting = false;
  void Reset();
};
extern FakeRecord fakeRecord;
constexpr OPCHANDLE kBlockingHandle = 999;
constexpr DWORD kBrowseLeafCount = 3000;

// The class object's creation function of the fake DA server.
HRESULT CreateFakeDaServer(IUnknown* outer, REFIID iid, void** object);
