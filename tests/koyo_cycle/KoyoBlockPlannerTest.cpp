// PlanBlocks: which element sets become which blocks under the gap, size and boundary limits; the
// plan of a registry: port groups, area order, register pairs.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "server/config/ConfigTableRows.h"
#include "server/config/DBExchangeBranches.h"
#include "server/config/DBExchangeDefinitions.h"
#include "server/koyo/KoyoBlockPlanner.h"

namespace {

// Checks how sets of element addresses become block exchanges, from single runs up to the plan of
// a whole registry. A table of cases fixes the gap, size and boundary limits by hand, and a slow
// element-by-element planner then serves as the reference for random sets. The registry tests
// build two ports with a device each, add ranges, and look at the order, number and size of the
// planned blocks. Their plans depend on the limits that the device nodes receive before the ranges
// are added.
struct PlanCase {
  const char* name;
  std::set<DWORD> elements;
  // Largest number of unwanted elements a block may read across. Between 1027 and 1030 lie two,
  // 1028 and 1029, so a gap of 2 gives one block of seven and a gap of 1 gives two blocks.
  DWORD gap;
  // Limits the span of a block, bridged holes included: with a maximum of 6, elements 0 and 5 fill
  // a block of six although only two were asked for.
  DWORD maximum;
  // Size of the windows a block may not cross, or 0 for none. Windows start at element 1: for 8
  // they are 1..8 and 9..16, so 6..11 splits after 8.
  DWORD boundary;
  std::vector<std::pair<WORD, WORD>> blocks;  // (start, count)
};

std::set<DWORD> Range(DWORD first, DWORD count) {
  std::set<DWORD> elements;
  for (DWORD e = first; e < first + count; ++e) elements.insert(e);
  return elements;
}

std::set<DWORD> Join(std::set<DWORD> a, const std::set<DWORD>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

class PlanBlocksTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanBlocksTest, MergesWithinTheLimits) {
  const PlanCase& c = GetParam();
  std::vector<KoyoBlockRange> blocks;
  ASSERT_EQ(PlanBlocks(3, c.elements, c.gap, c.maximum, c.boundary, blocks), S_OK);
  std::vector<std::pair<WORD, WORD>> got;
  for (const KoyoBlockRange& block : blocks) {
    EXPECT_EQ(block.MemoryArea, 3u);
    got.emplace_back(block.ElementAddress, block.ElementCount);
  }
  // Compares the order as well as the contents: blocks must come out by ascending address.
  EXPECT_EQ(got, c.blocks);
}

// V2000..V2003 and V2006 (octal) are elements 1024..1027 and 1030.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanBlocksTest,
    ::testing::Values(
        PlanCase{"GapTwoBridgesTheHole", Join(Range(1024, 4), {1030}), 2, 124, 0, {{1024, 7}}},
        PlanCase{"GapOneSplits", Join(Range(1024, 4), {1030}), 1, 124, 0, {{1024, 4}, {1030, 1}}},
        PlanCase{"GapZeroKeepsOnlyContiguousRuns",
                 Join(Range(10, 3), Range(14, 2)),
                 0,
                 124,
                 0,
                 {{10, 3}, {14, 2}}},
        PlanCase{"NoElementsNoBlocks", {}, 5, 124, 0, {}},
        PlanCase{"SizeLimitSplitsARun", Range(0, 250), 0, 124, 0, {{0, 124}, {124, 124}, {248, 2}}},
        PlanCase{"SizeCountsTheBridgedHole", {0, 5, 9}, 10, 6, 0, {{0, 6}, {9, 1}}},
        PlanCase{"MaximumZeroCountsAsOne", Range(7, 3), 4, 0, 0, {{7, 1}, {8, 1}, {9, 1}}},
        PlanCase{"BoundaryKeepsWindows", Range(6, 6), 0, 124, 8, {{6, 3}, {9, 3}}},
        PlanCase{"ElementZeroIsBelowTheFirstWindow", Range(0, 3), 0, 124, 8, {{0, 1}, {1, 2}}},
        PlanCase{"LastElementOfTheAddressSpace", {0xFFFE, 0xFFFF}, 0, 124, 0, {{0xFFFE, 2}}},
        PlanCase{
            "ElementsPastTheAddressSpaceAreLeftOut", {0xFFFF, 0x10000, 0x10001}, 4, 124, 0, {{0xFFFF, 1}}}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

// Runs merge when they overlap or touch, and stay apart across a hole of one element.
TEST(KoyoElementRanges, MergesRunsThatOverlapOrTouch) {
  struct Case {
    const char* name;
    std::vector<std::pair<DWORD, DWORD>> added;  // [first, end)
    std::vector<std::pair<DWORD, DWORD>> runs;
  };
  const Case cases[] = {
      {"Apart", {{10, 12}, {13, 15}}, {{10, 12}, {13, 15}}},
      {"Touching", {{10, 12}, {12, 15}}, {{10, 15}}},
      {"TouchingFromAbove", {{12, 15}, {10, 12}}, {{10, 15}}},
      {"Inside", {{10, 20}, {12, 14}}, {{10, 20}}},
      {"BridgesSeveral", {{10, 12}, {14, 16}, {18, 20}, {30, 31}, {11, 19}}, {{10, 20}, {30, 31}}},
      {"Empty", {{5, 5}}, {}},
      {"SameTwice", {{7, 8}, {7, 8}}, {{7, 8}}},
  };
  for (const Case& c : cases) {
    KoyoElementRanges ranges;
    for (const auto& [first, end] : c.added) ranges.Add(first, end);
    const std::vector<std::pair<DWORD, DWORD>> runs(ranges.GetRuns().begin(), ranges.GetRuns().end());
    EXPECT_EQ(runs, c.runs) << c.name;
  }
}

// The rule taken literally, one element at a time: the planner takes whole runs at once and must
// come to the same blocks.
std::vector<std::pair<WORD, WORD>> PlanElementByElement(const std::set<DWORD>& elements, DWORD gap, DWORD maximum,
                                                        DWORD boundary) {
  // Must not be called with a boundary of 0, since it divides by it; the loop below tests the
  // boundary first.
  const auto window = [boundary](DWORD e) {
    const long long shifted = static_cast<long long>(e) - 1;
    const long long size = boundary;
    // Rounds down for element 0 too. With a boundary of 8, element 0 gives -1 and element 1 gives
    // 0, where plain division would put both in window 0.
    return shifted >= 0 ? shifted / size : -((-shifted + size - 1) / size);
  };
  if (maximum == 0) maximum = 1;
  std::vector<std::pair<WORD, WORD>> blocks;
  auto it = elements.begin();
  // The set is sorted, so the first element above 0xFFFF ends the planning: all later ones are
  // larger still.
  while (it != elements.end() && *it <= 0xFFFF) {
    const DWORD first = *it;
    DWORD end = first + 1;
    for (++it; it != elements.end() && *it <= 0xFFFF; ++it) {
      const DWORD e = *it;
      // The end is one past the last element taken, so e - end is the size of the hole, and it
      // cannot wrap because e is never below it. On a break the iterator stays on e, which then
      // starts the next block.
      if ((boundary != 0 && window(first) != window(e)) || e - first >= maximum || e - end > gap) break;
      end = e + 1;
    }
    blocks.emplace_back(static_cast<WORD>(first), static_cast<WORD>(end - first));
  }
  return blocks;
}

TEST(PlanBlocks, RunsGiveTheBlocksOfTheElementRule) {
  // The fixed seed repeats the same sets on each run, so a round number in a failure message can
  // be reproduced.
  std::mt19937 random(11);
  for (int round = 0; round < 300; ++round) {
    std::set<DWORD> elements;
    // Starts reach beyond 0xFFFF, so some rounds can cross the end of the address space or lie
    // wholly past it.
    DWORD at = random() % 70000;
    for (int run = 0; run < 20; ++run) {
      const DWORD length = 1 + random() % 40;
      for (DWORD e = at; e < at + length; ++e) elements.insert(e);
      // Holes of 0 to 11 elements: 0 makes two runs touch, while 10 and 11 exceed the largest gap
      // drawn below and must always split.
      at += length + random() % 12;
    }
    const DWORD gap = random() % 10, maximum = random() % 130, boundary = (random() % 3 == 0) ? random() % 64 : 0;
    std::vector<KoyoBlockRange> blocks;
    ASSERT_EQ(PlanBlocks(3, elements, gap, maximum, boundary, blocks), S_OK);
    std::vector<std::pair<WORD, WORD>> got;
    for (const KoyoBlockRange& block : blocks) got.emplace_back(block.ElementAddress, block.ElementCount);
    ASSERT_EQ(got, PlanElementByElement(elements, gap, maximum, boundary))
        << "round " << round << ": gap " << gap << ", maximum " << maximum << ", boundary " << boundary;
  }
}

TEST(PlanBlocks, AppendsToTheBlocksAlreadyPlanned) {
  std::vector<KoyoBlockRange> blocks = {{0, 8, 1}};
  // The planner must not clear the vector, because the blocks of several areas can then be
  // collected in one list.
  ASSERT_EQ(PlanBlocks(2, Range(40, 2), 0, 124, 0, blocks), S_OK);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].ElementAddress, 8);
  EXPECT_EQ(blocks[1].MemoryArea, 2u);
  EXPECT_EQ(blocks[1].ElementAddress, 40);
  EXPECT_EQ(blocks[1].ElementCount, 2);
}

}  // namespace

