// Koyo memory map: area codes, range look-up with its result codes, reference addresses.
#include <gtest/gtest.h>

#include "server/koyo/KoyoMemoryMap.h"

namespace {

// Areas index both tables. Only CPU types 9 and 10 use the register codes, where several areas
// share one: areas 5 and 7 both give 103. The other types tried, even 11 and 0xFFFF, get the
// classic codes, so this function does not reject an unknown CPU type; LookupAreaBase does.
TEST(KoyoMemoryMapTest, MemoryCodeFromArea) {
  const WORD classic[13] = {1, 2, 3, 9, 4, 5, 6, 7, 8, 10, 11, 12, 13};
  const WORD registers[13] = {100, 100, 101, 105, 102, 103, 104, 103, 104, 106, 107, 0, 0};
  for (DWORD area = 0; area < 13; ++area) {
    SCOPED_TRACE(area);
    for (WORD cpu : {0, 2, 8, 11, 0xFFFF}) EXPECT_EQ(MemoryCodeFromArea(cpu, area), classic[area]);
    EXPECT_EQ(MemoryCodeFromArea(9, area), registers[area]);
    EXPECT_EQ(MemoryCodeFromArea(10, area), registers[area]);
  }
  // An area past the table gives 0, which LookupAreaBase reports as -4.
  EXPECT_EQ(MemoryCodeFromArea(2, 13), 0);
  EXPECT_EQ(MemoryCodeFromArea(9, 0xFFFFFFFF), 0);
}

struct LookupCase {
  WORD cpu;
  WORD code;
  WORD element;
  // 0 means found. -1 is an element outside the ranges, or CPU type 11; -2 and -3 are codes 12 and
  // 13 on a CPU type without them; -4 is a code that does not belong to the CPU's family.
  LONG result;
  WORD base;  // when found
};

TEST(KoyoMemoryMapTest, LookupAreaBaseFindsRangesAndReportsWhyNot) {
  // Most ranges are probed on both sides of an edge: code 4 on CPU type 2 ends at 79 and resumes
  // at 352 with the same base. Code 102 has no single base: elements 252, 504 and 575 give 31, 63
  // and 71, each the element divided by 8 and rounded down.
  const LookupCase cases[] = {
      {2, 1, 127, 0, 16640},
      {2, 1, 128, -1, 0},
      {2, 4, 79, 0, 17024},
      {2, 4, 80, -1, 0},
      {2, 4, 351, -1, 0},
      {2, 4, 352, 0, 17024},
      {2, 4, 383, 0, 17024},
      {2, 4, 384, -1, 0},
      {0, 12, 0, -2, 0},
      {0, 12, 100, -2, 0},
      {6, 12, 479, 0, 16384},
      {6, 13, 0, -3, 0},
      {8, 13, 2047, 0, 16512},
      {3, 100, 0, -4, 0},
      {9, 1, 0, -4, 0},
      {9, 108, 0, -4, 0},
      {2, 0, 0, -4, 0},
      {2, 14, 0, -4, 0},
      {11, 1, 0, -1, 0},
      {11, 100, 0, -1, 0},
      // Data words: three ranges on CPU type 1, two on CPU type 2, the gaps between them.
      {1, 9, 255, -1, 0},
      {1, 9, 256, 0, 0},
      {1, 9, 447, 0, 0},
      {1, 9, 448, -1, 0},
      {1, 9, 640, 0, 0},
      {1, 9, 3967, 0, 0},
      {1, 9, 4095, -1, 0},
      {1, 9, 8191, 0, 0},
      {2, 9, 1023, -1, 0},
      {2, 9, 1024, 0, 0},
      {2, 9, 1279, 0, 0},
      {2, 9, 2048, 0, 0},
      {2, 9, 2176, -1, 0},
      {5, 9, 15359, 0, 0},
      {8, 9, 16383, 0, 0},
      {0, 9, 3968, -1, 0},
      // Counter values start at 1000 octal; system words are scattered.
      {2, 8, 511, -1, 0},
      {2, 8, 512, 0, 0},
      {2, 8, 575, 0, 0},
      {5, 8, 767, 0, 0},
      {2, 11, 3984, 0, 0},
      {2, 11, 4008, -1, 0},
      {3, 11, 4070, 0, 0},
      {3, 11, 4064, -1, 0},
      {4, 11, 15872, 0, 0},
      {7, 11, 479, 0, 0},
      {7, 11, 480, -1, 0},
      // Other bit-area bases.
      {2, 2, 0, 0, 16704},
      {2, 3, 255, 0, 16768},
      {2, 5, 63, 0, 16960},
      {2, 7, 63, 0, 16992},
      {2, 10, 255, 0, 16896},
      {6, 3, 479, 0, 16768},
      {6, 3, 480, -1, 0},
      // Register family: own bases, ranges of CPU type 10 only.
      {9, 100, 111, 0, 0},
      {9, 100, 112, -1, 0},
      {9, 100, 448, 0, 0},
      {9, 101, 512, -1, 0},
      {10, 101, 512, 0, 0},
      {9, 102, 252, 0, 31},
      {9, 102, 504, 0, 63},
      {9, 102, 574, -1, 0},
      {10, 102, 575, 0, 71},
      {9, 105, 257, 0, 64},
      {9, 105, 448, -1, 0},
      {10, 105, 448, 0, 0},
      {9, 107, 380, 0, 0},
      {10, 107, 504, 0, 0},
      {9, 107, 504, -1, 0},
      {9, 103, 384, 0, 0},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "cpu " << c.cpu << " code " << c.code << " element " << c.element);
    // No case expects 0xBEEF as a base, so finding it afterwards proves that a failed look-up left
    // the output alone.
    WORD base = 0xBEEF;
    EXPECT_EQ(LookupAreaBase(c.cpu, c.code, c.element, &base), c.result);
    EXPECT_EQ(base, c.result == 0 ? c.base : 0xBEEF) << "the base is written only on success";
  }
  // Every special relay in the gap of CPU type 2.
  WORD base = 0;
  for (WORD element = 80; element <= 351; ++element) EXPECT_EQ(LookupAreaBase(2, 4, element, &base), -1);
}

