// The client's IOPCDataCallback object on the generated adaptor: data changes are decoded and
// queued; read, write and cancel completions are acknowledged and dropped (this client sends none).
#include "tools/tessaly-client/lib/CDataCallbackSink.h"

#include "interfaces/com.dalmoret.OPC.IOPCDataCallback_adaptor.h"
#include "interfaces/marshal/VariantMarshal.h"

// Receives the server's calls while the connection is being served. The enclosing sink reads
// changes directly, which is why that member is public.
class CDataCallbackSink::CAdaptor
    : public sdbus::AdaptorInterfaces<com::dalmoret::OPC::IOPCDataCallback_adaptor> {
 public:
  CAdaptor(sdbus::IConnection& connection, std::string path)
      : AdaptorInterfaces(connection, std::move(path)) {
    // Registered in the most derived constructor, because incoming calls are dispatched to the
    // virtual methods below. The destructor unregisters before changes is destroyed, so no call
    // can reach a dead queue.
    registerAdaptor();
  }
  ~CAdaptor() { unregisterAdaptor(); }

  std::vector<DataChange> changes;

 private:
  int32_t OnDataChange(const uint32_t&, const uint32_t& clientGroup, const int32_t& masterQuality,
                       const int32_t& masterError, const std::vector<uint32_t>& clientItems,
                       const std::vector<marshal::BusVariant>& values, const std::vector<uint16_t>& qualities,
                       const std::vector<uint64_t>& times, const std::vector<int32_t>& errors) override {
    const std::size_t count = clientItems.size();
    // The loop below reads five parallel arrays with one index, so their lengths must agree. Three
    // client items with two values are refused as a whole and nothing is queued.
    if (values.size() != count || qualities.size() != count || times.size() != count ||
        errors.size() != count) {
      return E_INVALIDARG;
    }
    DataChange change{clientGroup, masterQuality, masterError, {}};
    change.items.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      ItemChange& item = change.items[i];
      item.clientItem = clientItems[i];
      item.quality = qualities[i];
      item.time = times[i];
      item.error = errors[i];
      // A value that does not decode is that item's failure; the others still count.
      if (HRESULT decoded = marshal::VariantFromBus(values[i], item.value);
          FAILED(decoded) && SUCCEEDED(item.error)) {
        // Reached only when the server reported success for the item; an error code it sent is
        // kept rather than replaced by the decoding error.
        item.error = decoded;
        item.quality = OPC_QUALITY_BAD;
      }
    }
    // Queued once complete, so TakeChanges sees whole notifications in the order they arrived.
    changes.push_back(std::move(change));
    return S_OK;
  }
  int32_t OnReadComplete(const uint32_t&, const uint32_t&, const int32_t&, const int32_t&,
                         const std::vector<uint32_t>&, const std::vector<marshal::BusVariant>&,
                         const std::vector<uint16_t>&, const std::vector<uint64_t>&,
                         const std::vector<int32_t>&) override {
    return S_OK;
  }
  int32_t OnWriteComplete(const uint32_t&, const uint32_t&, const int32_t&, const std::vector<uint32_t>&,
                          const std::vector<int32_t>&) override {
    return S_OK;
  }
  int32_t OnCancelComplete(const uint32_t&, const uint32_t&) override { return S_OK; }
};

// The adaptor is given path_, since the parameter has already been moved from. This relies on
// path_ being declared before adaptor_ in the class.
CDataCallbackSink::CDataCallbackSink(sdbus::IConnection& connection, std::string path)
    : path_(std::move(path)), adaptor_(std::make_unique<CAdaptor>(connection, path_)) {}

// Defined here because destroying the unique_ptr needs the complete CAdaptor, which the header
// only declares.
CDataCallbackSink::~CDataCallbackSink() = default;

// Leaves an empty queue behind, so a second call with no traffic in between returns nothing.
std::vector<DataChange> CDataCallbackSink::TakeChanges() { return std::exchange(adaptor_->changes, {}); }