namespace {

// Two ports, a device on each; the device nodes carry what the plan reads of them.
struct PlanNodes {
  ComPtr<CDBExchangePort> line1 = MakeCom<CDBExchangePort>("Line1");
  ComPtr<CDBExchangePort> line2 = MakeCom<CDBExchangePort>("Line2");
  ComPtr<CDBExchangeDevice> plc = MakeCom<CDBExchangeDevice>("Plc");
  ComPtr<CDBExchangeDevice> registers = MakeCom<CDBExchangeDevice>("Registers");

  PlanNodes() {
    DevicesRow row;
    row.KoyoCpuType = 4;
    row.WordBlockGap = 0;
    plc->ApplyRow(row, nullptr);
    // Five words per read block: an odd size in registers.
    DeviceParametersRow set;
    set.LimitValues = {800, 0, 5, 0, 800, 100, 0, 0};
    // The row is reused, so the second device keeps the word gap of 0 and differs in its CPU type
    // and its parameter set.
    row.KoyoCpuType = 9;
    registers->ApplyRow(row, MakeCom<CDeviceParametersSet>(ConfigTable::DeviceParameters, set).Get());
    line1->AddChildBranch(plc.Get());
    line2->AddChildBranch(registers.Get());
  }
};

TEST(KoyoBlockPlan, GroupsByPortAndPlansInTheAreaOrder) {
  PlanNodes nodes;
  KoyoRangeRegistry registry;
  // Areas are added as 3, 0, 4 and expected back as 4, 0, 3, which is neither the order of adding
  // nor numeric order.
  ASSERT_EQ(registry.Add(3, nodes.plc.Get(), 1024, 2), S_OK);
  ASSERT_EQ(registry.Add(0, nodes.plc.Get(), 0, 4), S_OK);
  ASSERT_EQ(registry.Add(4, nodes.plc.Get(), 0, 1), S_OK);
  ASSERT_EQ(registry.Add(3, nodes.registers.Get(), 256, 4), S_OK);  // R400..R403
  EXPECT_EQ(registry.Add(13, nodes.plc.Get(), 0, 1), E_INVALIDARG);

  KoyoBlockPlan plan;
  ASSERT_EQ(plan.Build(registry, false), S_OK);
  ASSERT_EQ(plan.Groups().size(), 2u);
  // Special relays first, then inputs, then data words.
  const KoyoDevicePlan* plc = plan.FindDevice(nodes.plc.Get());
  ASSERT_NE(plc, nullptr);
  std::vector<DWORD> areas;
  for (const KoyoBlockRange& block : plc->planned) areas.push_back(block.MemoryArea);
  EXPECT_EQ(areas, (std::vector<DWORD>{4, 0, 3}));
  EXPECT_EQ(plc->requests.size(), plc->planned.size());
  // Three blocks for the first device and one for the second, whose four registers fit a single
  // block; the refused area 13 adds nothing.
  EXPECT_EQ(plan.CountBlocks(), 4u);

  // Writes never plan special relays.
  KoyoBlockPlan writes;
  ASSERT_EQ(writes.Build(registry, true), S_OK);
  areas.clear();
  for (const KoyoBlockRange& block : writes.FindDevice(nodes.plc.Get())->planned)
    areas.push_back(block.MemoryArea);
  EXPECT_EQ(areas, (std::vector<DWORD>{0, 3}));
}

TEST(KoyoBlockPlan, RegisterPairsAreNeverSplit) {
  PlanNodes nodes;
  KoyoRangeRegistry registry;
  // Blocks of five registers would end inside a pair; the plan takes four at a time.
  ASSERT_EQ(registry.Add(3, nodes.registers.Get(), 256, 12), S_OK);
  KoyoBlockPlan plan;
  ASSERT_EQ(plan.Build(registry, false), S_OK);
  const KoyoDevicePlan* device = plan.FindDevice(nodes.registers.Get());
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->planned.size(), 3u);
  for (const KoyoBlockRange& block : device->planned) EXPECT_EQ(block.ElementCount, 4);
  EXPECT_EQ(device->requests.size(), 3u);
}

}  // namespace
