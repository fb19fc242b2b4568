// Asynchronous reads and writes end to end: TessalyRun with the demo plant, a client on a private
// bus that exports its own IOPCDataCallback object and receives the completions.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "interfaces/com.dalmoret.OPC.IOPCDataCallback_adaptor.h"
#include "interfaces/marshal/StructMarshal.h"
#include "interfaces/marshal/VariantMarshal.h"
#include "platform/registry/Registry.h"
#include "tests/da_bus/BusContract.h"
#include "tests/host/BusNameOwner.h"
#include "tests/host/PrivateBus.h"

namespace {

using namespace std::chrono_literals;
using Path = sdbus::ObjectPath;
using ItemDef = marshal::BusItemDef;
using ItemResult = marshal::BusItemResult;
using BusValue = sdbus::Struct<uint16_t, sdbus::Variant>;

// SetUp creates the Configuration subkey below this key and stores the path of the plant file
// there.
const std::string kServerKey = "SOFTWARE\\Dalmoret\\Tessaly35 DA and Tessaly35 AE";
constexpr const char* kContainer = "com.dalmoret.COM.IConnectionPointContainer";
constexpr const char* kPoint = "com.dalmoret.COM.IConnectionPoint";
constexpr const char* kAsyncIO = "com.dalmoret.OPC.IOPCAsyncIO2";
constexpr const char* kSinkPath = "/tessaly/test/sink";
// Handles the client picks for its group (77) and its item (11). The completions must carry these
// back, not the server's own handles.
constexpr uint32_t kClientGroup = 77;
constexpr uint32_t kClientItem = 11;

// One completion as the sink received it.
struct Completion {
  // "Read" or "Write", depending on which callback recorded the completion.
  std::string kind;
  uint32_t transactionId = 0;
  uint32_t clientGroup = 0;
  HRESULT masterError = S_OK;
  std::vector<uint32_t> items;
  // Stays empty for a write, whose callback brings no values.
  std::vector<VARIANT> values;
  std::vector<int32_t> errors;
};

// Receives the server's calls at kSinkPath on the client's own connection. The fixture starts no
// event loop thread, so completions arrive while WaitFor serves the connection, and the vector
// needs no lock.
class CompletionSink : public sdbus::AdaptorInterfaces<com::dalmoret::OPC::IOPCDataCallback_adaptor> {
 public:
  CompletionSink(sdbus::IConnection& connection, std::string path)
      : AdaptorInterfaces(connection, std::move(path)) {
    // Registered here and not in a base class, because the overrides below must exist before a
    // call can reach them.
    registerAdaptor();
  }
  // Unregistering first keeps a late call from reaching a half-destroyed object.
  ~CompletionSink() { unregisterAdaptor(); }
  std::vector<Completion> completions;

 private:
  int32_t OnDataChange(const uint32_t&, const uint32_t&, const int32_t&, const int32_t&,
                       const std::vector<uint32_t>&, const std::vector<BusValue>&,
                       const std::vector<uint16_t>&, const std::vector<uint64_t>&,
                       const std::vector<int32_t>&) override {
    // Data changes are acknowledged but not recorded, so they can't be mistaken for the completion
    // of a read or write.
    return S_OK;
  }
  int32_t OnReadComplete(const uint32_t& transactionId, const uint32_t& clientGroup, const int32_t&,
                         const int32_t& masterError, const std::vector<uint32_t>& clientItems,
                         const std::vector<BusValue>& values, const std::vector<uint16_t>&,
                         const std::vector<uint64_t>&, const std::vector<int32_t>& errors) override {
    // The initializers follow the field order of Completion; the empty braces hold the place of
    // values, which the loop fills.
    Completion completion{"Read", transactionId, clientGroup, masterError, clientItems, {}, errors};
    for (const BusValue& value : values) {
      VARIANT decoded;
      // A value that fails to decode fails the test but is still appended, so values keeps the
      // same indexes as items.
      EXPECT_EQ(marshal::VariantFromBus(value, decoded), S_OK);
      completion.values.push_back(decoded);
    }
    completions.push_back(std::move(completion));
    return S_OK;
  }
  int32_t OnWriteComplete(const uint32_t& transactionId, const uint32_t& clientGroup,
                          const int32_t& masterError, const std::vector<uint32_t>& clientItems,
                          const std::vector<int32_t>& errors) override {
    // The empty braces for values are needed to let errors land in its own field.
    completions.push_back({"Write", transactionId, clientGroup, masterError, clientItems, {}, errors});
    return S_OK;
  }
  int32_t OnCancelComplete(const uint32_t&, const uint32_t&) override { return S_OK; }
};

class DaAsyncProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(bus_.Start(error)) << error;
    connection_ = sdbus::createSessionBusConnection();
    sink_ = std::make_unique<CompletionSink>(*connection_, kSinkPath);
    ASSERT_EQ(RunProgram({TessalyRunPath(), "/RegServer"}), 0);
    CRegKey configuration;
    // The plant file has to be configured before the test makes its first call to the server.
    ASSERT_EQ(configuration.Create(HKEY_LOCAL_MACHINE, kServerKey + "\\Configuration"), ERROR_SUCCESS);
    ASSERT_EQ(RegSetString(configuration.Get(), "FileName",
                           std::string(TESSALY_SOURCE_DIR) + "/examples/plant.txt"),
              ERROR_SUCCESS);
  }

  // The sink unregisters itself through the connection, so it has to go while the connection still
  // lives. After a failed SetUp the pointer may be null, and reset() then does nothing.
  void TearDown() override { sink_.reset(); }

  // Serves the client's connection until the completion of transactionId arrives (generous limit).
  std::optional<Completion> WaitFor(uint32_t transactionId) {
    // Stays empty if the time limit passes, so callers check the result before they use it.
    std::optional<Completion> found;
    ServeUntil(
        *connection_,
        [&] {
          // Searches the whole list each time, which also finds a completion that arrived earlier.
          // The first match wins, so a test must give each transaction its own ID.
          for (const Completion& completion : sink_->completions) {
            if (completion.transactionId == transactionId) {
              // A copy, so the result stays valid when later completions make the vector grow.
              found = completion;
              return true;
            }
          }
          return false;
        },
        60s);
    return found;
  }

  // Declared first and so destroyed last, after the connection that uses it.
  CPrivateBus bus_;
  // Made once the private bus runs; the sink goes before its connection.
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<CompletionSink> sink_;
};

