// VariantChangeType: overflow, rounding, boolean, text, currency, date and array conversions.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/ole/Variant.h"

namespace {

// Drives VariantChangeType through tables of rows, where a row holds a source value, a target
// type, the expected HRESULT and, for a success, the expected value. ExpectConversions runs the
// rows one by one and compares outcomes with VariantEqual, while Describe labels them for failure
// messages. The tests differ mainly in the rows they supply. Round trips, mixed arrays, in-place
// conversion and null arguments don't fit that shape, so those tests call VariantChangeType
// directly.
struct Case {
  VARIANT source;
  VARTYPE type;
  HRESULT result;
  VARIANT expected;  // checked only when result succeeds
  // Last and defaulted, so that rows can leave it out; only the two boolean-to-text rows that
  // expect words pass a flag.
  USHORT flags = 0;
};

// Puts the type in front of the text because values of different types can display alike: an I2
// and an I4 holding 1 both show "1", yet they count as different results.
std::string Describe(const VARIANT& v) { return VarTypeName(v.vt) + " " + VariantToDisplayText(v); }

// Uses EXPECT rather than ASSERT throughout, so that one bad row is reported and the rows after it
// still run.
void ExpectConversions(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The trace lasts until the end of this loop pass, so failures below name the conversion that
    // caused them.
    SCOPED_TRACE(Describe(c.source) + " -> " + VarTypeName(c.type));
    // Starts as text rather than empty: a success has to replace an existing string, and a failure
    // has to leave it exactly as it was.
    VARIANT out = MakeVariantBstr("untouched");
    HRESULT hr = VariantChangeType(&out, &c.source, c.flags, c.type);
    EXPECT_EQ(hr, c.result) << FormatHResult(hr);
    // Looks at the expected and the actual result together. A row that should succeed but fails
    // has no value to compare, so it goes to the other branch, which still checks that the
    // destination was left alone.
    if (SUCCEEDED(c.result) && SUCCEEDED(hr)) {
      // The type must match as well as the value. Zeros of either sign compare equal, so a row
      // that expects 0.0 doesn't pin down the sign.
      EXPECT_TRUE(VariantEqual(out, c.expected))
          << "got " << Describe(out) << ", want " << Describe(c.expected);
    } else {
      EXPECT_TRUE(VariantEqual(out, MakeVariantBstr("untouched"))) << "failure changed the destination";
    }
  }
}

// A default VARIANT, thus VT_EMPTY. It only fills the column: rows that expect failure never reach
// the comparison with it.
const VARIANT kNone;  // expected value of a failing case

// Rows sit on or just beyond the limits of the target. A value that doesn't fit must be reported,
// not cut to its low bits: 65535 kept as 16 bits would turn into -1 in an I2, and -1 would turn
// into 65535 in a UI2. Widening can fail too, since a negative I2 has no UI4 equivalent.
TEST(OleVariantChangeType, IntegersOverflowOutsideTheTargetRange) {
  ExpectConversions({
      {MakeVariantI4(65535), VT_I2, DISP_E_OVERFLOW, kNone},
      {MakeVariantI4(32767), VT_I2, S_OK, MakeVariantI2(32767)},
      {MakeVariantI4(-32768), VT_I2, S_OK, MakeVariantI2(-32768)},
      {MakeVariantI4(-32769), VT_I2, DISP_E_OVERFLOW, kNone},
      {MakeVariantI4(-1), VT_UI2, DISP_E_OVERFLOW, kNone},
      {MakeVariantI2(-1), VT_UI4, DISP_E_OVERFLOW, kNone},
      {MakeVariantI1(-1), VT_UI1, DISP_E_OVERFLOW, kNone},
      {MakeVariantUI1(200), VT_I1, DISP_E_OVERFLOW, kNone},
      {MakeVariantUI1(127), VT_I1, S_OK, MakeVariantI1(127)},
      {MakeVariantUI2(32768), VT_I2, DISP_E_OVERFLOW, kNone},
      {MakeVariantUI2(65535), VT_UI4, S_OK, MakeVariantUI4(65535)},
      {MakeVariantUI4(40000), VT_I2, DISP_E_OVERFLOW, kNone},
      {MakeVariantUI4(4294967295u), VT_I4, DISP_E_OVERFLOW, kNone},
      {MakeVariantUI4(2147483647u), VT_I4, S_OK, MakeVariantI4(2147483647)},
      {MakeVariantI4(255), VT_UI1, S_OK, MakeVariantUI1(255)},
      {MakeVariantI4(256), VT_UI1, DISP_E_OVERFLOW, kNone},
      {MakeVariantI4(-5), VT_R4, S_OK, MakeVariantR4(-5.0f)},
  });
}

