// Value conversions: scaling and clamping in both directions, range checks, rows, arrays.
#include <gtest/gtest.h>

#include "server/config/COPCConversion.h"

namespace {

// The two mode codes come first because they decide which of the later columns are used. Ranges
// and limits default to 0, so a pair left out has equal bounds. That is accepted only while no
// mode needs the pair, as in Row(0, 1).
ConversionsRow Row(LONG scaling, LONG clamp, double aLow = 0, double aHigh = 0, double bLow = 0,
                   double bHigh = 0, double limitLow = 0, double limitHigh = 0) {
  ConversionsRow row;
  row.ID = 1;
  row.Name = "Scale";
  row.ScalingMode = scaling;
  row.ClampMode = clamp;
  row.RangeALow = aLow;
  row.RangeAHigh = aHigh;
  row.RangeBLow = bLow;
  row.RangeBHigh = bHigh;
  row.LimitLow = limitLow;
  row.LimitHigh = limitHigh;
  return row;
}

// Starts from an empty pointer, so ApplyConversionRow has to create the object itself. A failure
// is recorded without stopping the test, which is why the table loops assert the returned pointer
// before they dereference it.
ComPtr<IOPCConversion> Applied(const ConversionsRow& row) {
  ComPtr<IOPCConversion> conversion;
  EXPECT_EQ(ApplyConversionRow(row, conversion), S_OK);
  return conversion;
}

// Checks with EXPECT because a gtest ASSERT cannot be used in a function that returns a value. The
// type check matters: dblVal only means something when the result is VT_R8, whatever type went in.
double ToEngineering(IOPCConversion& c, const VARIANT& in) {
  VARIANT out;
  EXPECT_EQ(c.ToEngineering(&in, &out), S_OK);
  EXPECT_EQ(out.vt, VT_R8);
  return out.dblVal;
}

double ToDevice(IOPCConversion& c, const VARIANT& in) {
  VARIANT out;
  EXPECT_EQ(c.ToDevice(&in, &out), S_OK);
  EXPECT_EQ(out.vt, VT_R8);
  return out.dblVal;
}

}  // namespace

TEST(Conversion, ScalingAndClampingTowardsEngineeringUnits) {
  struct Case {
    const char* name;
    ConversionsRow row;
    VARIANT raw;
    double expected;
  };
  // Linear: 2048 / 4095 * 100 is about 50.012. On the reversed range, 2.5 is a quarter of the way
  // from 100 to 0, hence 75, and -1 lands beyond 100 and is clamped to it. Square root: sqrt(25 /
  // 100) * 10 = 5, while a raw value below the range gives 0 even with clamping off, so no root of
  // a negative number is taken. Without scaling, clamp mode 1 still holds 7 to the initial upper
  // bound 1; clamp mode 2 uses the row's own limits.
  const std::vector<Case> cases = {
      {"linear", Row(1, 1, 0, 100, 0, 4095), MakeVariantI2(2048), 50.01221001221001},
      {"linear clamped high", Row(1, 1, 0, 100, 0, 4095), MakeVariantI4(5000), 100},
      {"linear clamped low", Row(1, 1, 0, 100, 0, 4095), MakeVariantI4(-10), 0},
      {"linear unclamped", Row(1, 0, 0, 100, 0, 4095), MakeVariantI4(8190), 200},
      {"linear reversed range", Row(1, 0, 100, 0, 0, 10), MakeVariantR8(2.5), 75},
      {"linear reversed range clamps to its interval", Row(1, 1, 100, 0, 0, 10), MakeVariantR8(2.5), 75},
      {"linear reversed range clamped", Row(1, 1, 100, 0, 0, 10), MakeVariantR8(-1), 100},
      {"square root", Row(2, 1, 0, 10, 0, 100), MakeVariantUI2(25), 5},
      {"square root below the raw range", Row(2, 0, 0, 10, 0, 100), MakeVariantI4(-25), 0},
      {"no scaling, initial range clamps", Row(0, 1), MakeVariantI4(7), 1},
      {"no scaling, no clamp", Row(0, 0), MakeVariantI4(7), 7},
      {"limits low", Row(0, 2, 0, 0, 0, 0, 10, 20), MakeVariantI4(5), 10},
      {"limits high", Row(0, 2, 0, 0, 0, 0, 10, 20), MakeVariantI4(25), 20},
      {"limits inside", Row(0, 2, 0, 0, 0, 0, 10, 20), MakeVariantI4(15), 15},
      {"unknown scaling mode is none", Row(9, 0, 0, 100, 0, 10), MakeVariantI4(3), 3},
      {"unknown clamp mode is none", Row(0, 9), MakeVariantI4(3), 3},
      {"boolean true is 1", Row(1, 0, 0, 100, 0, 2), MakeVariantBool(true), 50},
      {"numeric text", Row(1, 0, 0, 100, 0, 4), MakeVariantBstr("1"), 25},
  };
  for (const Case& c : cases) {
    // All cases share the same check lines, so the trace is what tells which case failed.
    SCOPED_TRACE(c.name);
    ComPtr<IOPCConversion> conversion = Applied(c.row);
    ASSERT_TRUE(conversion);
    EXPECT_DOUBLE_EQ(ToEngineering(*conversion, c.raw), c.expected);
  }
}

