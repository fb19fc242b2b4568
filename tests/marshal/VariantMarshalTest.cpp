// VARIANT <-> (qv): every VARTYPE and its arrays survive a trip through a D-Bus message, and a value
// whose D-Bus type does not match its VARTYPE is refused.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "interfaces/marshal/VariantMarshal.h"
#include "platform/ole/VariantTypes.h"
#include "tests/host/PrivateBus.h"

namespace {

using marshal::BusVariant;

// Through a real message: what a peer would receive.
BusVariant OverTheWire(const BusVariant& bus) { return sdbus::Variant(bus).get<BusVariant>(); }

// __int128 holds both the lowest VT_I8 and the highest VT_UI8, so one helper serves the signed and
// unsigned integer types without a cast that changes the value.
VARIANT Integer(VARTYPE vt, __int128 value) {
  VARIANT v;
  ole::WriteInteger(v, vt, value);
  return v;
}

// Sets only the type tag, which is enough for VT_EMPTY and VT_NULL, as these carry no value.
VARIANT Nothing(VARTYPE vt) {
  VARIANT v;
  v.vt = vt;
  return v;
}

// Moves the elements into a new array with lower bound 0. The caller must pass elements whose type
// matches the element type, except for VT_VARIANT, where each one has its own. No elements give an
// array of length zero.
VARIANT ArrayOf(VARTYPE element, std::vector<VARIANT> elements) {
  VARIANT array = MakeVariantArray(element, elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) array.parray->data[i] = std::move(elements[i]);
  return array;
}

// The signature is the D-Bus type expected of the value. It is compared both with the one looked
// up for the VARTYPE and with the one found in the message.
struct RoundTrip {
  const char* name;
  VARIANT value;
  const char* signature;
};

// Integer types appear with values at the edges of their range, where a wrong width or sign would
// change them. The callback test at the end sends the same list.
std::vector<RoundTrip> RoundTrips() {
  std::vector<RoundTrip> cases;
  auto add = [&](const char* name, VARIANT value, const char* signature) {
    cases.push_back({name, std::move(value), signature});
  };
  add("empty", Nothing(VT_EMPTY), "s");
  add("null", Nothing(VT_NULL), "s");
  // The D-Bus byte is unsigned, so VT_I1 travels as a 16-bit integer. The decoder therefore has to
  // check the range itself.
  add("i1 lowest", MakeVariantI1(-128), "n");
  add("i1 highest", MakeVariantI1(127), "n");
  add("i2", MakeVariantI2(-32768), "n");
  add("ui1", MakeVariantUI1(255), "y");
  add("ui2", MakeVariantUI2(65535), "q");
  add("i4", MakeVariantI4(std::numeric_limits<std::int32_t>::min()), "i");
  add("int", Integer(VT_INT, -7), "i");
  // The top bit of the code is set, so it is negative as the signed 32-bit value it travels as.
  add("error", MakeVariantError(MakeHResult(0xC0040007)), "i");
  add("ui4", MakeVariantUI4(0xFFFFFFFFu), "u");
  add("uint", Integer(VT_UINT, 4000000000u), "u");
  add("i8", Integer(VT_I8, std::numeric_limits<std::int64_t>::min()), "x");
  add("ui8", Integer(VT_UI8, std::numeric_limits<std::uint64_t>::max()), "t");
  // D-Bus has no single precision type, so VT_R4 is widened to a double. That is exact, even for
  // the smallest denormal in the next case, and narrowing it gives the same float back.
  add("r4", MakeVariantR4(-1.5e38f), "d");
  add("r4 smallest", MakeVariantR4(std::numeric_limits<float>::denorm_min()), "d");
  add("r8", MakeVariantR8(2.718281828459045), "d");
  add("date", MakeVariantDate(45000.75), "d");
  // A currency is an integer scaled by 10000, so this one is -12345.6789. The integer itself
  // travels, which avoids rounding.
  add("cy", MakeVariantCY(CY{-123456789}), "x");
  // The literal is split because a hex escape takes as many hex digits as follow, and the C would
  // become part of it. The two escaped bytes are the degree sign in UTF-8.
  add("bstr",
      MakeVariantBstr("Tank 1 Level \xC2\xB0"
                      "C"),
      "s");
  // Has the same signature as VT_EMPTY and VT_NULL above; only the type tag sent beside the value
  // tells them apart.
  add("bstr empty", MakeVariantBstr(""), "s");
  add("bool true", MakeVariantBool(true), "b");
  add("bool false", MakeVariantBool(false), "b");
  add("array i1", ArrayOf(VT_I1, {MakeVariantI1(-1), MakeVariantI1(100)}), "an");
  add("array i2", ArrayOf(VT_I2, {MakeVariantI2(1), MakeVariantI2(-2), MakeVariantI2(3)}), "an");
  add("array ui1", ArrayOf(VT_UI1, {MakeVariantUI1(0), MakeVariantUI1(255)}), "ay");
  add("array ui2", ArrayOf(VT_UI2, {MakeVariantUI2(7)}), "aq");
  add("array i4", ArrayOf(VT_I4, {MakeVariantI4(-5), MakeVariantI4(5)}), "ai");
  add("array int", ArrayOf(VT_INT, {Integer(VT_INT, 9)}), "ai");
  add("array error", ArrayOf(VT_ERROR, {MakeVariantError(E_FAIL)}), "ai");
  add("array ui4", ArrayOf(VT_UI4, {MakeVariantUI4(1), MakeVariantUI4(2)}), "au");
  add("array uint", ArrayOf(VT_UINT, {Integer(VT_UINT, 3)}), "au");
  add("array i8", ArrayOf(VT_I8, {Integer(VT_I8, -1)}), "ax");
  add("array ui8", ArrayOf(VT_UI8, {Integer(VT_UI8, 1)}), "at");
  add("array r4", ArrayOf(VT_R4, {MakeVariantR4(0.25f)}), "ad");
  add("array r8", ArrayOf(VT_R8, {MakeVariantR8(-0.5), MakeVariantR8(1e300)}), "ad");
  add("array date", ArrayOf(VT_DATE, {MakeVariantDate(1.5)}), "ad");
  add("array cy", ArrayOf(VT_CY, {MakeVariantCY(CY{10000})}), "ax");
  add("array bstr", ArrayOf(VT_BSTR, {MakeVariantBstr("a"), MakeVariantBstr("")}), "as");
  add("array bool", ArrayOf(VT_BOOL, {MakeVariantBool(true), MakeVariantBool(false)}), "ab");
  // With no element to look at, the element type must come from the VARTYPE and still be right in
  // the message.
  add("array empty", ArrayOf(VT_R8, {}), "ad");
  // Each element travels as its own pair of type tag and value, so mixed types and an empty one
  // can share an array.
  add("array variant",
      ArrayOf(VT_VARIANT, {MakeVariantI2(4), MakeVariantBstr("x"), Nothing(VT_EMPTY), MakeVariantBool(true)}),
      "a(qv)");
  return cases;
}

TEST(VariantMarshalTest, EveryTypeKeepsTypeAndValueOverTheWire) {
  for (const RoundTrip& trip : RoundTrips()) {
    SCOPED_TRACE(trip.name);
    EXPECT_EQ(marshal::BusSignatureOf(trip.value.vt), trip.signature);
    BusVariant bus = OverTheWire(marshal::VariantToBus(trip.value));
    EXPECT_EQ(std::get<0>(bus), trip.value.vt);
    // The signature is read from the received message, so it shows what was really sent and not
    // what the lookup promises.
    EXPECT_EQ(std::get<1>(bus).peekValueType(), trip.signature);
    VARIANT back;
    ASSERT_EQ(marshal::VariantFromBus(bus, back), S_OK);
    EXPECT_TRUE(VariantEqual(back, trip.value)) << VariantToDisplayText(back);
  }
}

// The range check that refuses 1e39 for a VT_R4 must let infinities and NaN through. NaN is not
// equal to itself under ==, so the comparison relies on VariantEqual taking two NaNs as equal.
TEST(VariantMarshalTest, NanAndInfinitiesStayFloats) {
  for (float value : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                      std::numeric_limits<float>::quiet_NaN()}) {
    VARIANT back;
    ASSERT_EQ(marshal::VariantFromBus(OverTheWire(marshal::VariantToBus(MakeVariantR4(value))), back), S_OK);
    EXPECT_EQ(back.vt, VT_R4);
    EXPECT_TRUE(VariantEqual(back, MakeVariantR4(value)));
  }
}

