// OPCErrorText: one line of text per known result code.
#include "server/da/OPCErrorText.h"

namespace {

// Maps a result code to a fixed English sentence by searching a constant table from the top. The
// texts are string literals, so a returned view stays valid for the life of the program and nobody
// has to free it. The table holds success codes as well as failures, and a code without a row
// gives an empty view, so the caller decides what to show for it.
struct ErrorText {
  HRESULT code;
  std::string_view text;
};

// Give a code one row only: the search stops at the first match, so a second row for it would
// never be reached. Otherwise the order has no effect on the result.
constexpr ErrorText kErrorTexts[] = {
    {S_OK, "The operation succeeded."},
    {S_FALSE, "The operation succeeded, but not for every item; see the individual results."},
    {E_NOTIMPL, "The operation is not implemented by this server."},
    {E_NOINTERFACE, "The object does not support the requested interface."},
    {E_POINTER, "A required pointer argument is missing."},
    {E_ABORT, "The operation was aborted."},
    {E_FAIL, "The operation failed."},
    {E_UNEXPECTED, "An unexpected error occurred."},
    {E_ACCESSDENIED, "Access is denied."},
    {E_HANDLE, "The handle is not valid."},
    {E_OUTOFMEMORY, "The server ran out of memory."},
    {E_INVALIDARG, "An argument is not valid."},
    {CONNECT_E_NOCONNECTION, "The client has no callback connection with this object."},
    {CONNECT_E_ADVISELIMIT, "The connection point cannot accept more connections."},
    {DISP_E_TYPEMISMATCH, "The value cannot be converted to the requested type."},
    {DISP_E_BADVARTYPE, "The value type is not valid."},
    {DISP_E_OVERFLOW, "The value is out of the range of the requested type."},
    {OPC_E_INVALIDHANDLE, "The server handle is not valid."},
    {OPC_E_BADTYPE, "The server cannot convert the data between the requested type and the canonical type."},
    {OPC_E_PUBLIC, "The requested operation cannot be done on a public group."},
    {OPC_E_BADRIGHTS, "The item's access rights do not allow the operation."},
    {OPC_E_UNKNOWNITEMID, "The item ID is not defined in the server's address space."},
    {OPC_E_INVALIDITEMID, "The item ID does not conform to the server's syntax."},
    {OPC_E_INVALIDFILTER, "The filter string is not valid."},
    {OPC_E_UNKNOWNPATH, "The item's access path is not known to the server."},
    {OPC_E_RANGE, "The value is out of range."},
    {OPC_E_DUPLICATENAME, "A group of this name already exists."},
    {OPC_S_UNSUPPORTEDRATE, "The server does not support the requested update rate; the revised rate is used."},
    {OPC_S_CLAMP, "The value was accepted but clamped to the item's range."},
    {OPC_S_INUSE, "The object is still in use and was not removed."},
    {OPC_E_INVALIDCONFIGFILE, "The server's configuration file is not valid."},
    {OPC_E_NOTFOUND, "The requested object was not found."},
    {OPC_E_INVALID_PID, "The property ID is not valid for the item."},
};

}  // namespace

// Compares the whole code, not just its failure bit, so S_FALSE finds its own text and not that of
// S_OK. E_FAIL, for example, passes six rows and matches the seventh.
std::string_view OPCErrorText(HRESULT error) {
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.code == error) return entry.text;
  }
  // This view has a null data pointer, so callers should test empty() before using data().
  return {};
}