TEST(KoyoMemoryMapTest, ReferenceAddresses) {
  struct Case {
    WORD code;
    WORD element;
    WORD cpu;
    WORD reference;
  };
  // Classic bit codes give base + element / 16 + 1: element 352 of code 4 is 17024 + 22 + 1 =
  // 17047. Classic word codes give element + 1. In code 100 sixteen bits advance the address by
  // two, from 1 to 3, but in code 103 by one, from 49 to 50.
  const Case cases[] = {
      {1, 0, 2, 16641},   {1, 16, 2, 16642}, {1, 127, 2, 16648}, {9, 1024, 2, 1025},  {4, 352, 2, 17047},
      {3, 5, 2, 16769},   {8, 512, 2, 513},  {6, 0, 2, 1},       {11, 3984, 2, 3985}, {100, 8, 9, 1},
      {100, 16, 9, 3},    {102, 504, 9, 64}, {105, 257, 9, 65},  {102, 252, 9, 32},   {101, 112, 9, 15},
      {103, 384, 9, 49},  {103, 400, 9, 50}, {104, 384, 9, 1},   {106, 256, 9, 33},   {107, 380, 9, 127},
      {105, 448, 10, 97},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << " element " << c.element << " cpu " << c.cpu);
    EXPECT_EQ(ReferenceAddress(c.code, c.element, c.cpu), c.reference);
  }
  // One register pair holds bits 0..15 of code 100.
  for (WORD element = 0; element < 16; ++element) EXPECT_EQ(ReferenceAddress(100, element, 9), 1);
}

}  // namespace