TEST(VariantMarshalTest, ArraysArriveWithLowerBoundZero) {
  // Two elements with lower bound 5, so their indexes are 5 and 6. A D-Bus array has no lower
  // bound, and they arrive as 0 and 1.
  VARIANT array = MakeVariantArray(VT_I4, 2, 5);
  array.parray->data[1] = MakeVariantI4(8);
  VARIANT back;
  ASSERT_EQ(marshal::VariantFromBus(marshal::VariantToBus(array), back), S_OK);
  ASSERT_EQ(back.vt, VT_ARRAY | VT_I4);
  EXPECT_EQ(back.parray->lLbound, 0);
  ASSERT_EQ(back.parray->data.size(), 2u);
  EXPECT_EQ(back.parray->data[1].lVal, 8);
}

struct Refused {
  const char* name;
  BusVariant bus;
};

// Pairs a type tag with a value without checking that they fit, which VariantToBus would not
// produce.
BusVariant Bus(VARTYPE vt, sdbus::Variant value) { return BusVariant(vt, std::move(value)); }

std::vector<Refused> RefusedShapes() {
  using V = sdbus::Variant;
  // A well-formed array value, used below as an element: an array of variants may hold scalars
  // only.
  std::vector<BusVariant> nested{marshal::VariantToBus(ArrayOf(VT_I2, {MakeVariantI2(1)}))};
  std::vector<BusVariant> badElement{Bus(VT_I2, V(std::string("x")))};
  // Most entries pair a tag with a neighbouring D-Bus type, because the decoder converts nothing,
  // not even int32 to int16. Others have the right D-Bus type but a value that does not fit: 128,
  // -129 and 300 pass as int16 but not as VT_I1, and 1e39 passes as double but not as VT_R4. The
  // last two arrays are one element over the limit.
  return {
      {"i2 as int32", Bus(VT_I2, V(std::int32_t{1}))},
      {"i1 as byte", Bus(VT_I1, V(std::uint8_t{1}))},
      {"i1 beyond its range", Bus(VT_I1, V(std::int16_t{128}))},
      {"i1 below its range", Bus(VT_I1, V(std::int16_t{-129}))},
      {"ui1 as uint16", Bus(VT_UI1, V(std::uint16_t{1}))},
      {"i4 as uint32", Bus(VT_I4, V(std::uint32_t{1}))},
      {"ui4 as int32", Bus(VT_UI4, V(std::int32_t{1}))},
      {"i8 as double", Bus(VT_I8, V(1.0))},
      {"r4 as int32", Bus(VT_R4, V(std::int32_t{1}))},
      {"r4 beyond float range", Bus(VT_R4, V(1e39))},
      {"r8 as string", Bus(VT_R8, V(std::string("1.5")))},
      {"date as uint64", Bus(VT_DATE, V(std::uint64_t{1}))},
      {"cy as double", Bus(VT_CY, V(1.0))},
      {"bstr as bool", Bus(VT_BSTR, V(true))},
      {"bool as int32", Bus(VT_BOOL, V(std::int32_t{-1}))},
      {"error as uint32", Bus(VT_ERROR, V(std::uint32_t{0}))},
      {"empty as int32", Bus(VT_EMPTY, V(std::int32_t{0}))},
      {"scalar sent for an array", Bus(VT_ARRAY | VT_I2, V(std::int16_t{1}))},
      {"array sent for a scalar", Bus(VT_I2, V(std::vector<std::int16_t>{1}))},
      {"array of the wrong element", Bus(VT_ARRAY | VT_I2, V(std::vector<std::int32_t>{1}))},
      {"array element beyond its range", Bus(VT_ARRAY | VT_I1, V(std::vector<std::int16_t>{1, 300}))},
      {"variant array as plain array", Bus(VT_ARRAY | VT_VARIANT, V(std::vector<std::int16_t>{1}))},
      {"variant array element of the wrong type", Bus(VT_ARRAY | VT_VARIANT, V(badElement))},
      {"variant array holding an array", Bus(VT_ARRAY | VT_VARIANT, V(nested))},
      {"unknown VARTYPE", Bus(99, V(std::int32_t{1}))},
      {"by-reference flag", Bus(0x4000 | VT_I4, V(std::int32_t{1}))},
      {"scalar variant", Bus(VT_VARIANT, V(std::int32_t{1}))},
      {"array of empty", Bus(VT_ARRAY | VT_EMPTY, V(std::vector<std::string>{""}))},
      {"no value at all", Bus(VT_I4, V())},
      {"array longer than any item",
       Bus(VT_ARRAY | VT_UI1, V(std::vector<std::uint8_t>(marshal::kMaxArrayElements + 1)))},
      {"variant array longer than any item",
       Bus(VT_ARRAY | VT_VARIANT,
           V(std::vector<BusVariant>(marshal::kMaxArrayElements + 1, Bus(VT_I2, V(std::int16_t{1})))))},
  };
}

