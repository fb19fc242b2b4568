// Conversions of a tag: requested-type strictness, coercion with its narrowing rules, scaling.
#include <gtest/gtest.h>

#include "TagFakes.h"
#include "server/config/COPCConversion.h"

namespace {

// Drives a tag's conversion calls directly, without clients or channels: first the check whether a
// requested type is permitted, then the coercion of a VARIANT to a target type, then linear
// scaling between device and client values. The first two run from tables in which a trace names
// the failing row. The scaling fixture builds its tag before SetUp runs and then adds types and
// ranges, so its tests see scaling followed by coercion.
struct StrictnessCase {
  DWORD level;
  VARTYPE canonical;
  VARTYPE requested;
  bool allowed;
};

// A refused type comes back as S_FALSE, which is a success code. Callers must compare with S_OK,
// because SUCCEEDED would let a refusal pass.
TEST(TagStrictnessTest, RequestedTypesFollowTheStrictnessLevel) {
  // Levels 3 and 2 differ on VT_I4 to VT_R4: a float has 24 significant bits, so 16777217 would
  // become 16777216. Level 3 refuses that loss and level 2 accepts it.
  const StrictnessCase cases[] = {
      // 5, the default, and 0: anything.
      {5, VT_I2, VT_UI1, true},
      {5, VT_BSTR, VT_ARRAY | VT_R8, true},
      {0, VT_R8, VT_BOOL, true},
      // 4: the canonical type only.
      {4, VT_I2, VT_I2, true},
      {4, VT_I2, VT_I4, false},
      {4, VT_I2, VT_BSTR, false},
      // 3: widening only.
      {3, VT_I2, VT_R8, true},
      {3, VT_I2, VT_UI1, false},
      {3, VT_I2, VT_BSTR, true},
      {3, VT_BOOL, VT_UI4, true},
      {3, VT_BOOL, VT_CY, false},
      {3, VT_UI1, VT_UI2, true},
      {3, VT_I1, VT_UI2, false},
      {3, VT_UI2, VT_I2, false},
      {3, VT_I4, VT_R4, false},
      {3, VT_UI4, VT_CY, true},
      {3, VT_R4, VT_R8, true},
      {3, VT_CY, VT_R8, true},
      {3, VT_R8, VT_R4, false},
      {3, VT_DATE, VT_BSTR, true},
      {3, VT_DATE, VT_R8, false},
      {3, VT_BSTR, VT_I4, false},
      {3, VT_ARRAY | VT_I2, VT_ARRAY | VT_I2, true},
      {3, VT_ARRAY | VT_I2, VT_BSTR, false},
      {3, VT_ARRAY | VT_I2, VT_ARRAY | VT_I4, false},
      // 2: level 3, or 32-bit integers and currency as VT_R4.
      {2, VT_I4, VT_R4, true},
      {2, VT_CY, VT_R4, true},
      {2, VT_UI4, VT_R4, true},
      {2, VT_I2, VT_UI1, false},
      {2, VT_R8, VT_R4, false},
      // 1: level 3, or any numeric to any numeric.
      {1, VT_R8, VT_I1, true},
      {1, VT_CY, VT_UI2, true},
      {1, VT_BOOL, VT_CY, false},
      {1, VT_R8, VT_BOOL, false},
      {1, VT_DATE, VT_R8, false},
      // Unknown levels allow nothing, not even the canonical type.
      {6, VT_I2, VT_I2, false},
      {0xFFFFFFFF, VT_I2, VT_BSTR, false},
  };
  for (const StrictnessCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " " << VarTypeName(c.canonical) << " as "
                                    << VarTypeName(c.requested));
    // Each row gets its own tag, because the canonical type is set on the leaf while the tag is
    // being built.
    TagFixtureParts parts = MakeDeviceTag(c.canonical);
    parts.tag->SetConversionStrictness(c.level);
    EXPECT_EQ(parts.tag->ValidateRequestedType(0, c.requested), c.allowed ? S_OK : S_FALSE);
  }
}