// The range is judged after rounding, not before. 32767.5 goes to the even 32768 and overflows an
// I2, while -32768.5 goes to the even -32768 and fits, though it starts below the minimum.
// Likewise -0.5 becomes 0 and fits a UI1, but -0.51 becomes -1 and doesn't. NaN and infinity count
// as overflow, and a date rounds like other reals: 45356.5 gives 45356.
TEST(OleVariantChangeType, RealsRoundHalfToEvenWhenBecomingIntegers) {
  ExpectConversions({
      {MakeVariantR8(2.5), VT_I4, S_OK, MakeVariantI4(2)},
      {MakeVariantR8(3.5), VT_I4, S_OK, MakeVariantI4(4)},
      {MakeVariantR8(-2.5), VT_I4, S_OK, MakeVariantI4(-2)},
      {MakeVariantR8(-3.5), VT_I4, S_OK, MakeVariantI4(-4)},
      {MakeVariantR8(2.4999999), VT_I4, S_OK, MakeVariantI4(2)},
      {MakeVariantR8(2.5000001), VT_I4, S_OK, MakeVariantI4(3)},
      {MakeVariantR8(0.5), VT_I2, S_OK, MakeVariantI2(0)},
      {MakeVariantR4(1.5f), VT_I2, S_OK, MakeVariantI2(2)},
      {MakeVariantR8(32767.5), VT_I2, DISP_E_OVERFLOW, kNone},
      {MakeVariantR8(32766.5), VT_I2, S_OK, MakeVariantI2(32766)},
      {MakeVariantR8(-32768.5), VT_I2, S_OK, MakeVariantI2(-32768)},
      {MakeVariantR8(-0.5), VT_UI1, S_OK, MakeVariantUI1(0)},
      {MakeVariantR8(-0.51), VT_UI1, DISP_E_OVERFLOW, kNone},
      {MakeVariantR8(255.5), VT_UI1, DISP_E_OVERFLOW, kNone},
      {MakeVariantR8(4294967295.4), VT_UI4, S_OK, MakeVariantUI4(4294967295u)},
      {MakeVariantR8(1e300), VT_I4, DISP_E_OVERFLOW, kNone},
      {MakeVariantR8(std::nan("")), VT_I4, DISP_E_OVERFLOW, kNone},
      {MakeVariantR8(INFINITY), VT_UI2, DISP_E_OVERFLOW, kNone},
      {MakeVariantDate(45356.5), VT_I4, S_OK, MakeVariantI4(45356)},
  });
}

// Losing precision is accepted, leaving the range isn't: 0.1 narrows to the nearest float, but
// 1e40 is beyond FLT_MAX, about 3.4e38, and must fail instead of becoming infinity. Widening keeps
// the float's own value, which is why the expected double is the cast of 0.1f and not 0.1. Text
// goes through the same range check.
TEST(OleVariantChangeType, RealsNarrowToFloatOnlyWithinItsRange) {
  ExpectConversions({
      {MakeVariantR8(1e40), VT_R4, DISP_E_OVERFLOW, kNone},
      {MakeVariantR8(-1e40), VT_R4, DISP_E_OVERFLOW, kNone},
      {MakeVariantR8(FLT_MAX), VT_R4, S_OK, MakeVariantR4(FLT_MAX)},
      {MakeVariantR8(0.1), VT_R4, S_OK, MakeVariantR4(0.1f)},
      {MakeVariantR4(0.1f), VT_R8, S_OK, MakeVariantR8(static_cast<double>(0.1f))},
      {MakeVariantBstr("1e40"), VT_R4, DISP_E_OVERFLOW, kNone},
  });
}

