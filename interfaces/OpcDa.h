// OPC Data Access 2.05a types, constants and the browse interfaces, declared for this server.
//
// Strings are UTF-8 std::string inside the server; the D-Bus host converts at the boundary, so the
// interfaces below take and give std::string where the standard has wide strings.
//
// Arrays are std::vector: a count that only gives an array's length is dropped, as on the bus, and
// results are filled into the caller's vectors instead of task-allocator blocks. Arrays that share a
// count in the standard must have equal lengths, else E_INVALIDARG. An [in] pointer the standard lets
// be null stays a pointer (nullptr: not given). When a call fails its outputs are left empty or zero.
//
// An object handed out through an IUnknown** argument (AddGroup, GetGroupByName, CloneGroup,
// CreateGroupEnumerator, CreateEnumerator) is the object's own IUnknown pointer, with a reference
// for the caller, and only when the object answers the requested iid; the caller queries it for
// that interface. (Interfaces derive from IUnknown virtually, so an interface pointer cannot be
// used as an IUnknown pointer.)
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/Guid.h"
#include "platform/com/HResult.h"
#include "platform/com/Types.h"
#include "platform/com/Unknown.h"
#include "platform/ole/Variant.h"

using OPCHANDLE = DWORD;

enum OPCNAMESPACETYPE : DWORD {
  OPC_NS_HIERARCHIAL = 1,
  OPC_NS_FLAT = 2,
};

enum OPCBROWSETYPE : DWORD {
  OPC_BRANCH = 1,
  OPC_LEAF = 2,
  OPC_FLAT = 3,
};

enum OPCBROWSEDIRECTION : DWORD {
  OPC_BROWSE_UP = 1,
  OPC_BROWSE_DOWN = 2,
  OPC_BROWSE_TO = 3,
};

enum OPCDATASOURCE : DWORD {
  OPC_DS_CACHE = 1,
  OPC_DS_DEVICE = 2,
};

enum OPCEUTYPE : DWORD {
  OPC_NOENUM = 0,
  OPC_ANALOG = 1,
  OPC_ENUMERATED = 2,
};

enum OPCSERVERSTATE : DWORD {
  OPC_STATUS_RUNNING = 1,
  OPC_STATUS_FAILED = 2,
  OPC_STATUS_NOCONFIG = 3,
  OPC_STATUS_SUSPENDED = 4,
  OPC_STATUS_TEST = 5,
};

enum OPCENUMSCOPE : DWORD {
  OPC_ENUM_PRIVATE_CONNECTIONS = 1,
  OPC_ENUM_PUBLIC_CONNECTIONS = 2,
  OPC_ENUM_ALL_CONNECTIONS = 3,
  OPC_ENUM_PRIVATE = 4,
  OPC_ENUM_PUBLIC = 5,
  OPC_ENUM_ALL = 6,
};

// Access rights of an item (a bit mask).
constexpr DWORD OPC_READABLE = 0x1;
constexpr DWORD OPC_WRITEABLE = 0x2;

// Quality word: bits 7..6 the main quality, 5..2 the sub-status, 1..0 the limit status.
constexpr WORD OPC_QUALITY_MASK = 0xC0;
constexpr WORD OPC_STATUS_MASK = 0xFC;
constexpr WORD OPC_LIMIT_MASK = 0x03;
constexpr WORD OPC_QUALITY_BAD = 0x00;
constexpr WORD OPC_QUALITY_UNCERTAIN = 0x40;
constexpr WORD OPC_QUALITY_GOOD = 0xC0;
constexpr WORD OPC_QUALITY_CONFIG_ERROR = 0x04;
constexpr WORD OPC_QUALITY_NOT_CONNECTED = 0x08;
constexpr WORD OPC_QUALITY_DEVICE_FAILURE = 0x0C;
constexpr WORD OPC_QUALITY_SENSOR_FAILURE = 0x10;
constexpr WORD OPC_QUALITY_LAST_KNOWN = 0x14;
constexpr WORD OPC_QUALITY_COMM_FAILURE = 0x18;
constexpr WORD OPC_QUALITY_OUT_OF_SERVICE = 0x1C;
constexpr WORD OPC_QUALITY_LAST_USABLE = 0x44;
constexpr WORD OPC_QUALITY_SENSOR_CAL = 0x50;
constexpr WORD OPC_QUALITY_EGU_EXCEEDED = 0x54;
constexpr WORD OPC_QUALITY_SUB_NORMAL = 0x58;
constexpr WORD OPC_QUALITY_LOCAL_OVERRIDE = 0xD8;
constexpr WORD OPC_LIMIT_OK = 0x00;
constexpr WORD OPC_LIMIT_LOW = 0x01;
constexpr WORD OPC_LIMIT_HIGH = 0x02;
constexpr WORD OPC_LIMIT_CONST = 0x03;