TEST(TagStrictnessTest, AnItemWithoutCanonicalTypeAllowsAnything) {
  // Level 4 otherwise permits the canonical type alone, so VT_BSTR passing here shows that a
  // missing canonical type takes precedence over the level.
  TagFixtureParts parts = MakeDeviceTag(VT_EMPTY);
  parts.tag->SetConversionStrictness(4);
  EXPECT_EQ(parts.tag->CanConvertTo(0, VT_BSTR), S_OK);
}

struct ChangeCase {
  const char* name;
  VARIANT source;
  DWORD flags;
  VARTYPE target;
  HRESULT result;
  VARIANT expected;  // when the result succeeds
};

// Copying the bits would turn -1 into 65535 as VT_UI2 and 40000 into -25536 as VT_I2, plausible
// but wrong numbers, so these must report overflow. The rows with 32767 and 2147483647 pin the
// largest values that still fit.
TEST(TagChangeTypeTest, NarrowingsAreRefusedAndTheBooleanFlagCountsTrueAsOne) {
  // A VARIANT true is stored as -1, which is what VT_I4 receives with flags 0. With
  // kChangeTypeBoolAsOne it becomes 1, which also fits the unsigned VT_UI2.
  const ChangeCase cases[] = {
      {"negative I2 to UI2", MakeVariantI2(-1), 0, VT_UI2, DISP_E_OVERFLOW, {}},
      {"negative I1 to UI4", MakeVariantI1(-5), 0, VT_UI4, DISP_E_OVERFLOW, {}},
      {"negative I4 to UI1", MakeVariantI4(-1), 0, VT_UI1, DISP_E_OVERFLOW, {}},
      {"UI1 200 to I1", MakeVariantUI1(200), 0, VT_I1, DISP_E_OVERFLOW, {}},
      {"UI2 40000 to I2", MakeVariantUI2(40000), 0, VT_I2, DISP_E_OVERFLOW, {}},
      {"UI2 200 to I1", MakeVariantUI2(200), 0, VT_I1, DISP_E_OVERFLOW, {}},
      {"UI4 40000 to I2", MakeVariantUI4(40000), 0, VT_I2, DISP_E_OVERFLOW, {}},
      {"UI4 3e9 to I4", MakeVariantUI4(3000000000u), 0, VT_I4, DISP_E_OVERFLOW, {}},
      {"UI4 128 to I1", MakeVariantUI4(128), 0, VT_I1, DISP_E_OVERFLOW, {}},
      {"UI2 32767 to I2", MakeVariantUI2(32767), 0, VT_I2, S_OK, MakeVariantI2(32767)},
      {"UI4 2147483647 to I4", MakeVariantUI4(2147483647u), 0, VT_I4, S_OK, MakeVariantI4(2147483647)},
      {"I2 5 to UI2", MakeVariantI2(5), 0, VT_UI2, S_OK, MakeVariantUI2(5)},
      {"true as I4", MakeVariantBool(true), 0, VT_I4, S_OK, MakeVariantI4(-1)},
      {"true as I4, flag", MakeVariantBool(true), kChangeTypeBoolAsOne, VT_I4, S_OK, MakeVariantI4(1)},
      {"true as R8, flag", MakeVariantBool(true), kChangeTypeBoolAsOne, VT_R8, S_OK, MakeVariantR8(1.0)},
      {"true as UI2, flag", MakeVariantBool(true), kChangeTypeBoolAsOne, VT_UI2, S_OK, MakeVariantUI2(1)},
      {"false as I2, flag", MakeVariantBool(false), kChangeTypeBoolAsOne, VT_I2, S_OK, MakeVariantI2(0)},
      {"text to R8", MakeVariantBstr("2.5"), 0, VT_R8, S_OK, MakeVariantR8(2.5)},
      {"text to I2 fails", MakeVariantBstr("abc"), 0, VT_I2, DISP_E_TYPEMISMATCH, {}},
  };
  TagFixtureParts parts = MakeDeviceTag();
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The known start value reveals a failed conversion that cleared or partly wrote its
    // destination.
    VARIANT destination = MakeVariantI4(99);
    EXPECT_EQ(parts.tag->ChangeType(&destination, &c.source, c.flags, c.target), c.result);
    if (SUCCEEDED(c.result)) {
      EXPECT_TRUE(VariantEqual(destination, c.expected)) << VariantToDisplayText(destination);
    } else {
      EXPECT_TRUE(VariantEqual(destination, MakeVariantI4(99)));  // left as it was
    }
  }
}