TEST(Conversion, ScalingTowardsTheDeviceIsNeverClamped) {
  struct Case {
    const char* name;
    ConversionsRow row;
    VARIANT engineering;
    double expected;
  };
  // Linear: 25 / 100 * 4095 = 1023.75, and 200 goes out as 8190 although clamp mode 1 is set. The
  // square root is undone by squaring: (5 / 10)^2 * 100 = 25. Squaring would also turn -5 into 25,
  // so values below the range must be caught first and give 0.
  const std::vector<Case> cases = {
      {"linear", Row(1, 1, 0, 100, 0, 4095), MakeVariantR8(25), 1023.75},
      {"linear beyond the range", Row(1, 1, 0, 100, 0, 4095), MakeVariantR8(200), 8190},
      {"square root", Row(2, 1, 0, 10, 0, 100), MakeVariantR8(5), 25},
      {"square root below the range", Row(2, 1, 0, 10, 0, 100), MakeVariantR8(-5), 0},
      {"no scaling", Row(0, 1), MakeVariantR8(7), 7},
      {"no scaling with limits", Row(0, 2, 0, 0, 0, 0, 10, 20), MakeVariantI2(25), 25},
      // Towards the device booleans keep OLE's value: true is -1.
      {"boolean without the flag", Row(0, 0), MakeVariantBool(true), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<IOPCConversion> conversion = Applied(c.row);
    ASSERT_TRUE(conversion);
    EXPECT_DOUBLE_EQ(ToDevice(*conversion, c.engineering), c.expected);
  }
}

TEST(Conversion, RoundTripOfTheLinearScaling) {
  // Raw 12000 is halfway through 4000..20000 and becomes 50, halfway through -50..150. Clamping is
  // off, so nothing but the two scalings affects the result.
  ComPtr<IOPCConversion> conversion = Applied(Row(1, 0, -50, 150, 4000, 20000));
  for (double raw : {4000.0, 6123.5, 12000.0, 20000.0}) {
    VARIANT value = MakeVariantR8(raw);
    // Input and output are the same variant, so the conversion must finish reading the value
    // before it overwrites it.
    ASSERT_EQ(conversion->ToEngineering(&value, &value), S_OK);
    ASSERT_EQ(conversion->ToDevice(&value, &value), S_OK);
    // Two floating-point scalings need not restore the exact bits, hence the tolerance.
    EXPECT_NEAR(value.dblVal, raw, 1e-9);
  }
}

TEST(Conversion, InitialSettings) {
  auto conversion = MakeCom<COPCConversion>();
  // The variables start with values that differ from the expected ones, so a getter that returns
  // S_OK without writing anything is noticed.
  std::string name = "x";
  LONG mode = -1;
  VARTYPE type = VT_EMPTY;
  double low = -1, high = -1;
  EXPECT_EQ(conversion->GetName(&name), S_OK);
  EXPECT_EQ(name, "");
  EXPECT_EQ(conversion->GetOutputType(&type), S_OK);
  EXPECT_EQ(type, VT_R8);
  EXPECT_EQ(conversion->GetScalingMode(&mode), S_OK);
  EXPECT_EQ(mode, 0);
  EXPECT_EQ(conversion->GetClampMode(&mode), S_OK);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(conversion->GetLimits(&low, &high), S_OK);
  EXPECT_EQ(std::make_pair(low, high), std::make_pair(0.0, 1.0));
  EXPECT_EQ(conversion->GetRawRange(&low, &high), S_OK);
  EXPECT_EQ(std::make_pair(low, high), std::make_pair(0.0, 10000.0));
  EXPECT_EQ(conversion->GetEngineeringRange(&low, &high), S_OK);
  EXPECT_EQ(std::make_pair(low, high), std::make_pair(0.0, 1.0));
  // Linear scaling on the initial ranges: raw 0..10000 to 0..1.
  conversion->SetScalingMode(kScalingLinear);
  EXPECT_DOUBLE_EQ(ToEngineering(*conversion, MakeVariantI4(2500)), 0.25);
  // One missing output pointer is enough for a refusal, even though the other is valid.
  EXPECT_EQ(conversion->GetLimits(nullptr, &high), E_POINTER);
}

TEST(Conversion, BadRangesAndLimitsAreRefusedAndLeaveThePairUnchanged) {
  auto conversion = MakeCom<COPCConversion>();
  // Each pair is first set to accepted values that differ from the initial ones. The reads at the
  // end then show whether a refused call changed either bound.
  ASSERT_EQ(conversion->SetLimits(10, 20), S_OK);
  EXPECT_EQ(conversion->SetLimits(20, 20), E_INVALIDARG);
  // Limits must rise strictly from low to high. The two ranges may run either way and only have to
  // differ, since scaling divides by the width of a range.
  EXPECT_EQ(conversion->SetLimits(30, 20), E_INVALIDARG);
  ASSERT_EQ(conversion->SetEngineeringRange(5, -5), S_OK) << "a reversed range is allowed";
  EXPECT_EQ(conversion->SetEngineeringRange(3, 3), E_INVALIDARG);
  ASSERT_EQ(conversion->SetRawRange(0, 4095), S_OK);
  EXPECT_EQ(conversion->SetRawRange(7, 7), E_INVALIDARG);
  double low = 0, high = 0;
  conversion->GetLimits(&low, &high);
  EXPECT_EQ(std::make_pair(low, high), std::make_pair(10.0, 20.0));
  conversion->GetEngineeringRange(&low, &high);
  EXPECT_EQ(std::make_pair(low, high), std::make_pair(5.0, -5.0));
  conversion->GetRawRange(&low, &high);
  EXPECT_EQ(std::make_pair(low, high), std::make_pair(0.0, 4095.0));
}

TEST(Conversion, ApplyingRowsStopsAtTheFirstBadSetting) {
  // Equal raw bounds: the engineering range set before stays, the raw range keeps its value.
  auto existing = MakeCom<COPCConversion>();
  ComPtr<IOPCConversion> conversion(existing.Get());
  // The engineering range 0..50 is valid and is stored first, then the raw range 7..7 is refused.
  // The limits 1..2 are never reached, so a failed call can leave an existing object partly
  // updated.
  EXPECT_EQ(ApplyConversionRow(Row(1, 2, 0, 50, 7, 7, 1, 2), conversion), E_INVALIDARG);
  EXPECT_EQ(conversion.Get(), static_cast<IOPCConversion*>(existing.Get()));
  double low = 0, high = 0;
  existing->GetEngineeringRange(&low, &high);
  EXPECT_EQ(std::make_pair(low, high), std::make_pair(0.0, 50.0));
  existing->GetRawRange(&low, &high);
  EXPECT_EQ(std::make_pair(low, high), std::make_pair(0.0, 10000.0));
  existing->GetLimits(&low, &high);
  EXPECT_EQ(std::make_pair(low, high), std::make_pair(0.0, 1.0)) << "limits come after the ranges";

  ComPtr<IOPCConversion> fresh;
  EXPECT_EQ(ApplyConversionRow(Row(1, 0, 4, 4, 0, 10), fresh), E_INVALIDARG);
  EXPECT_FALSE(fresh) << "a new object that failed is not handed out";
  // Clamp mode 2 needs the limits, so equal ones make the row fail even without scaling.
  EXPECT_EQ(ApplyConversionRow(Row(0, 2, 0, 0, 0, 0, 5, 5), fresh), E_INVALIDARG);

  // Ranges and limits are only applied in the modes that use them: no failure from unused columns.
  EXPECT_EQ(ApplyConversionRow(Row(0, 1, 4, 4, 9, 9, 3, 1), fresh), S_OK);

  // A good row updates the same object in place.
  ComPtr<IOPCConversion> same = conversion;
  ASSERT_EQ(ApplyConversionRow(Row(2, 2, 0, 10, 0, 100, 1, 2), same), S_OK);
  EXPECT_EQ(same.Get(), conversion.Get());
  std::string name;
  same->GetName(&name);
  EXPECT_EQ(name, "Scale");
  // sqrt(25 / 100) * 10 = 5, which the limits 1..2 cut to 2, so this one value depends on the new
  // scaling mode, ranges and limits together.
  EXPECT_DOUBLE_EQ(ToEngineering(*same, MakeVariantI4(25)), 2.0);
}

TEST(Conversion, TextThatIsNoNumberFailsAndLeavesTheOutputAlone) {
  ComPtr<IOPCConversion> conversion = Applied(Row(1, 1, 0, 100, 0, 4095));
  VARIANT in = MakeVariantBstr("high");
  // A recognisable value of another type, so that any write by the failing calls would show.
  VARIANT out = MakeVariantI4(99);
  EXPECT_EQ(conversion->ToEngineering(&in, &out), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(conversion->ToDevice(&in, &out), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(out.vt, VT_I4);
  EXPECT_EQ(out.lVal, 99);
  EXPECT_EQ(conversion->ToEngineering(nullptr, &out), E_POINTER);
}

TEST(Conversion, ArraysConvertElementByElementKeepingTheirBounds) {
  ComPtr<IOPCConversion> conversion = Applied(Row(1, 1, 0, 100, 0, 4000));
  // Three elements with lower bound 5. The bound is only carried along: the data vector is still
  // indexed from 0.
  VARIANT raw = MakeVariantArray(VT_I2, 3, 5);
  raw.parray->data[0] = MakeVariantI2(0);
  // 1000 / 4000 * 100 = 25, while 8000 in the next element would give 200 and is clamped to 100.
  raw.parray->data[1] = MakeVariantI2(1000);
  raw.parray->data[2] = MakeVariantI2(8000);

  VARIANT engineering;
  ASSERT_EQ(conversion->ToEngineering(&raw, &engineering), S_OK);
  ASSERT_EQ(engineering.vt, VT_ARRAY | VT_R8);
  EXPECT_EQ(engineering.parray->lLbound, 5);
  ASSERT_EQ(engineering.parray->data.size(), 3u);
  EXPECT_EQ(engineering.parray->data[0].dblVal, 0.0);
  EXPECT_EQ(engineering.parray->data[1].dblVal, 25.0);
  EXPECT_EQ(engineering.parray->data[2].dblVal, 100.0);

  // In place, towards the device.
  ASSERT_EQ(conversion->ToDevice(&engineering, &engineering), S_OK);
  ASSERT_EQ(engineering.vt, VT_ARRAY | VT_R8);
  EXPECT_EQ(engineering.parray->data[1].dblVal, 1000.0);
  // The third element began as 8000. Clamping reduced it to 100, so the way back can only reach
  // 4000.
  EXPECT_EQ(engineering.parray->data[2].dblVal, 4000.0);

  // One element that fails leaves an input converted in place untouched.
  VARIANT texts = MakeVariantArray(VT_BSTR, 2);
  texts.parray->data[0] = MakeVariantBstr("1");
  texts.parray->data[1] = MakeVariantBstr("one");
  EXPECT_EQ(conversion->ToEngineering(&texts, &texts), DISP_E_TYPEMISMATCH);
  ASSERT_EQ(texts.vt, VT_ARRAY | VT_BSTR);
  EXPECT_EQ(texts.parray->data[1].bstrVal, "one");

  // Boolean arrays count true as 1 towards engineering units.
  VARIANT bits = MakeVariantArray(VT_BOOL, 2);
  bits.parray->data[1] = MakeVariantBool(true);
  // With scaling and clamping both off, a true counted as -1 would come through as -1 and fail the
  // check below.
  ComPtr<IOPCConversion> plain = Applied(Row(0, 0));
  ASSERT_EQ(plain->ToEngineering(&bits, &bits), S_OK);
  EXPECT_EQ(bits.parray->data[1].dblVal, 1.0);
}

TEST(Conversion, TheThreeInterfacesBelongToOneObject) {
  ComPtr<IOPCConversion> conversion = Applied(Row(1, 1, 0, 10, 0, 100));
  ComPtr<IOPCConversionRanges> ranges;
  ComPtr<IOPCConversionLimits> limits;
  ASSERT_EQ(QueryInterfaceAs(conversion.Get(), IID_IOPCConversionRanges, ranges), S_OK);
  ASSERT_EQ(QueryInterfaceAs(conversion.Get(), IID_IOPCConversionLimits, limits), S_OK);
  ASSERT_EQ(ranges->SetRawRange(0, 1000), S_OK);
  // 500 / 1000 * 10 = 5 shows that the range set through the other interface is in use. With the
  // old raw range 0..100 the result would be clamped to 10.
  EXPECT_DOUBLE_EQ(ToEngineering(*conversion, MakeVariantI4(500)), 5.0);
  ComPtr<IOPCConversion> back;
  EXPECT_EQ(QueryInterfaceAs(limits.Get(), IID_IOPCConversion, back), S_OK);
  EXPECT_EQ(back.Get(), conversion.Get());
}