// True is -1 as a number, so unsigned targets overflow and currency stores -1 times 10000. In the
// other direction the test is "not zero" on the unrounded value: 0.25 is true although it would
// round to 0, and so is the smallest currency step, 0.0001. Without a flag the text is the number;
// either flag shown here selects the word.
TEST(OleVariantChangeType, BooleansAreZeroAndMinusOne) {
  ExpectConversions({
      {MakeVariantBool(true), VT_I2, S_OK, MakeVariantI2(-1)},
      {MakeVariantBool(true), VT_I4, S_OK, MakeVariantI4(-1)},
      {MakeVariantBool(true), VT_R8, S_OK, MakeVariantR8(-1.0)},
      {MakeVariantBool(true), VT_CY, S_OK, MakeVariantCY(CY{-10000})},
      {MakeVariantBool(true), VT_UI2, DISP_E_OVERFLOW, kNone},
      {MakeVariantBool(true), VT_UI1, DISP_E_OVERFLOW, kNone},
      {MakeVariantBool(false), VT_UI2, S_OK, MakeVariantUI2(0)},
      {MakeVariantI4(5), VT_BOOL, S_OK, MakeVariantBool(true)},
      {MakeVariantUI1(0), VT_BOOL, S_OK, MakeVariantBool(false)},
      {MakeVariantR8(0.25), VT_BOOL, S_OK, MakeVariantBool(true)},
      {MakeVariantR8(-0.0), VT_BOOL, S_OK, MakeVariantBool(false)},
      {MakeVariantCY(CY{1}), VT_BOOL, S_OK, MakeVariantBool(true)},
      {MakeVariantBool(true), VT_BSTR, S_OK, MakeVariantBstr("-1")},
      {MakeVariantBool(false), VT_BSTR, S_OK, MakeVariantBstr("0")},
      {MakeVariantBool(true), VT_BSTR, S_OK, MakeVariantBstr("True"), VARIANT_ALPHABOOL},
      {MakeVariantBool(false), VT_BSTR, S_OK, MakeVariantBstr("False"), VARIANT_LOCALBOOL},
  });
}

// Words are matched in full, ignoring case and surrounding spaces, so "truth" isn't enough. Other
// text has to read as a number, which is then compared with zero: "0.0" is false and "2" is true.
// Text that is neither, the empty string included, is a type mismatch and doesn't quietly become
// false.
TEST(OleVariantChangeType, TextBecomesBooleanFromWordsOrNumbers) {
  ExpectConversions({
      {MakeVariantBstr("True"), VT_BOOL, S_OK, MakeVariantBool(true)},
      {MakeVariantBstr("False"), VT_BOOL, S_OK, MakeVariantBool(false)},
      {MakeVariantBstr("true"), VT_BOOL, S_OK, MakeVariantBool(true)},
      {MakeVariantBstr("FALSE"), VT_BOOL, S_OK, MakeVariantBool(false)},
      {MakeVariantBstr(" true "), VT_BOOL, S_OK, MakeVariantBool(true)},
      {MakeVariantBstr("-1"), VT_BOOL, S_OK, MakeVariantBool(true)},
      {MakeVariantBstr("0"), VT_BOOL, S_OK, MakeVariantBool(false)},
      {MakeVariantBstr("0.0"), VT_BOOL, S_OK, MakeVariantBool(false)},
      {MakeVariantBstr("2"), VT_BOOL, S_OK, MakeVariantBool(true)},
      {MakeVariantBstr("yes"), VT_BOOL, DISP_E_TYPEMISMATCH, kNone},
      {MakeVariantBstr("truth"), VT_BOOL, DISP_E_TYPEMISMATCH, kNone},
      {MakeVariantBstr(""), VT_BOOL, DISP_E_TYPEMISMATCH, kNone},
  });
}