// Item property identifiers. 1..8 are the item's own data; 100.. its recommended descriptive
// properties; 300.. those an alarm server may offer; 5000 and up belong to the server.
constexpr DWORD OPC_PROPERTY_DATATYPE = 1;
constexpr DWORD OPC_PROPERTY_VALUE = 2;
constexpr DWORD OPC_PROPERTY_QUALITY = 3;
constexpr DWORD OPC_PROPERTY_TIMESTAMP = 4;
constexpr DWORD OPC_PROPERTY_ACCESS_RIGHTS = 5;
constexpr DWORD OPC_PROPERTY_SCAN_RATE = 6;
constexpr DWORD OPC_PROPERTY_EU_TYPE = 7;
constexpr DWORD OPC_PROPERTY_EU_INFO = 8;
constexpr DWORD OPC_PROPERTY_EU_UNITS = 100;
constexpr DWORD OPC_PROPERTY_DESCRIPTION = 101;
constexpr DWORD OPC_PROPERTY_HIGH_EU = 102;
constexpr DWORD OPC_PROPERTY_LOW_EU = 103;
constexpr DWORD OPC_PROPERTY_HIGH_IR = 104;
constexpr DWORD OPC_PROPERTY_LOW_IR = 105;
constexpr DWORD OPC_PROPERTY_CLOSE_LABEL = 106;
constexpr DWORD OPC_PROPERTY_OPEN_LABEL = 107;
constexpr DWORD OPC_PROPERTY_TIMEZONE = 108;
constexpr DWORD OPC_PROPERTY_FGC = 201;
constexpr DWORD OPC_PROPERTY_BGC = 202;
constexpr DWORD OPC_PROPERTY_BLINK = 203;
constexpr DWORD OPC_PROPERTY_BMP_FILE = 204;
constexpr DWORD OPC_PROPERTY_SND_FILE = 205;
constexpr DWORD OPC_PROPERTY_HTML_FILE = 206;
constexpr DWORD OPC_PROPERTY_AVI_FILE = 207;
constexpr DWORD OPC_PROPERTY_ALARM_AREA_LIST = 300;
constexpr DWORD OPC_PROPERTY_ALARM_PRIMARY_AREA = 301;
constexpr DWORD OPC_PROPERTY_CONDITION_LOGIC = 302;
constexpr DWORD OPC_PROPERTY_LIMIT_EXCEEDED = 303;
constexpr DWORD OPC_PROPERTY_DEADBAND = 304;
constexpr DWORD OPC_PROPERTY_HIHI_LIMIT = 305;
constexpr DWORD OPC_PROPERTY_HI_LIMIT = 306;
constexpr DWORD OPC_PROPERTY_LO_LIMIT = 307;
constexpr DWORD OPC_PROPERTY_LOLO_LIMIT = 308;
constexpr DWORD OPC_PROPERTY_CHANGE_RATE_LIMIT = 309;
constexpr DWORD OPC_PROPERTY_DEVIATION_LIMIT = 310;
constexpr DWORD OPC_PROPERTY_SOUND_FILE = 311;
// Server-specific properties read by the data-access component and the tag.
constexpr DWORD OPC_PROPERTY_REQUEST_COUNT = 5002;
constexpr DWORD OPC_PROPERTY_BACKGROUND_POLL = 5006;
constexpr DWORD OPC_PROPERTY_BACKGROUND_RATE = 5007;
constexpr DWORD OPC_PROPERTY_EXPIRED = 5008;

struct OPCITEMSTATE {
  OPCHANDLE hClient = 0;
  FILETIME ftTimeStamp = 0;
  WORD wQuality = 0;
  WORD wReserved = 0;
  VARIANT vDataValue;
};