TEST(VariantMarshalTest, ValueWhoseBusTypeDoesNotMatchItsTypeIsInvalidArgAndLeavesTheTarget) {
  for (const Refused& refused : RefusedShapes()) {
    SCOPED_TRACE(refused.name);
    // A variant without a value has nothing to serialise, so that case goes straight to the
    // decoder; the others are refused as they arrive from a message.
    BusVariant bus = std::get<1>(refused.bus).isEmpty() ? refused.bus : OverTheWire(refused.bus);
    // A filled target of another type, so that clearing it before the refusal would be noticed
    // too.
    VARIANT target = MakeVariantBstr("kept");
    EXPECT_EQ(marshal::VariantFromBus(bus, target), E_INVALIDARG);
    EXPECT_TRUE(VariantEqual(target, MakeVariantBstr("kept")));
  }
}

TEST(VariantMarshalTest, ArrayCallDecodesEachValueOnItsOwn) {
  // The bad value stands between two good ones, to show that decoding goes on after it.
  std::vector<BusVariant> bus{marshal::VariantToBus(MakeVariantR8(1.5)), Bus(VT_R8, sdbus::Variant(true)),
                              marshal::VariantToBus(MakeVariantBstr("ok"))};
  std::vector<VARIANT> values;
  std::vector<HRESULT> errors;
  // S_FALSE tells the caller to look at the errors, one for each value; S_OK below means that none
  // was refused.
  EXPECT_EQ(marshal::VariantsFromBus(bus, values, errors), S_FALSE);
  EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, E_INVALIDARG, S_OK}));
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].dblVal, 1.5);
  // A refused value leaves an empty VARIANT in its slot, so values and errors keep the indexes of
  // the input.
  EXPECT_EQ(values[1].vt, VT_EMPTY);
  EXPECT_EQ(values[2].bstrVal, "ok");

  // The vectors still hold the three results of the call before, and the call is made with them as
  // they are.
  EXPECT_EQ(marshal::VariantsFromBus({bus[0]}, values, errors), S_OK);
}