// Two failures are kept apart: text that isn't a number is a type mismatch, a number that doesn't
// fit is an overflow. Blanks are skipped at the ends but not between digits, commas may group
// digits but not lead, and parentheses negate, so "(5)" is -5. Hex and octal use the &H and &o
// prefixes, which makes "&o17" 1*8+7 = 15, while the C form "0x10" is refused. Too small a number
// isn't an error: "1e-400" gives 0, whereas "1e400" overflows.
TEST(OleVariantChangeType, TextBecomesNumbersWithEnglishRules) {
  ExpectConversions({
      {MakeVariantBstr("1e3"), VT_I4, S_OK, MakeVariantI4(1000)},
      {MakeVariantBstr(" 42 "), VT_I4, S_OK, MakeVariantI4(42)},
      {MakeVariantBstr("\t-7\t"), VT_I2, S_OK, MakeVariantI2(-7)},
      {MakeVariantBstr("+7"), VT_UI1, S_OK, MakeVariantUI1(7)},
      {MakeVariantBstr("1,234,567"), VT_I4, S_OK, MakeVariantI4(1234567)},
      {MakeVariantBstr("1,234.5"), VT_R8, S_OK, MakeVariantR8(1234.5)},
      {MakeVariantBstr("2.5"), VT_I4, S_OK, MakeVariantI4(2)},
      {MakeVariantBstr("3.5"), VT_I4, S_OK, MakeVariantI4(4)},
      {MakeVariantBstr("-2.5"), VT_I4, S_OK, MakeVariantI4(-2)},
      // Decided on the decimal digits, not on a double that would read 2.5.
      {MakeVariantBstr("2.50000000000000001"), VT_I4, S_OK, MakeVariantI4(3)},
      {MakeVariantBstr("0.5e1"), VT_I4, S_OK, MakeVariantI4(5)},
      {MakeVariantBstr("25E-1"), VT_I4, S_OK, MakeVariantI4(2)},
      {MakeVariantBstr(".5"), VT_R8, S_OK, MakeVariantR8(0.5)},
      {MakeVariantBstr("0.1"), VT_R8, S_OK, MakeVariantR8(0.1)},
      {MakeVariantBstr("1e-400"), VT_R8, S_OK, MakeVariantR8(0.0)},
      {MakeVariantBstr("(5)"), VT_I4, S_OK, MakeVariantI4(-5)},
      {MakeVariantBstr("&HFF"), VT_I4, S_OK, MakeVariantI4(255)},
      {MakeVariantBstr("&o17"), VT_I4, S_OK, MakeVariantI4(15)},
      {MakeVariantBstr("4294967295"), VT_UI4, S_OK, MakeVariantUI4(4294967295u)},
      {MakeVariantBstr("4294967296"), VT_UI4, DISP_E_OVERFLOW, kNone},
      {MakeVariantBstr("40000"), VT_I2, DISP_E_OVERFLOW, kNone},
      {MakeVariantBstr("-1"), VT_UI2, DISP_E_OVERFLOW, kNone},
      {MakeVariantBstr("99999999999999999999999999999999999999999"), VT_I4, DISP_E_OVERFLOW, kNone},
      {MakeVariantBstr("1e400"), VT_R8, DISP_E_OVERFLOW, kNone},
      {MakeVariantBstr("abc"), VT_I4, DISP_E_TYPEMISMATCH, kNone},
      {MakeVariantBstr(""), VT_I4, DISP_E_TYPEMISMATCH, kNone},
      {MakeVariantBstr("   "), VT_R8, DISP_E_TYPEMISMATCH, kNone},
      {MakeVariantBstr("12 34"), VT_I4, DISP_E_TYPEMISMATCH, kNone},
      {MakeVariantBstr("1.5e"), VT_R8, DISP_E_TYPEMISMATCH, kNone},
      {MakeVariantBstr("1.2.3"), VT_R8, DISP_E_TYPEMISMATCH, kNone},
      {MakeVariantBstr(",5"), VT_I4, DISP_E_TYPEMISMATCH, kNone},
      {MakeVariantBstr("--1"), VT_I4, DISP_E_TYPEMISMATCH, kNone},
      {MakeVariantBstr("0x10"), VT_I4, DISP_E_TYPEMISMATCH, kNone},
      {MakeVariantBstr("True"), VT_I4, DISP_E_TYPEMISMATCH, kNone},
  });
}