struct OPCITEMDEF {
  std::string szAccessPath;
  std::string szItemID;
  BOOL bActive = FALSE;
  OPCHANDLE hClient = 0;
  std::vector<BYTE> blob;
  VARTYPE vtRequestedDataType = VT_EMPTY;
  WORD wReserved = 0;
};

struct OPCITEMRESULT {
  OPCHANDLE hServer = 0;
  VARTYPE vtCanonicalDataType = VT_EMPTY;
  WORD wReserved = 0;
  DWORD dwAccessRights = 0;
  std::vector<BYTE> blob;
};

struct OPCITEMATTRIBUTES {
  std::string szAccessPath;
  std::string szItemID;
  BOOL bActive = FALSE;
  OPCHANDLE hClient = 0;
  OPCHANDLE hServer = 0;
  DWORD dwAccessRights = 0;
  std::vector<BYTE> blob;
  VARTYPE vtRequestedDataType = VT_EMPTY;
  VARTYPE vtCanonicalDataType = VT_EMPTY;
  OPCEUTYPE dwEUType = OPC_NOENUM;
  VARIANT vEUInfo;
};

struct OPCSERVERSTATUS {
  FILETIME ftStartTime = 0;
  FILETIME ftCurrentTime = 0;
  FILETIME ftLastUpdateTime = 0;
  OPCSERVERSTATE dwServerState = OPC_STATUS_RUNNING;
  DWORD dwGroupCount = 0;
  DWORD dwBandWidth = 0;
  WORD wMajorVersion = 0;
  WORD wMinorVersion = 0;
  WORD wBuildNumber = 0;
  WORD wReserved = 0;
  std::string szVendorInfo;
};

// {00000101-0000-0000-C000-000000000046}
constexpr IID IID_IEnumString =
    MakeGuid(0x00000101, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46});

// A string enumerator. Next fills elements[0..celt) and reports how many it filled; S_OK when all
// celt were filled, S_FALSE when fewer.
struct IEnumString : public virtual IUnknown {
  virtual HRESULT Next(ULONG celt, std::string* elements, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumString** enumerator) = 0;
};

// {39C13A4F-011E-11D0-9675-0020AFD8ADB3}
constexpr IID IID_IOPCBrowseServerAddressSpace =
    MakeGuid(0x39C13A4F, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3});

// Browsing of the server's address space. Name arguments are pointers so that a client's null
// can be told from an empty string, as the standard distinguishes them.
struct IOPCBrowseServerAddressSpace : public virtual IUnknown {
  virtual HRESULT QueryOrganization(OPCNAMESPACETYPE* nameSpaceType) = 0;
  virtual HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION direction, const std::string* name) = 0;
  virtual HRESULT BrowseOPCItemIDs(OPCBROWSETYPE browseFilterType, const std::string* filterCriteria,
                                   VARTYPE dataTypeFilter, DWORD accessRightsFilter,
                                   IEnumString** enumerator) = 0;
  virtual HRESULT GetItemID(const std::string* itemDataId, std::string* itemId) = 0;
  virtual HRESULT BrowseAccessPaths(const std::string* itemId, IEnumString** enumerator) = 0;
};

// {00000100-0000-0000-C000-000000000046}
constexpr IID IID_IEnumUnknown =
    MakeGuid(0x00000100, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46});

// An enumerator of objects; every element handed out carries a reference for the caller.
struct IEnumUnknown : public virtual IUnknown {
  virtual HRESULT Next(ULONG celt, std::vector<ComPtr<IUnknown>>* elements) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumUnknown** enumerator) = 0;
};

// {39C13A4D-011E-11D0-9675-0020AFD8ADB3}
constexpr IID IID_IOPCServer =
    MakeGuid(0x39C13A4D, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3});

