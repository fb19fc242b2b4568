// CDaServer: the OPC DA server object as a client holds it, with the calls of tessaly-client on it
// and on its groups, in the types of interfaces/OpcDa.h.
#pragma once
#include <string>
#include <vector>

#include "interfaces/OpcDa.h"
#include "tools/tessaly-client/lib/CTessalyClient.h"

// One branch or leaf met while walking the address space; depth 0 is the starting position.
struct BrowsedNode {
  int depth = 0;
  bool branch = false;
  std::string name;
  std::string itemId;  // leaves only
};

class CDaServer {
 public:
  static constexpr const char* kProgId = "Dalmoret.Tessaly30DA.3";

  explicit CDaServer(CTessalyClient& client) : client_(client) {}

  // Creates the DA server object by its ProgID. CO_E_CLASSSTRING when the ProgID is not registered.
  HRESULT Create();
  // Takes a DA server object created elsewhere (with its reference).
  void Adopt(CRemoteObject object) { server_ = std::move(object); }
  CRemoteObject& Object() { return server_; }

  HRESULT GetStatus(OPCSERVERSTATUS& status);
  HRESULT GetErrorString(HRESULT error, std::string& text);
  HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION direction, const std::string& name);
  // Every string of BrowseOPCItemIDs' enumerator, which is released again. Leaf names (item IDs
  // for OPC_FLAT) are kept only when they match filter (shell wildcards), whatever the server did.
  HRESULT BrowseOPCItemIDs(OPCBROWSETYPE type, const std::string& filter, std::vector<std::string>& names);
  HRESULT GetItemID(const std::string& itemDataId, std::string& itemId);
  // The tree below the current browse position, depth first: each branch followed by what it
  // holds, branches before leaves, in the server's order. A filter applies to leaf names; branches
  // without a matching leaf are then left out. The position is back where it was afterwards.
  HRESULT Walk(const std::string& filter, std::vector<BrowsedNode>& nodes);

  HRESULT AddGroup(const std::string& name, bool active, DWORD requestedRate, CRemoteObject& group,
                   OPCHANDLE& serverGroup, DWORD& revisedRate, OPCHANDLE clientGroup = 0);
  HRESULT RemoveGroup(OPCHANDLE serverGroup);
  HRESULT AddItems(CRemoteObject& group, const std::vector<OPCITEMDEF>& items,
                   std::vector<OPCITEMRESULT>& results, std::vector<HRESULT>& errors);
  // Values the reply could not carry in their declared shape come back as that item's E_INVALIDARG.
  HRESULT Read(CRemoteObject& group, OPCDATASOURCE source, const std::vector<OPCHANDLE>& serverHandles,
               std::vector<OPCITEMSTATE>& states, std::vector<HRESULT>& errors);
  HRESULT Write(CRemoteObject& group, const std::vector<OPCHANDLE>& serverHandles,
                const std::vector<VARIANT>& values, std::vector<HRESULT>& errors);
  // Connects the sink object this client exports at sinkPath to the group's IOPCDataCallback
  // connection point, which point then holds (for Unadvise).
  HRESULT Advise(CRemoteObject& group, const std::string& sinkPath, CRemoteObject& point, DWORD& cookie);
  HRESULT Unadvise(CRemoteObject& point, DWORD cookie);

 private:
  HRESULT WalkBranch(int depth, const std::string& filter, std::vector<BrowsedNode>& nodes);

  CTessalyClient& client_;
  CRemoteObject server_;
};