// Doubles get at most 15 significant digits and floats at most 7, which hides binary noise such as
// that in 0.1f. The float 16777216 has eight digits, so it is rounded and written with an
// exponent. Negative zero loses its sign and trailing zeros of currency are dropped. The smallest
// currency value is a case of its own: its magnitude doesn't fit in a signed 64-bit integer, so
// formatting can't simply negate it first.
TEST(OleVariantChangeType, NumbersBecomeTextAsOleWritesThem) {
  ExpectConversions({
      {MakeVariantI4(-42), VT_BSTR, S_OK, MakeVariantBstr("-42")},
      {MakeVariantUI4(4294967295u), VT_BSTR, S_OK, MakeVariantBstr("4294967295")},
      {MakeVariantR8(0.1), VT_BSTR, S_OK, MakeVariantBstr("0.1")},
      {MakeVariantR8(1.0 / 3.0), VT_BSTR, S_OK, MakeVariantBstr("0.333333333333333")},
      {MakeVariantR8(1234567.5), VT_BSTR, S_OK, MakeVariantBstr("1234567.5")},
      {MakeVariantR8(1e40), VT_BSTR, S_OK, MakeVariantBstr("1E+40")},
      {MakeVariantR8(-0.0), VT_BSTR, S_OK, MakeVariantBstr("0")},
      {MakeVariantR4(0.1f), VT_BSTR, S_OK, MakeVariantBstr("0.1")},
      {MakeVariantR4(16777216.0f), VT_BSTR, S_OK, MakeVariantBstr("1.677722E+07")},
      {MakeVariantCY(CY{125000}), VT_BSTR, S_OK, MakeVariantBstr("12.5")},
      {MakeVariantCY(CY{-1}), VT_BSTR, S_OK, MakeVariantBstr("-0.0001")},
      {MakeVariantCY(CY{std::numeric_limits<std::int64_t>::min()}), VT_BSTR, S_OK,
       MakeVariantBstr("-922337203685477.5808")},
  });
}

// Currency is a 64-bit count of ten-thousandths, and ties are settled on that count: "0.00015" is
// 1.5 units and becomes 2, "0.00025" is 2.5 units and also becomes 2. The limit applies to the
// scaled number, so 1e15 overflows because 1e19 units exceed about 9.22e18. Going to an integer
// rounds the amount itself: 25000 units are 2.5 and give 2, but -25001 units are -2.5001, no
// longer a tie, and give -3.
TEST(OleVariantChangeType, CurrencyScalesByTenThousandAndRoundsHalfToEven) {
  ExpectConversions({
      {MakeVariantR8(1.5), VT_CY, S_OK, MakeVariantCY(CY{15000})},
      {MakeVariantR8(0.00005), VT_CY, S_OK, MakeVariantCY(CY{0})},
      {MakeVariantBstr("0.00015"), VT_CY, S_OK, MakeVariantCY(CY{2})},
      {MakeVariantBstr("0.00025"), VT_CY, S_OK, MakeVariantCY(CY{2})},
      {MakeVariantBstr("922337203685477.5807"), VT_CY, S_OK,
       MakeVariantCY(CY{std::numeric_limits<std::int64_t>::max()})},
      {MakeVariantBstr("922337203685477.5808"), VT_CY, DISP_E_OVERFLOW, kNone},
      {MakeVariantR8(1e15), VT_CY, DISP_E_OVERFLOW, kNone},
      {MakeVariantI4(-3), VT_CY, S_OK, MakeVariantCY(CY{-30000})},
      {MakeVariantCY(CY{25000}), VT_I4, S_OK, MakeVariantI4(2)},
      {MakeVariantCY(CY{35000}), VT_I4, S_OK, MakeVariantI4(4)},
      {MakeVariantCY(CY{-25000}), VT_I4, S_OK, MakeVariantI4(-2)},
      {MakeVariantCY(CY{-25001}), VT_I4, S_OK, MakeVariantI4(-3)},
      {MakeVariantCY(CY{2}), VT_R8, S_OK, MakeVariantR8(0.0002)},
  });
}