struct IOPCServer : public virtual IUnknown {
  // name empty: the server generates one. timeBias and percentDeadband null: not given.
  virtual HRESULT AddGroup(const std::string& name, BOOL active, DWORD requestedUpdateRate,
                           OPCHANDLE clientGroup, const LONG* timeBias,
                           const FLOAT* percentDeadband, LCID locale, OPCHANDLE* serverGroup,
                           DWORD* revisedUpdateRate, REFIID iid, IUnknown** group) = 0;
  virtual HRESULT GetErrorString(HRESULT error, LCID locale, std::string* text) = 0;
  virtual HRESULT GetGroupByName(const std::string& name, REFIID iid, IUnknown** group) = 0;
  virtual HRESULT GetStatus(OPCSERVERSTATUS* status) = 0;
  virtual HRESULT RemoveGroup(OPCHANDLE serverGroup, BOOL force) = 0;
  // iid IID_IEnumUnknown (the groups) or IID_IEnumString (their names).
  virtual HRESULT CreateGroupEnumerator(OPCENUMSCOPE scope, REFIID iid, IUnknown** enumerator) = 0;
};

// {39C13A50-011E-11D0-9675-0020AFD8ADB3}
constexpr IID IID_IOPCGroupStateMgt =
    MakeGuid(0x39C13A50, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3});

struct IOPCGroupStateMgt : public virtual IUnknown {
  virtual HRESULT GetState(DWORD* updateRate, BOOL* active, std::string* name, LONG* timeBias,
                           FLOAT* percentDeadband, LCID* locale, OPCHANDLE* clientGroup,
                           OPCHANDLE* serverGroup) = 0;
  // Every in pointer may be null (that value stays); revisedUpdateRate null is E_INVALIDARG.
  virtual HRESULT SetState(const DWORD* requestedUpdateRate, DWORD* revisedUpdateRate,
                           const BOOL* active, const LONG* timeBias, const FLOAT* percentDeadband,
                           const LCID* locale, const OPCHANDLE* clientGroup) = 0;
  virtual HRESULT SetName(const std::string& name) = 0;
  virtual HRESULT CloneGroup(const std::string& name, REFIID iid, IUnknown** group) = 0;
};

// {39C13A55-011E-11D0-9675-0020AFD8ADB3}
constexpr IID IID_IEnumOPCItemAttributes =
    MakeGuid(0x39C13A55, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3});

// Next fills up to celt attributes; S_OK when all celt were filled, S_FALSE when fewer.
struct IEnumOPCItemAttributes : public virtual IUnknown {
  virtual HRESULT Next(ULONG celt, std::vector<OPCITEMATTRIBUTES>* items) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumOPCItemAttributes** enumerator) = 0;
};

// {39C13A54-011E-11D0-9675-0020AFD8ADB3}
constexpr IID IID_IOPCItemMgt =
    MakeGuid(0x39C13A54, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3});

struct IOPCItemMgt : public virtual IUnknown {
  virtual HRESULT AddItems(const std::vector<OPCITEMDEF>& items,
                           std::vector<OPCITEMRESULT>* results, std::vector<HRESULT>* errors) = 0;
  virtual HRESULT ValidateItems(const std::vector<OPCITEMDEF>& items, BOOL blobUpdate,
                                std::vector<OPCITEMRESULT>* results,
                                std::vector<HRESULT>* errors) = 0;
  virtual HRESULT RemoveItems(const std::vector<OPCHANDLE>& serverHandles,
                              std::vector<HRESULT>* errors) = 0;
  virtual HRESULT SetActiveState(const std::vector<OPCHANDLE>& serverHandles, BOOL active,
                                 std::vector<HRESULT>* errors) = 0;
  virtual HRESULT SetClientHandles(const std::vector<OPCHANDLE>& serverHandles,
                                   const std::vector<OPCHANDLE>& clientHandles,
                                   std::vector<HRESULT>* errors) = 0;
  virtual HRESULT SetDatatypes(const std::vector<OPCHANDLE>& serverHandles,
                               const std::vector<VARTYPE>& requestedDatatypes,
                               std::vector<HRESULT>* errors) = 0;
  // iid IID_IEnumOPCItemAttributes; S_FALSE and no enumerator when the group has no items.
  virtual HRESULT CreateEnumerator(REFIID iid, IUnknown** enumerator) = 0;
};

// {39C13A52-011E-11D0-9675-0020AFD8ADB3}
constexpr IID IID_IOPCSyncIO =
    MakeGuid(0x39C13A52, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3});

