// The DA calls of the client on generated proxies, translated with the shared marshalling library.
#include "tools/tessaly-client/lib/CDaServer.h"

#include <fnmatch.h>

#include "interfaces/com.dalmoret.COM.IConnectionPointContainer_proxy.h"
#include "interfaces/com.dalmoret.COM.IConnectionPoint_proxy.h"
#include "interfaces/com.dalmoret.OPC.IEnumString_proxy.h"
#include "interfaces/com.dalmoret.OPC.IOPCBrowseServerAddressSpace_proxy.h"
#include "interfaces/com.dalmoret.OPC.IOPCItemMgt_proxy.h"
#include "interfaces/com.dalmoret.OPC.IOPCServer_proxy.h"
#include "interfaces/com.dalmoret.OPC.IOPCSyncIO_proxy.h"
#include "interfaces/marshal/StructMarshal.h"
#include "interfaces/marshal/VariantMarshal.h"

using namespace com::dalmoret::OPC;

namespace {

// Strings asked of an enumerator per call.
constexpr uint32_t kEnumStep = 256;

// The server's own name matching accepts every name, so the client applies the pattern itself
// (shell wildcards; the "$$ALARM:" prefix of alarm browsing is the server's and not part of it).
bool NameMatches(const std::string& filter, const std::string& name) {
  // The prefix is 8 characters long and is tested at the start of the filter alone, so
  // "$$ALARM:Tank*" is matched as "Tank*" while a "$$ALARM:" further along stays part of the
  // pattern.
  std::string pattern = filter.rfind("$$ALARM:", 0) == 0 ? filter.substr(8) : filter;
  // The empty pattern has to be handled first, because fnmatch would match it against nothing but
  // an empty name. A bare "$$ALARM:" ends up here too and accepts every name.
  return pattern.empty() || ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

}  // namespace

// The ProgID lookup needs the registry but no bus. If it fails, server_ is left as it was; once
// CreateInstance is reached, the object held before is released even if the creation then fails.
HRESULT CDaServer::Create() {
  CLSID clsid{};
  if (HRESULT hr = CTessalyClient::ClsidFromProgId(kProgId, clsid); FAILED(hr)) return hr;
  return client_.CreateInstance(clsid, "IOPCServer", server_);
}

HRESULT CDaServer::GetStatus(OPCSERVERSTATUS& status) {
  return server_.Invoke<IOPCServer_proxy>([&](auto& proxy) {
    auto [hr, bus] = proxy.GetStatus();
    // On a failure code the caller's status keeps its previous contents.
    if (SUCCEEDED(hr)) status = marshal::ServerStatusFromBus(bus);
    return hr;
  });
}

HRESULT CDaServer::GetErrorString(HRESULT error, std::string& text) {
  return server_.Invoke<IOPCServer_proxy>([&](auto& proxy) {
    auto [hr, message] = proxy.GetErrorString(error, 0);
    text = message;
    return hr;
  });
}

HRESULT CDaServer::ChangeBrowsePosition(OPCBROWSEDIRECTION direction, const std::string& name) {
  return server_.Invoke<IOPCBrowseServerAddressSpace_proxy>(
      [&](auto& proxy) { return proxy.ChangeBrowsePosition(static_cast<uint32_t>(direction), name); });
}

// Works in two stages: the server hands out the path of an enumerator, which is then drained in
// batches of kEnumStep. If a later batch fails, names still holds what the earlier ones delivered.
HRESULT CDaServer::BrowseOPCItemIDs(OPCBROWSETYPE type, const std::string& filter,
                                    std::vector<std::string>& names) {
  names.clear();
  sdbus::ObjectPath path;
  HRESULT hr = server_.Invoke<IOPCBrowseServerAddressSpace_proxy>([&](auto& proxy) {
    auto [result, enumerator] =
        proxy.BrowseOPCItemIDs(static_cast<uint32_t>(type), filter, uint16_t{VT_EMPTY}, 0u);
    path = enumerator;
    return result;
  });
  if (FAILED(hr)) return hr;
  // The local object owns the enumerator's one reference, so the early return inside the loop
  // releases it as well.
  CRemoteObject enumerator = client_.HandedOut(server_, path);
  // A successful browse that gives no usable path skips the loop and leaves names empty.
  bool more = enumerator.IsValid();
  while (more) {
    HRESULT next = enumerator.Invoke<IEnumString_proxy>([&](auto& proxy) {
      auto [result, strings] = proxy.Next(kEnumStep);
      for (auto& name : strings) {
        // Branches bypass the filter because a matching leaf may lie below a branch whose own name
        // does not match.
        if (type == OPC_BRANCH || NameMatches(filter, name)) names.push_back(std::move(name));
      }
      // By the enumerator convention S_OK means a full batch and S_FALSE a short one: 600 names
      // arrive as 256, 256 and 88, and the third reply ends the loop. The test for an empty batch
      // stops a server that keeps answering S_OK with nothing.
      more = result == S_OK && !strings.empty();
      return result;
    });
    if (FAILED(next)) return next;
  }
  // Returns the browse call's own code, so a success other than S_OK still reaches the caller.
  return hr;
}

HRESULT CDaServer::GetItemID(const std::string& itemDataId, std::string& itemId) {
  return server_.Invoke<IOPCBrowseServerAddressSpace_proxy>([&](auto& proxy) {
    auto [hr, id] = proxy.GetItemID(itemDataId);
    itemId = id;
    return hr;
  });
}

HRESULT CDaServer::Walk(const std::string& filter, std::vector<BrowsedNode>& nodes) {
  nodes.clear();
  return WalkBranch(0, filter, nodes);
}

// Recursion follows the browse position, which is state of the server object and not an argument.
// Nothing else may move the position on server_ while a walk runs.
HRESULT CDaServer::WalkBranch(int depth, const std::string& filter, std::vector<BrowsedNode>& nodes) {
  std::vector<std::string> branches, leaves;
  // The branch names are fully collected before the position changes, so no enumerator is open
  // during the descent.
  if (HRESULT hr = BrowseOPCItemIDs(OPC_BRANCH, "", branches); FAILED(hr)) return hr;
  for (const std::string& branch : branches) {
    // An index is kept, not a reference, since the recursion appends to nodes and may reallocate
    // it.
    const std::size_t at = nodes.size();
    nodes.push_back(BrowsedNode{depth, true, branch, ""});
    if (HRESULT hr = ChangeBrowsePosition(OPC_BROWSE_DOWN, branch); FAILED(hr)) return hr;
    HRESULT walked = WalkBranch(depth + 1, filter, nodes);
    // The way back up is tried before the subtree's result is looked at, so a failure below does
    // not by itself leave the position one level too deep. If both fail, the subtree's error is
    // the one returned.
    HRESULT up = ChangeBrowsePosition(OPC_BROWSE_UP, "");
    if (FAILED(walked)) return walked;
    if (FAILED(up)) return up;
    // With at = 3 the branch is node 3, and a size of 4 means nothing was kept below it. Inner
    // branches are pruned first, so a chain of branches without a match disappears from the bottom
    // up. Without a filter, empty branches stay.
    if (!filter.empty() && nodes.size() == at + 1) nodes.pop_back();
  }
  if (HRESULT hr = BrowseOPCItemIDs(OPC_LEAF, filter, leaves); FAILED(hr)) return hr;
  for (const std::string& leaf : leaves) {
    BrowsedNode node{depth, false, leaf, ""};
    // The name is resolved against the current browse position, so this must happen while the walk
    // still stands in the leaf's branch.
    if (HRESULT hr = GetItemID(leaf, node.itemId); FAILED(hr)) return hr;
    nodes.push_back(std::move(node));
  }
  return S_OK;
}

HRESULT CDaServer::AddGroup(const std::string& name, bool active, DWORD requestedRate, CRemoteObject& group,
                            OPCHANDLE& serverGroup, DWORD& revisedRate, OPCHANDLE clientGroup) {
  sdbus::ObjectPath path;
  HRESULT hr = server_.Invoke<IOPCServer_proxy>([&](auto& proxy) {
    auto [result, handle, revised, object] =
        proxy.AddGroup(name, active, requestedRate, clientGroup, std::vector<int32_t>{},
                       std::vector<double>{}, 0u, std::string("IOPCItemMgt"));
    serverGroup = handle;
    revisedRate = revised;
    path = object;
    return result;
  });
  // Runs on failure too: whatever group held before is released, and without a usable path it ends
  // up invalid. On success it owns the one reference that came with the new group.
  group = client_.HandedOut(server_, path);
  return hr;
}

// Works by server handle and leaves the caller's CRemoteObject for the group, with its reference,
// untouched.
HRESULT CDaServer::RemoveGroup(OPCHANDLE serverGroup) {
  return server_.Invoke<IOPCServer_proxy>([&](auto& proxy) { return proxy.RemoveGroup(serverGroup, false); });
}

HRESULT CDaServer::AddItems(CRemoteObject& group, const std::vector<OPCITEMDEF>& items,
                            std::vector<OPCITEMRESULT>& results, std::vector<HRESULT>& errors) {
  return group.Invoke<IOPCItemMgt_proxy>([&](auto& proxy) {
    auto [hr, busResults, busErrors] =
        proxy.AddItems(marshal::ConvertAll<marshal::BusItemDef>(items, marshal::ItemDefToBus));
    results = marshal::ConvertAll<OPCITEMRESULT>(busResults, marshal::ItemResultFromBus);
    // Results and errors are parallel to items. The overall code can be a success while single
    // items failed, so callers have to look at errors as well.
    errors = busErrors;
    return hr;
  });
}

HRESULT CDaServer::Read(CRemoteObject& group, OPCDATASOURCE source,
                        const std::vector<OPCHANDLE>& serverHandles, std::vector<OPCITEMSTATE>& states,
                        std::vector<HRESULT>& errors) {
  return group.Invoke<IOPCSyncIO_proxy>([&](auto& proxy) {
    auto [hr, busStates, busErrors] = proxy.Read(static_cast<uint32_t>(source), serverHandles);
    errors = busErrors;
    // Sized by the reply, not by serverHandles, and filled with defaults so that an item that
    // fails to decode still has an entry.
    states.assign(busStates.size(), OPCITEMSTATE{});
    for (std::size_t i = 0; i < busStates.size(); ++i) {
      HRESULT decoded = marshal::ItemStateFromBus(busStates[i], states[i]);
      // The two arrays arrive separately and may differ in length, hence the bounds check. If item
      // 2 of 5 does not decode, errors[2] is replaced and the other four keep their codes.
      if (FAILED(decoded) && i < errors.size()) errors[i] = decoded;
    }
    return hr;
  });
}

HRESULT CDaServer::Write(CRemoteObject& group, const std::vector<OPCHANDLE>& serverHandles,
                         const std::vector<VARIANT>& values, std::vector<HRESULT>& errors) {
  return group.Invoke<IOPCSyncIO_proxy>([&](auto& proxy) {
    auto [hr, busErrors] = proxy.Write(serverHandles, marshal::VariantsToBus(values));
    errors = busErrors;
    return hr;
  });
}

HRESULT CDaServer::Advise(CRemoteObject& group, const std::string& sinkPath, CRemoteObject& point,
                          DWORD& cookie) {
  // Cleared first so that a failure to find the connection point does not leave an old cookie
  // behind.
  cookie = 0;
  sdbus::ObjectPath pointPath;
  HRESULT hr = group.Invoke<com::dalmoret::COM::IConnectionPointContainer_proxy>([&](auto& proxy) {
    auto [result, path] = proxy.FindConnectionPoint(std::string("IOPCDataCallback"));
    pointPath = path;
    return result;
  });
  if (FAILED(hr)) return hr;
  // The cookie belongs to this connection point, so the caller must keep both together until
  // Unadvise.
  point = client_.HandedOut(group, pointPath);
  return point.Invoke<com::dalmoret::COM::IConnectionPoint_proxy>([&](auto& proxy) {
    auto [result, given] = proxy.Advise(sdbus::ObjectPath(sinkPath));
    cookie = given;
    return result;
  });
}

HRESULT CDaServer::Unadvise(CRemoteObject& point, DWORD cookie) {
  return point.Invoke<com::dalmoret::COM::IConnectionPoint_proxy>(
      [&](auto& proxy) { return proxy.Unadvise(cookie); });
}
