// COPCGroupTemplate: the values and item definitions of a named group that the data-access component
// keeps (its public groups and the background groups), and that it creates on a server object.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "interfaces/OpcDa.h"
#include "platform/com/Unknown.h"
#include "platform/sync/Sync.h"

// {2B9F6C31-7E4A-4D12-8C5B-93A1E0F7D611}
inline constexpr IID IID_COPCGroupTemplate =
    MakeGuid(0x2B9F6C31, 0x7E4A, 0x4D12, {0x8C, 0x5B, 0x93, 0xA1, 0xE0, 0xF7, 0xD6, 0x11});

class COPCGroupTemplate : public CUnknown {
 public:
  static constexpr DWORD kDefaultUpdateRate = 1000;    // ms
  static constexpr LCID kSystemDefaultLocale = 0x800;  // the system's default locale

  explicit COPCGroupTemplate(std::string name = {});

  std::string Name();
  void SetName(std::string name);
  // Clients' groups are removable; the background groups are not.
  bool IsRemovable();
  void SetRemovable(bool removable);
  DWORD RequestedUpdateRate();
  void SetRequestedUpdateRate(DWORD rate);
  bool IsActive();
  void SetActive(bool active);
  LONG TimeBias();
  void SetTimeBias(LONG minutes);
  FLOAT PercentDeadband();
  void SetPercentDeadband(FLOAT percent);
  LCID Locale();
  void SetLocale(LCID locale);
  bool IsBackground();
  void SetBackground(bool background);

  // Item definitions are added in order; an item ID alone makes an active item of the item's own
  // type, without access path and with client handle 0.
  void AddItemDefinition(OPCITEMDEF definition);
  void AddItemDefinition(const std::string& itemId);
  std::vector<OPCITEMDEF> ItemDefinitions();

  // Adds a group with these values to server (AddGroup with client handle 0, for IOPCItemMgt),
  // then every item definition with one AddItems call. Items the server refuses are left out of
  // the group; a failure of AddGroup or AddItems is returned, and a group whose items could not
  // be added at all is removed again.
  HRESULT CreateOnServer(IOPCServer* server, ComPtr<IUnknown>& group);

 protected:
  ~COPCGroupTemplate() override = default;
  void* GetInterface(REFIID iid) override;

 private:
  // Every field is read and written under lock_.
  template <typename T>
  T Read(const T& field) {
    CCriticalSectionLock guard(lock_);
    return field;
  }
  template <typename T>
  void Write(T& field, T value) {
    CCriticalSectionLock guard(lock_);
    field = std::move(value);
  }

  CCriticalSection lock_;  // every field
  std::string name_;
  bool removable_ = true;
  DWORD requestedUpdateRate_ = kDefaultUpdateRate;
  bool active_ = true;
  LONG timeBias_ = 0;
  FLOAT percentDeadband_ = 0.0f;
  LCID locale_ = kSystemDefaultLocale;
  bool background_ = false;
  std::vector<OPCITEMDEF> items_;
};