struct IOPCSyncIO : public virtual IUnknown {
  virtual HRESULT Read(OPCDATASOURCE source, const std::vector<OPCHANDLE>& serverHandles,
                       std::vector<OPCITEMSTATE>* itemValues, std::vector<HRESULT>* errors) = 0;
  virtual HRESULT Write(const std::vector<OPCHANDLE>& serverHandles,
                        const std::vector<VARIANT>& values, std::vector<HRESULT>* errors) = 0;
};

// {39C13A71-011E-11D0-9675-0020AFD8ADB3}
constexpr IID IID_IOPCAsyncIO2 =
    MakeGuid(0x39C13A71, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3});

struct IOPCAsyncIO2 : public virtual IUnknown {
  virtual HRESULT Read(const std::vector<OPCHANDLE>& serverHandles, DWORD transactionId,
                       DWORD* cancelId, std::vector<HRESULT>* errors) = 0;
  virtual HRESULT Write(const std::vector<OPCHANDLE>& serverHandles,
                        const std::vector<VARIANT>& values, DWORD transactionId, DWORD* cancelId,
                        std::vector<HRESULT>* errors) = 0;
  virtual HRESULT Refresh2(OPCDATASOURCE source, DWORD transactionId, DWORD* cancelId) = 0;
  virtual HRESULT Cancel2(DWORD cancelId) = 0;
  virtual HRESULT SetEnable(BOOL enable) = 0;
  virtual HRESULT GetEnable(BOOL* enable) = 0;
};

// {39C13A70-011E-11D0-9675-0020AFD8ADB3}
constexpr IID IID_IOPCDataCallback =
    MakeGuid(0x39C13A70, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3});

// The client's sink. On the bus the server calls the client's exported object; inside the server a
// connection point holds a proxy that implements this interface.
struct IOPCDataCallback : public virtual IUnknown {
  virtual HRESULT OnDataChange(DWORD transactionId, OPCHANDLE clientGroup, HRESULT masterQuality,
                               HRESULT masterError, const std::vector<OPCHANDLE>& clientItems,
                               const std::vector<VARIANT>& values,
                               const std::vector<WORD>& qualities,
                               const std::vector<FILETIME>& timeStamps,
                               const std::vector<HRESULT>& errors) = 0;
  virtual HRESULT OnReadComplete(DWORD transactionId, OPCHANDLE clientGroup,
                                 HRESULT masterQuality, HRESULT masterError,
                                 const std::vector<OPCHANDLE>& clientItems,
                                 const std::vector<VARIANT>& values,
                                 const std::vector<WORD>& qualities,
                                 const std::vector<FILETIME>& timeStamps,
                                 const std::vector<HRESULT>& errors) = 0;
  virtual HRESULT OnWriteComplete(DWORD transactionId, OPCHANDLE clientGroup, HRESULT masterError,
                                  const std::vector<OPCHANDLE>& clientItems,
                                  const std::vector<HRESULT>& errors) = 0;
  virtual HRESULT OnCancelComplete(DWORD transactionId, OPCHANDLE clientGroup) = 0;
};

// Interfaces the standard defines that this server answers E_NOINTERFACE for; their IIDs are known
// so that a client naming them gets E_NOINTERFACE rather than E_INVALIDARG.
// {F31DFDE2-07B6-11D2-B2D8-0060083BA1FB}
constexpr IID IID_IOPCCommon =
    MakeGuid(0xF31DFDE2, 0x07B6, 0x11D2, {0xB2, 0xD8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB});
// {39C13A4E-011E-11D0-9675-0020AFD8ADB3}
constexpr IID IID_IOPCServerPublicGroups =
    MakeGuid(0x39C13A4E, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3});
// {39C13A51-011E-11D0-9675-0020AFD8ADB3}
constexpr IID IID_IOPCPublicGroupStateMgt =
    MakeGuid(0x39C13A51, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3});
// {39C13A53-011E-11D0-9675-0020AFD8ADB3}
constexpr IID IID_IOPCAsyncIO =
    MakeGuid(0x39C13A53, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3});
// {39C13A72-011E-11D0-9675-0020AFD8ADB3}
constexpr IID IID_IOPCItemProperties =
    MakeGuid(0x39C13A72, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3});