TEST_F(DaAsyncProcessTest, AWriteAndAReadCompleteAtTheClientsSinkWithTheirTransactionIds) {
  auto [hr, server] = Call<int32_t, Path>(
      *connection_, "/com/dalmoret/Tessaly35/class/" + FormatGuidCompact(CLSID_Tessaly30DA), kClassFactory,
      "CreateInstance", std::string("IOPCServer"));
  ASSERT_EQ(hr, S_OK);
  // The bus name has an owner to ask for only once CreateInstance has been answered.
  bus_.Track(BusNameOwnerPid(*connection_, kTessalyBusName));
  // The group is added inactive, with empty vectors for the optional time bias and deadband.
  auto [addHr, serverGroup, revised, group] = Call<int32_t, uint32_t, uint32_t, Path>(
      *connection_, server, kServer, "AddGroup", std::string("Async"), false, 1000u, kClientGroup,
      std::vector<int32_t>{}, std::vector<double>{}, 0u, std::string("IOPCItemMgt"));
  ASSERT_EQ(addHr, S_OK);
  std::vector<ItemDef> items = {
      ItemDef("", "Line1.TankFarm.TankCount", true, kClientItem, std::vector<uint8_t>{}, VT_I4, 0)};
  auto [itemsHr, results, itemErrors] = Call<int32_t, std::vector<ItemResult>, std::vector<int32_t>>(
      *connection_, group, kItemMgt, "AddItems", items);
  ASSERT_EQ(itemsHr, S_OK);
  const uint32_t handle = std::get<0>(results.at(0));

  // No sink advised yet: nothing can complete.
  auto [unadvisedHr, noCancel, noErrors] = Call<int32_t, uint32_t, std::vector<int32_t>>(
      *connection_, group, kAsyncIO, "Read", std::vector<uint32_t>{handle}, 1u);
  EXPECT_EQ(unadvisedHr, CONNECT_E_NOCONNECTION);

  auto [findHr, point] = Call<int32_t, Path>(*connection_, group, kContainer, "FindConnectionPoint",
                                             std::string("IOPCDataCallback"));
  ASSERT_EQ(findHr, S_OK);
  // From here on the group knows where to send completions; the same Read that was refused above
  // now has a sink.
  auto [adviseHr, cookie] = Call<int32_t, uint32_t>(*connection_, point, kPoint, "Advise", Path(kSinkPath));
  ASSERT_EQ(adviseHr, S_OK);

  // A value of the wrong D-Bus type is refused alone; the other item is written.
  std::vector<BusValue> values = {BusValue(uint16_t(VT_I4), sdbus::Variant(int32_t(9))),
                                  BusValue(uint16_t(VT_I4), sdbus::Variant(std::string("nine")))};
  // The same handle is passed twice, once per value. One success and one refusal give S_FALSE, and
  // the error array keeps the order of the request: S_OK for 9, E_INVALIDARG for "nine".
  auto [writeHr, writeCancel, writeErrors] = Call<int32_t, uint32_t, std::vector<int32_t>>(
      *connection_, group, kAsyncIO, "Write", std::vector<uint32_t>{handle, handle}, values, 21u);
  EXPECT_EQ(writeHr, S_FALSE);
  EXPECT_NE(writeCancel, 0u);
  EXPECT_EQ(writeErrors, (std::vector<int32_t>{S_OK, E_INVALIDARG}));
  std::optional<Completion> written = WaitFor(21);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->kind, "Write");
  EXPECT_EQ(written->clientGroup, kClientGroup);
  // Two items were requested but one is reported: the refused one got its error from the call
  // itself and doesn't appear in the completion.
  EXPECT_EQ(written->items, (std::vector<uint32_t>{kClientItem}));
  EXPECT_EQ(written->errors, (std::vector<int32_t>{S_OK}));

  // Sent after the completion of write 21 has arrived, so the value to expect is the 9 just
  // written.
  auto [readHr, readCancel, readErrors] = Call<int32_t, uint32_t, std::vector<int32_t>>(
      *connection_, group, kAsyncIO, "Read", std::vector<uint32_t>{handle}, 22u);
  EXPECT_EQ(readHr, S_OK);
  std::optional<Completion> read = WaitFor(22);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kind, "Read");
  EXPECT_EQ(read->items, (std::vector<uint32_t>{kClientItem}));
  // Fatal on a wrong size, because the next lines index the first value.
  ASSERT_EQ(read->values.size(), 1u);
  EXPECT_EQ(read->values[0].vt, VT_I4);
  EXPECT_EQ(read->values[0].lVal, 9);

  // Cancelling is not supported, and the call says so even for an ID that Read handed out.
  // Transaction 22 has already completed by now.
  auto [cancelHr] = Call<int32_t>(*connection_, group, kAsyncIO, "Cancel2", readCancel);
  EXPECT_EQ(cancelHr, E_NOTIMPL);
}

}  // namespace
