// VARIANT ownership (copy, move, clear), equality, type names and display text.
#include <gtest/gtest.h>

#include <cmath>

#include "AllocationCounter.h"
#include "platform/ole/Variant.h"

namespace {

// Checks who owns the string or array inside a VARIANT as it is copied, moved, assigned from its
// own contents and cleared, and that copying plain values stays off the heap. StringArray builds
// the nested values for this, since an array of strings has two levels that a shallow copy could
// share. VariantEqual and VariantToDisplayText serve as tools in the ownership tests and are
// tested themselves further down, so a fault in either can show up in both places.
VARIANT StringArray(std::initializer_list<const char*> texts, LONG lowerBound = 0) {
  VARIANT v = MakeVariantArray(VT_BSTR, texts.size(), lowerBound);
  std::size_t i = 0;
  for (const char* text : texts) v.parray->data[i++] = MakeVariantBstr(text);
  return v;
}

TEST(OleVariant, CopiesOwnTheirStringsAndArrays) {
  VARIANT original = StringArray({"alpha", "beta"}, 3);
  VARIANT copy;
  ASSERT_EQ(VariantCopy(&copy, &original), S_OK);
  // Changes an element and then the array's own bound, so that sharing at either level would show
  // in the original.
  copy.parray->data[0].bstrVal = "changed";
  copy.parray->lLbound = 0;
  EXPECT_EQ(original.parray->data[0].bstrVal, "alpha");
  EXPECT_EQ(original.parray->lLbound, 3);

  // Copying a scalar over an array drops the array; copying over a string drops the string.
  VARIANT target = StringArray({"x"});
  ASSERT_EQ(VariantCopy(&target, &original), S_OK);
  EXPECT_TRUE(VariantEqual(target, original));
  VARIANT five = MakeVariantI4(5);
  ASSERT_EQ(VariantCopy(&target, &five), S_OK);
  EXPECT_EQ(target.vt, VT_I4);
  // The type alone would not reveal a leftover. The array pointer and the string are separate
  // members, so both are checked after the switch to a number.
  EXPECT_EQ(target.parray, nullptr);
  EXPECT_TRUE(target.bstrVal.empty());

  // Copying onto itself must keep the value; releasing the destination first would destroy the
  // source.
  ASSERT_EQ(VariantCopy(&original, &original), S_OK);
  EXPECT_EQ(VariantToDisplayText(original), "[alpha, beta]");
}

// A source that kept its old type while its array was gone would mislead code that trusts the
// type, so the type has to become VT_EMPTY as well.
TEST(OleVariant, MovingLeavesTheSourceEmpty) {
  VARIANT source = StringArray({"a"});
  VARIANT moved(std::move(source));
  EXPECT_EQ(source.vt, VT_EMPTY);
  EXPECT_EQ(source.parray, nullptr);
  EXPECT_EQ(VariantToDisplayText(moved), "[a]");

  VARIANT text = MakeVariantBstr("kept");
  VARIANT target = MakeVariantR8(1);
  target = std::move(text);
  EXPECT_EQ(text.vt, VT_EMPTY);
  EXPECT_TRUE(text.bstrVal.empty());
  EXPECT_TRUE(VariantEqual(target, MakeVariantBstr("kept")));
}

TEST(OleVariant, TakesAValueFromInsideItsOwnArray) {
  // The element lives in the array that the assignment replaces.
  VARIANT nested = MakeVariantArray(VT_VARIANT, 2);
  nested.parray->data[1] = MakeVariantBstr("inner");
  // The right-hand side is owned by the left: freeing the old array before taking the element
  // would read destroyed memory.
  nested = nested.parray->data[1];
  EXPECT_TRUE(VariantEqual(nested, MakeVariantBstr("inner")));

  VARIANT moved = MakeVariantArray(VT_VARIANT, 2);
  moved.parray->data[0] = StringArray({"deep"});
  // The same hazard for a move, one level deeper: the inner array has to be taken out before the
  // outer one is freed.
  moved = std::move(moved.parray->data[0]);
  EXPECT_EQ(VariantToDisplayText(moved), "[deep]");
}

TEST(OleVariant, ClearFreesAndRefusesUnknownTypes) {
  VARIANT v = StringArray({"a", "b"});
  ASSERT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(v.parray, nullptr);

  // The unknown type is set by hand. VariantCopy has to check the source type before it touches
  // the destination, which is why the I2 value survives below.
  VARIANT bad;
  bad.vt = 99;
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
  VARIANT dest = MakeVariantI2(3);
  EXPECT_EQ(VariantCopy(&dest, &bad), DISP_E_BADVARTYPE);
  EXPECT_TRUE(VariantEqual(dest, MakeVariantI2(3)));
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

// Takes the heap count before and after copy construction, assignment and VariantCopy of values
// without a string or array.
TEST(OleVariant, ScalarCopiesDoNotAllocate) {
  const VARIANT values[] = {MakeVariantI4(-7),
                            MakeVariantR8(2.5),
                            MakeVariantCY(CY{12345}),
                            MakeVariantBool(true),
                            MakeVariantDate(45356.5),
                            MakeVariantError(E_FAIL),
                            VARIANT()};
  VARIANT target = MakeVariantBstr("a string long enough to live on the heap, not in the small buffer");
  target = values[0];  // the string's buffer is kept for later use; this may free but not allocate
  // Read only after the values and the long string exist, because building those may allocate. The
  // counter covers the whole program, so the checks inside the loop must not allocate either when
  // they pass.
  long before = HeapAllocationCount();
  for (const VARIANT& v : values) {
    VARIANT copy(v);
    target = copy;
    ASSERT_EQ(VariantCopy(&copy, &v), S_OK);
    EXPECT_TRUE(VariantEqual(copy, v));
  }
  EXPECT_EQ(HeapAllocationCount(), before);

  // The counter does see allocations: a long string must be copied onto the heap.
  const VARIANT longText = MakeVariantBstr(std::string(100, 'x'));
  before = HeapAllocationCount();
  VARIANT copy(longText);
  // Proves that the counter works; one that never moved would let the comparison above pass
  // without showing anything.
  EXPECT_GT(HeapAllocationCount(), before);
}

// New elements already carry the element type and its zero, so they can be read before they are
// filled.
TEST(OleVariant, MakesZeroFilledArrays) {
  VARIANT strings = MakeVariantArray(VT_BSTR, 2, -1);
  ASSERT_EQ(strings.vt, VT_ARRAY | VT_BSTR);
  EXPECT_EQ(strings.parray->vt, VT_BSTR);
  EXPECT_EQ(strings.parray->lLbound, -1);
  EXPECT_TRUE(VariantEqual(strings.parray->data[1], MakeVariantBstr("")));
  VARIANT reals = MakeVariantArray(VT_R8, 1);
  EXPECT_TRUE(VariantEqual(reals.parray->data[0], MakeVariantR8(0.0)));
  // Element types that can't be used give an empty VARIANT instead of an error code, so callers
  // have to look at vt before using the array. The element type is passed without the VT_ARRAY
  // flag; with it, the request is refused.
  for (VARTYPE bad : std::initializer_list<VARTYPE>{VT_EMPTY, VT_NULL, VT_ARRAY | VT_I2, 99})
    EXPECT_EQ(MakeVariantArray(bad, 2).vt, VT_EMPTY) << VarTypeName(bad);
}

// Nothing is converted for the comparison, so 1 as I2 and 1 as I4 differ. NaN equals NaN here,
// unlike with ==. Arrays must also agree in element type, length and lower bound.
TEST(OleVariant, EqualityNeedsTheSameTypeAndValue) {
  struct Case {
    VARIANT a, b;
    bool equal;
  };
  const Case cases[] = {
      {MakeVariantI2(1), MakeVariantI2(1), true},
      {MakeVariantI2(1), MakeVariantI4(1), false},
      {MakeVariantI4(1), MakeVariantI4(2), false},
      {MakeVariantR8(0.0), MakeVariantR8(-0.0), true},
      {MakeVariantR8(std::nan("")), MakeVariantR8(std::nan("")), true},
      {MakeVariantR8(1.0), MakeVariantDate(1.0), false},
      {MakeVariantBstr("a"), MakeVariantBstr("A"), false},
      {MakeVariantBool(true), MakeVariantBool(true), true},
      {MakeVariantError(E_FAIL), MakeVariantError(E_ABORT), false},
      {VARIANT(), VARIANT(), true},
      {StringArray({"a", "b"}), StringArray({"a", "b"}), true},
      {StringArray({"a", "b"}), StringArray({"a", "c"}), false},
      {StringArray({"a", "b"}), StringArray({"a"}), false},
      {StringArray({"a"}, 0), StringArray({"a"}, 1), false},
      {MakeVariantArray(VT_I2, 1), MakeVariantArray(VT_UI2, 1), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VariantEqual(c.a, c.b), c.equal)
        << VariantToDisplayText(c.a) << " vs " << VariantToDisplayText(c.b);
    // Checked in both orders, so that a comparison looping over only the first array's length
    // would be caught when the second is longer.
    EXPECT_EQ(VariantEqual(c.b, c.a), c.equal);
  }
}

// A type without a known name is printed whole as four hex digits: 99 is 0x63 and gives "0x0063".
// The same goes for 0x4003, where naming only the low part would hide the extra bit.
TEST(OleVariant, NamesTypes) {
  EXPECT_EQ(VarTypeName(VT_I2), "VT_I2");
  EXPECT_EQ(VarTypeName(VT_BSTR), "VT_BSTR");
  EXPECT_EQ(VarTypeName(VT_EMPTY), "VT_EMPTY");
  EXPECT_EQ(VarTypeName(VT_ARRAY | VT_UI2), "VT_ARRAY|VT_UI2");
  EXPECT_EQ(VarTypeName(VT_ARRAY | VT_VARIANT), "VT_ARRAY|VT_VARIANT");
  EXPECT_EQ(VarTypeName(99), "0x0063");
  EXPECT_EQ(VarTypeName(0x4003), "0x4003");
}

// Display text is not the text of a conversion to VT_BSTR: booleans are words, dates are in ISO
// order, and 1/3 shows 16 digits instead of 15. Milliseconds appear only when there are some:
// 0.25/86400 of a day is a quarter second and gives ".250".
TEST(OleVariant, DisplaysValuesForPeople) {
  VARIANT numbers = MakeVariantArray(VT_R4, 3);
  numbers.parray->data[0] = MakeVariantR4(0.1f);
  numbers.parray->data[1] = MakeVariantR4(-2.0f);
  numbers.parray->data[2] = MakeVariantR4(1e10f);
  struct Case {
    VARIANT value;
    const char* text;
  };
  const Case cases[] = {
      {VARIANT(), ""},
      {MakeVariantI1(-128), "-128"},
      {MakeVariantUI4(4294967295u), "4294967295"},
      {MakeVariantR8(0.1), "0.1"},
      {MakeVariantR8(1.0 / 3.0), "0.3333333333333333"},
      {MakeVariantR8(1e40), "1e+40"},
      {MakeVariantR4(0.1f), "0.1"},
      {MakeVariantBool(true), "true"},
      {MakeVariantBool(false), "false"},
      {MakeVariantBstr("as it is, \"quoted\""), "as it is, \"quoted\""},
      {MakeVariantCY(CY{-125000}), "-12.5"},
      {MakeVariantDate(45356.5), "2024-03-05T12:00:00"},
      {MakeVariantDate(-1.25), "1899-12-29T06:00:00"},
      {MakeVariantDate(0.25 + 0.25 / 86400), "1899-12-30T06:00:00.250"},
      {MakeVariantError(DISP_E_OVERFLOW), "0x8002000A"},
      {numbers, "[0.1, -2, 1e+10]"},
      {StringArray({"a", "b c"}), "[a, b c]"},
      {MakeVariantArray(VT_I4, 0), "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(VariantToDisplayText(c.value), c.text) << VarTypeName(c.value.vt);
}

}  // namespace