// A call's arrays share one budget of elements: the array that would pass it is refused, and the
// values after it still decode.
TEST(VariantMarshalTest, ArraysOfOneCallShareABudgetOfElements) {
  const BusVariant longest =
      OverTheWire(Bus(VT_ARRAY | VT_UI1, sdbus::Variant(std::vector<std::uint8_t>(marshal::kMaxArrayElements, 7))));
  // The number of longest arrays that fit into the budget. If the budget were four times the
  // longest array, four would decode and the fifth would be refused.
  const std::size_t fitting = marshal::kMaxArrayElementsPerCall / marshal::kMaxArrayElements;
  std::vector<BusVariant> bus(fitting + 1, longest);
  // A scalar after the refused array: it must still decode although the budget for arrays is used
  // up.
  bus.push_back(marshal::VariantToBus(MakeVariantI2(5)));
  std::vector<VARIANT> values;
  std::vector<HRESULT> errors;
  EXPECT_EQ(marshal::VariantsFromBus(bus, values, errors), S_FALSE);
  std::vector<HRESULT> expected(fitting, S_OK);
  expected.push_back(E_INVALIDARG);
  expected.push_back(S_OK);
  EXPECT_EQ(errors, expected);
  ASSERT_EQ(values.size(), bus.size());
  // The last array that fits arrives at full length and is not cut short. The index needs a budget
  // of at least one longest array.
  EXPECT_EQ(values[fitting - 1].parray->data.size(), marshal::kMaxArrayElements);
  EXPECT_EQ(values[fitting].vt, VT_EMPTY);
  EXPECT_EQ(values[fitting + 1].iVal, 5);
}

