// Reference counting, QueryInterface and ComPtr ownership.
#include <gtest/gtest.h>

#include "platform/com/Unknown.h"

namespace {
// Counts live Thing objects through an int that the test owns, which lets it see the last
// reference delete the object. A successful QueryInterface adds one counted reference; a refused
// one leaves the target pointer empty.
constexpr IID IID_IThing = MakeGuid(0x12345678, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8});
struct IThing : virtual IUnknown {
  virtual int Value() = 0;
};
struct Thing : CUnknown, IThing {
  explicit Thing(int* alive) : alive_(alive) { ++*alive_; }
  ~Thing() override { --*alive_; }
  int Value() override { return 7; }
  void* GetInterface(REFIID iid) override {
    // The cast selects the IThing part of the object. The caller reads the void* as an IThing, so
    // the address of another base would be wrong.
    if (iid == IID_IThing) return static_cast<IThing*>(this);
    return CUnknown::GetInterface(iid);
  }
  int* alive_;
};
}  // namespace

TEST(Unknown, LastReleaseDeletesAndQueryInterfaceAddsAReference) {
  int alive = 0;
  {
    ComPtr<Thing> thing = MakeCom<Thing>(&alive);
    EXPECT_EQ(thing->RefCount(), 1u);
    ComPtr<IThing> asThing;
    ASSERT_EQ(QueryInterfaceAs(static_cast<IThing*>(thing.Get()), IID_IThing, asThing), S_OK);
    EXPECT_EQ(asThing->Value(), 7);
    EXPECT_EQ(thing->RefCount(), 2u);
    ComPtr<IUnknown> other;
    EXPECT_EQ(QueryInterfaceAs(static_cast<IThing*>(thing.Get()), IID{}, other), E_NOINTERFACE);
    EXPECT_FALSE(other);
    void** nothing = nullptr;
    EXPECT_EQ(thing->QueryInterface(IID_IUnknown, nothing), E_POINTER);
  }
  EXPECT_EQ(alive, 0);
}