// Elements are stored as given, so the caller must pass VARIANTs that already have the array's
// type. The storage index starts at 0 whatever the lower bound: with bound 3, two elements sit in
// data[0] and data[1].
VARIANT ArrayOf(VARTYPE type, std::initializer_list<VARIANT> elements, LONG lowerBound = 0) {
  VARIANT array = MakeVariantArray(type, elements.size(), lowerBound);
  std::size_t i = 0;
  for (const VARIANT& element : elements) array.parray->data[i++] = element;
  return array;
}

TEST(TagChangeTypeTest, ArraysConvertElementByElementAndMeetScalars) {
  TagFixtureParts parts = MakeDeviceTag();
  COPCTag* tag = parts.tag.Get();
  const VARIANT shorts = ArrayOf(VT_I2, {MakeVariantI2(1), MakeVariantI2(-2)}, 3);

  VARIANT reals;
  ASSERT_EQ(tag->ChangeType(&reals, &shorts, 0, VT_ARRAY | VT_R8), S_OK);
  EXPECT_TRUE(VariantEqual(reals, ArrayOf(VT_R8, {MakeVariantR8(1), MakeVariantR8(-2)}, 3)));

  VARIANT unsignedShorts;
  // One bad element fails the whole array: 1 fits VT_UI2, but -2 does not.
  EXPECT_EQ(tag->ChangeType(&unsignedShorts, &shorts, 0, VT_ARRAY | VT_UI2), DISP_E_OVERFLOW);

  VARIANT first;
  // An array asked for as a scalar yields its first element, here 1, and the rest is dropped
  // without an error.
  ASSERT_EQ(tag->ChangeType(&first, &shorts, 0, VT_I4), S_OK);
  EXPECT_TRUE(VariantEqual(first, MakeVariantI4(1)));

  const VARIANT scalar = MakeVariantBool(true);
  VARIANT vector;
  // A scalar becomes an array of one element with lower bound 0, and the flags still apply to that
  // element, so true is stored as 1.
  ASSERT_EQ(tag->ChangeType(&vector, &scalar, kChangeTypeBoolAsOne, VT_ARRAY | VT_I2), S_OK);
  EXPECT_TRUE(VariantEqual(vector, ArrayOf(VT_I2, {MakeVariantI2(1)})));

  const VARIANT empty = MakeVariantArray(VT_I2, 0);
  VARIANT none = MakeVariantI4(5);
  // An empty array has no first element to return. Only failure is required, not a particular
  // code.
  EXPECT_TRUE(FAILED(tag->ChangeType(&none, &empty, 0, VT_I2)));
  EXPECT_TRUE(VariantEqual(none, MakeVariantI4(5)));

  // In place: destination and source the same VARIANT.
  VARIANT inPlace = shorts;
  // The source must be read completely before the destination is replaced, since both are the same
  // object here.
  ASSERT_EQ(tag->ChangeType(&inPlace, &inPlace, 0, VT_ARRAY | VT_I4), S_OK);
  EXPECT_TRUE(VariantEqual(inPlace, ArrayOf(VT_I4, {MakeVariantI4(1), MakeVariantI4(-2)}, 3)));
}