// A date is a day count from 1899-12-30 with the time of day in the fraction, and the fraction
// runs forward even for negative days: -1.25 is day -1 at 06:00. Text leaves out the time at
// midnight, and leaves out the date on day 0. The value is rounded to a second before it is split:
// 0.99999999 of a day is under a millisecond short of midnight, so the next day is written.
// Slashed dates are month first, so "13/1/2024" is refused, not swapped.
TEST(OleVariantChangeType, DatesConvertAsNumbersAndAsEnglishText) {
  // 14:30 as a fraction of a day, about 0.604. It has no exact binary form, so the expected dates
  // are built from this one value instead of a rounded literal.
  const double halfPastTwoPm = 14.5 / 24.0;
  ExpectConversions({
      {MakeVariantR8(-1.25), VT_DATE, S_OK, MakeVariantDate(-1.25)},
      {MakeVariantDate(45356.75), VT_R8, S_OK, MakeVariantR8(45356.75)},
      {MakeVariantR8(3e6), VT_DATE, DISP_E_OVERFLOW, kNone},
      {MakeVariantI4(-700000), VT_DATE, DISP_E_OVERFLOW, kNone},
      {MakeVariantBool(true), VT_DATE, S_OK, MakeVariantDate(-1.0)},
      {MakeVariantDate(45356.5), VT_BSTR, S_OK, MakeVariantBstr("3/5/2024 12:00:00 PM")},
      {MakeVariantDate(45356.0), VT_BSTR, S_OK, MakeVariantBstr("3/5/2024")},
      {MakeVariantDate(45356 + halfPastTwoPm), VT_BSTR, S_OK, MakeVariantBstr("3/5/2024 2:30:00 PM")},
      {MakeVariantDate(0.75), VT_BSTR, S_OK, MakeVariantBstr("6:00:00 PM")},
      {MakeVariantDate(0.0), VT_BSTR, S_OK, MakeVariantBstr("12:00:00 AM")},
      {MakeVariantDate(-1.25), VT_BSTR, S_OK, MakeVariantBstr("12/29/1899 6:00:00 AM")},
      {MakeVariantDate(45356.0 + 0.99999999), VT_BSTR, S_OK, MakeVariantBstr("3/6/2024")},
      {MakeVariantBstr("2024-03-05"), VT_DATE, S_OK, MakeVariantDate(45356.0)},
      {MakeVariantBstr(" 2024-03-05 14:30 "), VT_DATE, S_OK, MakeVariantDate(45356 + halfPastTwoPm)},
      {MakeVariantBstr("2024-03-05T14:30:00"), VT_DATE, S_OK, MakeVariantDate(45356 + halfPastTwoPm)},
      {MakeVariantBstr("3/5/2024 2:30 PM"), VT_DATE, S_OK, MakeVariantDate(45356 + halfPastTwoPm)},
      {MakeVariantBstr("3/5/2024 2:30:00pm"), VT_DATE, S_OK, MakeVariantDate(45356 + halfPastTwoPm)},
      {MakeVariantBstr("3/5/24"), VT_DATE, S_OK, MakeVariantDate(45356.0)},
      {MakeVariantBstr("12/29/1899 6:00 AM"), VT_DATE, S_OK, MakeVariantDate(-1.25)},
      {MakeVariantBstr("12:00 AM"), VT_DATE, S_OK, MakeVariantDate(0.0)},
      {MakeVariantBstr("6 PM"), VT_DATE, S_OK, MakeVariantDate(0.75)},
      {MakeVariantBstr("2024-02-30"), VT_DATE, DISP_E_TYPEMISMATCH, kNone},
      {MakeVariantBstr("2/29/2023"), VT_DATE, DISP_E_TYPEMISMATCH, kNone},
      {MakeVariantBstr("13/1/2024"), VT_DATE, DISP_E_TYPEMISMATCH, kNone},
      {MakeVariantBstr("3/5/2024 13:00 PM"), VT_DATE, DISP_E_TYPEMISMATCH, kNone},
      {MakeVariantBstr("3/5/2024 10:60"), VT_DATE, DISP_E_TYPEMISMATCH, kNone},
      {MakeVariantBstr("yesterday"), VT_DATE, DISP_E_TYPEMISMATCH, kNone},
  });
}