TEST(VariantMarshalTest, ValueWithoutABusFormTravelsAsEmpty) {
  // 99 is no known VARTYPE. VariantToBus returns just the bus value and no error, so the receiver
  // sees an empty value and the type is lost.
  VARIANT odd;
  odd.vt = 99;
  BusVariant bus = marshal::VariantToBus(odd);
  EXPECT_EQ(std::get<0>(bus), VT_EMPTY);
  EXPECT_EQ(std::get<1>(bus).peekValueType(), "s");
  EXPECT_EQ(marshal::BusSignatureOf(99), "");
}

// The values of a callback are written into its call in place; a peer reads every type as it reads
// the values of VariantsToBus, and one without a bus form as VT_EMPTY.
TEST(VariantMarshalTest, ValuesAppendedToACallArriveAsTheirBusForm) {
  CPrivateBus bus;
  std::string error;
  // A failed start ends the test here with its message, before a connection is opened.
  ASSERT_TRUE(bus.Start(error)) << error;
  // The receiver has its own connection, so the call really passes through the bus between two
  // peers.
  auto receiver = sdbus::createSessionBusConnection();
  auto object = sdbus::createObject(*receiver, "/test/values");
  std::vector<BusVariant> received;
  // The handler runs on the event loop thread of the receiver. Its parameter types give the method
  // the signature a(qv) followed by s, which the hand-built call below has to match.
  object->registerMethod("Take").onInterface("com.dalmoret.Test.Values").implementedAs(
      [&](const std::vector<BusVariant>& values, const std::string& after) {
        received = values;
        EXPECT_EQ(after, "after");  // the message goes on correctly past the array
      });
  object->finishRegistration();
  // The loop runs on a thread of its own, because the test thread blocks in callMethod until the
  // reply comes.
  receiver->enterEventLoopAsync();

  std::vector<VARIANT> values;
  for (const RoundTrip& trip : RoundTrips()) values.push_back(trip.value);
  // One value without a bus form goes last, so that the in-place writing is also checked for the
  // fallback to VT_EMPTY.
  VARIANT odd;
  odd.vt = 99;
  values.push_back(odd);
  auto sender = sdbus::createSessionBusConnection();
  auto proxy = sdbus::createProxy(*sender, receiver->getUniqueName(), "/test/values");
  // The message is filled by hand instead of through the usual typed call. The arguments must be
  // appended in the order of the signature, first the array and then the string.
  auto call = proxy->createMethodCall("com.dalmoret.Test.Values", "Take");
  marshal::AppendVariants(call, values);
  call << std::string("after");
  proxy->callMethod(call);
  // The call above returns after the handler has replied, and the loop is stopped before the test
  // reads what the handler stored.
  receiver->leaveEventLoop();

  ASSERT_EQ(received.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The expected form comes from VariantToBus, so the two ways of writing a value are held
    // against each other.
    const BusVariant expected = marshal::VariantToBus(values[i]);
    EXPECT_EQ(std::get<0>(received[i]), std::get<0>(expected)) << i;
    EXPECT_EQ(std::get<1>(received[i]).peekValueType(), std::get<1>(expected).peekValueType()) << i;
    // Both sides are decoded before they are compared. The original would not do for the last
    // value, which was sent with type 99 and comes back as VT_EMPTY.
    VARIANT back, wanted;
    ASSERT_EQ(marshal::VariantFromBus(received[i], back), S_OK) << i;
    ASSERT_EQ(marshal::VariantFromBus(expected, wanted), S_OK) << i;
    EXPECT_TRUE(VariantEqual(back, wanted)) << i << ": " << VariantToDisplayText(back);
  }
}

}  // namespace
