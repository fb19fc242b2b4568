// The OPC structures in their D-Bus form: every field in its place after a trip through a message,
// optional arguments, and the errors of array calls whose elements were partly refused.
#include <gtest/gtest.h>

#include <cmath>

#include "interfaces/marshal/StructMarshal.h"
#include "interfaces/marshal/VariantMarshal.h"

namespace {

// Serialises the bus form into a message and reads it back with the D-Bus signature of T. In the
// structure test below each value goes from ToBus through here to FromBus, so a tuple whose types
// do not survive a message fails as well as a misplaced field.
template <class T>
T OverTheWire(const T& bus) {
  return sdbus::Variant(bus).template get<T>();
}

TEST(StructMarshalTest, StructuresKeepEveryFieldInOrder) {
  // Filled by position, in the order in which the checks below read the fields back; the blob is a
  // byte list in the middle.
  OPCITEMDEF def{"path", "Plant.Tank1.Level", TRUE, 17, {1, 2}, VT_R4, 3};
  OPCITEMDEF defBack = marshal::ItemDefFromBus(OverTheWire(marshal::ItemDefToBus(def)));
  EXPECT_EQ(defBack.szAccessPath, "path");
  EXPECT_EQ(defBack.szItemID, "Plant.Tank1.Level");
  EXPECT_EQ(defBack.bActive, TRUE);
  EXPECT_EQ(defBack.hClient, 17u);
  EXPECT_EQ(defBack.blob, (std::vector<BYTE>{1, 2}));
  EXPECT_EQ(defBack.vtRequestedDataType, VT_R4);
  EXPECT_EQ(defBack.wReserved, 3);

  OPCITEMRESULT result{42, VT_I2, 0, OPC_READABLE | OPC_WRITEABLE, {9}};
  OPCITEMRESULT resultBack = marshal::ItemResultFromBus(OverTheWire(marshal::ItemResultToBus(result)));
  EXPECT_EQ(resultBack.hServer, 42u);
  EXPECT_EQ(resultBack.vtCanonicalDataType, VT_I2);
  EXPECT_EQ(resultBack.dwAccessRights, OPC_READABLE | OPC_WRITEABLE);
  EXPECT_EQ(resultBack.blob, (std::vector<BYTE>{9}));

  OPCITEMATTRIBUTES attributes;
  attributes.szAccessPath = "";
  attributes.szItemID = "Plant.Pump";
  attributes.bActive = FALSE;
  attributes.hClient = 1;
  attributes.hServer = 2;
  attributes.dwAccessRights = OPC_READABLE;
  attributes.vtRequestedDataType = VT_EMPTY;
  attributes.vtCanonicalDataType = VT_BOOL;
  attributes.dwEUType = OPC_ANALOG;
  // An array inside a structure: the VARIANT holds two VT_R8 elements. Only the second one is set,
  // so the order of the elements matters in the comparison too.
  attributes.vEUInfo = MakeVariantArray(VT_R8, 2);
  attributes.vEUInfo.parray->data[1] = MakeVariantR8(100.0);
  OPCITEMATTRIBUTES attributesBack;
  // Unlike item definitions and results, attributes contain a VARIANT, and a VARIANT can be
  // refused. The result therefore goes to an output argument and the call returns an HRESULT.
  ASSERT_EQ(
      marshal::ItemAttributesFromBus(OverTheWire(marshal::ItemAttributesToBus(attributes)), attributesBack),
      S_OK);
  EXPECT_EQ(attributesBack.szItemID, "Plant.Pump");
  EXPECT_EQ(attributesBack.hClient, 1u);
  EXPECT_EQ(attributesBack.hServer, 2u);
  EXPECT_EQ(attributesBack.dwAccessRights, OPC_READABLE);
  EXPECT_EQ(attributesBack.vtCanonicalDataType, VT_BOOL);
  EXPECT_EQ(attributesBack.dwEUType, OPC_ANALOG);
  EXPECT_TRUE(VariantEqual(attributesBack.vEUInfo, attributes.vEUInfo));

  // By position: client handle, time stamp, quality, reserved word, value. The negative value
  // checks that the sign survives.
  OPCITEMSTATE state{5, 133000000000000000ull, OPC_QUALITY_GOOD, 0, MakeVariantI2(-3)};
  OPCITEMSTATE stateBack;
  ASSERT_EQ(marshal::ItemStateFromBus(OverTheWire(marshal::ItemStateToBus(state)), stateBack), S_OK);
  EXPECT_EQ(stateBack.hClient, 5u);
  EXPECT_EQ(stateBack.ftTimeStamp, 133000000000000000ull);
  EXPECT_EQ(stateBack.wQuality, OPC_QUALITY_GOOD);
  EXPECT_TRUE(VariantEqual(stateBack.vDataValue, MakeVariantI2(-3)));

  // The eleven values are taken by position; the second last, the reserved word, is 0.
  OPCSERVERSTATUS status{1, 2, 3, OPC_STATUS_RUNNING, 4, 5, 3, 50, 1, 0, "Dalmoret"};
  OPCSERVERSTATUS statusBack = marshal::ServerStatusFromBus(OverTheWire(marshal::ServerStatusToBus(status)));
  EXPECT_EQ(statusBack.ftStartTime, 1u);
  EXPECT_EQ(statusBack.ftCurrentTime, 2u);
  EXPECT_EQ(statusBack.ftLastUpdateTime, 3u);
  EXPECT_EQ(statusBack.dwServerState, OPC_STATUS_RUNNING);
  EXPECT_EQ(statusBack.dwGroupCount, 4u);
  EXPECT_EQ(statusBack.dwBandWidth, 5u);
  EXPECT_EQ(statusBack.wMajorVersion, 3);
  EXPECT_EQ(statusBack.wMinorVersion, 50);
  EXPECT_EQ(statusBack.wBuildNumber, 1);
  EXPECT_EQ(statusBack.szVendorInfo, "Dalmoret");
}

TEST(StructMarshalTest, StructureWithAValueOfTheWrongShapeIsRefused) {
  // The tag announces VT_R8 while the value is a string. The other fields are valid, so only the
  // value can cause the refusal.
  marshal::BusItemState bus(1, 2, OPC_QUALITY_GOOD, 0,
                            marshal::BusVariant(VT_R8, sdbus::Variant(std::string("x"))));
  OPCITEMSTATE state;
  // The bus form carries handle 1. If fields were stored before the value is checked, 77 would be
  // gone.
  state.hClient = 77;
  EXPECT_EQ(marshal::ItemStateFromBus(bus, state), E_INVALIDARG);
  EXPECT_EQ(state.hClient, 77u);
}

// D-Bus has no null argument, so an optional one travels as an array: empty for absent, one
// element for present. Two elements have no meaning and are refused.
TEST(StructMarshalTest, OptionalArgumentIsZeroOrOneElement) {
  std::optional<FLOAT> deadband;
  EXPECT_EQ(marshal::OptionalFromBus(std::vector<double>{}, deadband), S_OK);
  EXPECT_FALSE(deadband);
  // An absent value becomes a null pointer, the usual way for an OPC call to leave out an
  // argument.
  EXPECT_EQ(marshal::PointerTo(deadband), nullptr);
  EXPECT_EQ(marshal::OptionalFromBus(std::vector<double>{12.5}, deadband), S_OK);
  ASSERT_TRUE(deadband);
  EXPECT_EQ(*marshal::PointerTo(deadband), 12.5f);
  EXPECT_EQ(marshal::OptionalFromBus(std::vector<double>{1.0, 2.0}, deadband), E_INVALIDARG);
  // The bus type is named explicitly because it cannot be deduced from the optional, which holds a
  // LONG.
  EXPECT_EQ((marshal::OptionalToBus<std::int32_t>(std::optional<LONG>(-60))),
            (std::vector<std::int32_t>{-60}));
  EXPECT_TRUE((marshal::OptionalToBus<std::int32_t>(std::optional<LONG>())).empty());
}

TEST(StructMarshalTest, OptionalFloatBeyondItsRangeIsRefusedAndLeavesTheValue) {
  std::optional<FLOAT> deadband = 12.5f;
  // The bus carries a double but the target is a float, whose largest finite value is about
  // 3.4028e38. Both numbers lie beyond it, one on each side, and must not turn into an infinity.
  for (double tooBig : {1e300, -1e39}) {
    EXPECT_EQ(marshal::OptionalFromBus(std::vector<double>{tooBig}, deadband), E_INVALIDARG) << tooBig;
    EXPECT_EQ(deadband, 12.5f);
  }
  // Infinity and NaN are floats too; the group decides whether it takes them.
  EXPECT_EQ(marshal::OptionalFromBus(std::vector<double>{-HUGE_VAL}, deadband), S_OK);
  EXPECT_EQ(deadband, -HUGE_VALF);
  // Just below the float limit, so it is still accepted.
  EXPECT_EQ(marshal::OptionalFromBus(std::vector<double>{3.4e38}, deadband), S_OK);
}

TEST(StructMarshalTest, ErrorsOfPassedElementsGoBackBetweenTheRefusedOnes) {
  // S_OK marks the elements that were passed on, here 0 and 2. Their two results fill these slots
  // in order, so OPC_E_INVALIDHANDLE goes to 0 and S_OK to 2, while slots 1 and 3 keep
  // E_INVALIDARG.
  std::vector<HRESULT> refused{S_OK, E_INVALIDARG, S_OK, E_INVALIDARG};
  EXPECT_EQ(marshal::MergeItemErrors(refused, {OPC_E_INVALIDHANDLE, S_OK}),
            (std::vector<HRESULT>{OPC_E_INVALIDHANDLE, E_INVALIDARG, S_OK, E_INVALIDARG}));
  // The call failed as a whole: nothing to merge.
  EXPECT_TRUE(marshal::MergeItemErrors(refused, {}).empty());
  // Everything refused: nothing was passed on.
  EXPECT_EQ(marshal::MergeItemErrors({E_INVALIDARG}, {}), (std::vector<HRESULT>{E_INVALIDARG}));
}

}  // namespace