// The list includes both ends of the date range, a negative day with a time, a time without a
// date, and 36525.999988425923, which is 23:59:59, where careless rounding would move to the next
// day.
TEST(OleVariantChangeType, DateTextReadsBackAsTheSameDate) {
  for (double date : {45356.0, 45356.5, 0.25, -1.25, -657434.0, 2958465.0, 36525.999988425923}) {
    const VARIANT original = MakeVariantDate(date);
    VARIANT text;
    ASSERT_EQ(VariantChangeType(&text, &original, 0, VT_BSTR), S_OK);
    VARIANT back;
    // The text just produced is the source here, so the writer and the parser have to agree on the
    // format, including the forms that omit the date or the time.
    ASSERT_EQ(VariantChangeType(&back, &text, 0, VT_DATE), S_OK) << text.bstrVal;
    // Half a second expressed in days. The text carries whole seconds, so a closer match can't be
    // asked for in general.
    EXPECT_NEAR(back.date, date, 1.0 / 86400 / 2) << text.bstrVal;
  }
}

// An empty VARIANT supplies the zero of the target type, unlike empty text, which is a mismatch
// for numbers. An error code is no number: it won't convert even to VT_EMPTY, and the integer 0
// can't become an error. VT_VARIANT by itself is a bad type here, although it is accepted as the
// element type of an array.
TEST(OleVariantChangeType, EmptyIsZeroAndErrorConvertsOnlyToItself) {
  ExpectConversions({
      {VARIANT(), VT_I4, S_OK, MakeVariantI4(0)},
      {VARIANT(), VT_UI1, S_OK, MakeVariantUI1(0)},
      {VARIANT(), VT_R8, S_OK, MakeVariantR8(0.0)},
      {VARIANT(), VT_BOOL, S_OK, MakeVariantBool(false)},
      {VARIANT(), VT_BSTR, S_OK, MakeVariantBstr("")},
      {VARIANT(), VT_DATE, S_OK, MakeVariantDate(0.0)},
      {VARIANT(), VT_CY, S_OK, MakeVariantCY(CY{0})},
      {MakeVariantI4(7), VT_EMPTY, S_OK, VARIANT()},
      {MakeVariantError(E_FAIL), VT_ERROR, S_OK, MakeVariantError(E_FAIL)},
      {MakeVariantError(E_FAIL), VT_I4, DISP_E_TYPEMISMATCH, kNone},
      {MakeVariantError(E_FAIL), VT_BSTR, DISP_E_TYPEMISMATCH, kNone},
      {MakeVariantError(E_FAIL), VT_EMPTY, DISP_E_TYPEMISMATCH, kNone},
      {MakeVariantI4(0), VT_ERROR, DISP_E_TYPEMISMATCH, kNone},
      {MakeVariantI4(1), static_cast<VARTYPE>(99), DISP_E_BADVARTYPE, kNone},
      {MakeVariantI4(1), VT_VARIANT, DISP_E_BADVARTYPE, kNone},
  });
}

// The lower bound only numbers the first element for users of the array; the storage is still
// filled from index 0. An empty list gives an array with no elements, which is still an array and
// not VT_EMPTY.
VARIANT I2Array(std::vector<std::int16_t> values, LONG lowerBound) {
  VARIANT v = MakeVariantArray(VT_I2, values.size(), lowerBound);
  for (std::size_t i = 0; i < values.size(); ++i) v.parray->data[i] = MakeVariantI2(values[i]);
  return v;
}