TEST(TagChangeTypeTest, CoerceForClientInsistsOnTheRequestedType) {
  TagFixtureParts parts = MakeDeviceTag();
  VARIANT value = MakeVariantI2(7);
  // VT_EMPTY means that no particular type was requested, so the value keeps its own.
  EXPECT_EQ(parts.tag->CoerceForClient(&value, VT_EMPTY), S_OK);
  EXPECT_EQ(value.vt, VT_I2);
  ASSERT_EQ(parts.tag->CoerceForClient(&value, VT_BSTR), S_OK);
  EXPECT_TRUE(VariantEqual(value, MakeVariantBstr("7")));
  VARIANT negative = MakeVariantI2(-7);
  EXPECT_EQ(parts.tag->CoerceForDevice(&negative, VT_UI2), DISP_E_OVERFLOW);
  // Unlike ChangeType, CoerceForDevice takes no flags argument; it uses the ones stored on the
  // tag, so they must be set before the call.
  parts.tag->SetWriteChangeFlags(kChangeTypeBoolAsOne);
  VARIANT flag = MakeVariantBool(true);
  ASSERT_EQ(parts.tag->CoerceForDevice(&flag, VT_UI2), S_OK);
  EXPECT_TRUE(VariantEqual(flag, MakeVariantUI2(1)));
}

class TagScalingTest : public ::testing::Test {
 protected:
  // The leaf's types change after the tag was initialized, so the tag must not depend on the types
  // it saw then. Raw 0 to 4000 maps to 0 to 100, that is 40 raw units for each engineering unit.
  void SetUp() override {
    parts.leaf->SetCanonicalType(VT_R8);
    parts.leaf->SetDeviceType(VT_UI2);
    auto conversion = MakeCom<COPCConversion>();
    conversion->SetScalingMode(kScalingLinear);
    conversion->SetClampMode(kClampNone);
    conversion->SetRawRange(0, 4000);
    conversion->SetEngineeringRange(0, 100);
    parts.tag->SetScaling(conversion.Get());
    parts.tag->SetHasScaling(true);
  }
  TagFixtureParts parts = MakeDeviceTag();
};

TEST_F(TagScalingTest, ValuePropertyIsScaledBothWaysAndCoercedToItsTypes) {
  const VARIANT raw = MakeVariantUI2(1000);
  VARIANT engineering;
  // 1000 / 40 gives 25.0, delivered in the canonical type VT_R8.
  ASSERT_EQ(parts.tag->DeviceToClient(0, &raw, &engineering), S_OK);
  EXPECT_TRUE(VariantEqual(engineering, MakeVariantR8(25.0)));

  const VARIANT written = MakeVariantR8(50.0);
  VARIANT device;
  ASSERT_EQ(parts.tag->ClientToDevice(0, &written, &device), S_OK);
  EXPECT_TRUE(VariantEqual(device, MakeVariantUI2(2000)));

  // Below the device range the device type refuses the value instead of wrapping it.
  const VARIANT below = MakeVariantR8(-10.0);
  // -10.0 scales to -400. With kClampNone nothing raises it to 0, so the coercion to VT_UI2 has to
  // catch it.
  EXPECT_EQ(parts.tag->ClientToDevice(0, &below, &device), DISP_E_OVERFLOW);
}

TEST_F(TagScalingTest, OtherPropertiesAndProviderWritesAreNotScaled) {
  const VARIANT raw = MakeVariantUI2(1000);
  VARIANT copy;
  ASSERT_EQ(parts.tag->DeviceToClient(kTagPropertyRequestCount, &raw, &copy), S_OK);
  EXPECT_TRUE(VariantEqual(copy, raw));

  // With a provider, the written 50.0 skips scaling and stays 50 instead of becoming 2000, but it
  // is still coerced to the device type.
  parts.tag->SetHasProvider(true);
  const VARIANT written = MakeVariantR8(50.0);
  VARIANT device;
  ASSERT_EQ(parts.tag->ClientToDevice(0, &written, &device), S_OK);
  EXPECT_TRUE(VariantEqual(device, MakeVariantUI2(50)));
}

}  // namespace