// Length and lower bound have to survive, which the bound of 5 makes visible, since arrays with
// different bounds compare unequal. One element that doesn't fit fails the whole conversion: 300
// is too large for a UI1, and no half-converted array may reach the destination. An empty array
// has nothing to convert but still takes the new element type.
TEST(OleVariantChangeType, ArraysConvertElementByElementAndNeverToScalars) {
  VARIANT doubles = MakeVariantArray(VT_R8, 3, 5);
  doubles.parray->data[0] = MakeVariantR8(1);
  doubles.parray->data[1] = MakeVariantR8(-2);
  doubles.parray->data[2] = MakeVariantR8(300);
  // Serves as the expected result of one row and as the source of the reverse conversion in
  // another.
  VARIANT texts = MakeVariantArray(VT_BSTR, 3, 5);
  texts.parray->data[0] = MakeVariantBstr("1");
  texts.parray->data[1] = MakeVariantBstr("-2");
  texts.parray->data[2] = MakeVariantBstr("300");
  ExpectConversions({
      {I2Array({1, -2, 300}, 5), VT_ARRAY | VT_R8, S_OK, doubles},
      {I2Array({1, -2, 300}, 5), VT_ARRAY | VT_BSTR, S_OK, texts},
      {texts, VT_ARRAY | VT_I2, S_OK, I2Array({1, -2, 300}, 5)},
      {I2Array({1, -2, 300}, 5), VT_ARRAY | VT_UI1, DISP_E_OVERFLOW, kNone},
      {I2Array({1, 2}, 0), VT_I2, DISP_E_TYPEMISMATCH, kNone},
      {I2Array({1, 2}, 0), VT_BSTR, DISP_E_TYPEMISMATCH, kNone},
      {MakeVariantI2(1), VT_ARRAY | VT_I2, DISP_E_TYPEMISMATCH, kNone},
      {I2Array({}, 1), VT_ARRAY | VT_BOOL, S_OK, MakeVariantArray(VT_BOOL, 0, 1)},
  });
}

// Elements convert by their own types under the same rules as single values: the text "12" gives
// 12, true gives -1 and 2.5 rounds to the even 2.
TEST(OleVariantChangeType, ArraysOfVariantsHoldMixedElements) {
  VARIANT mixed = MakeVariantArray(VT_VARIANT, 3);
  mixed.parray->data[0] = MakeVariantBstr("12");
  mixed.parray->data[1] = MakeVariantBool(true);
  mixed.parray->data[2] = MakeVariantR8(2.5);
  VARIANT converted;
  ASSERT_EQ(VariantChangeType(&converted, &mixed, 0, VT_ARRAY | VT_I4), S_OK);
  EXPECT_EQ(VariantToDisplayText(converted), "[12, -1, 2]");
  VARIANT back;
  ASSERT_EQ(VariantChangeType(&back, &converted, 0, VT_ARRAY | VT_VARIANT), S_OK);
  // Converting to an array of variants keeps the elements as the I4 values they were.
  EXPECT_EQ(back.parray->data[1].vt, VT_I4);
}

// Source and destination are the same object here, so the result has to be complete before the old
// value is released or overwritten.
TEST(OleVariantChangeType, ConvertsInPlaceAndLeavesTheValueOnFailure) {
  VARIANT v = MakeVariantBstr(" 1,500 ");
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I2), S_OK);
  EXPECT_TRUE(VariantEqual(v, MakeVariantI2(1500)));
  // 1500 is above 127, the I1 maximum. The failed call must leave both the type and the number
  // from the conversion before it.
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I1), DISP_E_OVERFLOW);
  EXPECT_TRUE(VariantEqual(v, MakeVariantI2(1500)));

  VARIANT array = I2Array({1, 2, 3}, 0);
  ASSERT_EQ(VariantChangeType(&array, &array, 0, VT_ARRAY | VT_R4), S_OK);
  EXPECT_EQ(VariantToDisplayText(array), "[1, 2, 3]");
  EXPECT_EQ(array.vt, VT_ARRAY | VT_R4);
  // The element type is stored twice, with the VT_ARRAY flag in the VARIANT and without it in the
  // array. Both have to change, or readers of one would misread the elements.
  EXPECT_EQ(array.parray->vt, VT_R4);

  EXPECT_EQ(VariantChangeType(nullptr, &v, 0, VT_I4), E_INVALIDARG);
  EXPECT_EQ(VariantChangeType(&v, nullptr, 0, VT_I4), E_INVALIDARG);
}

}  // namespace
