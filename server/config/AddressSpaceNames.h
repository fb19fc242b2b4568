// Naming rules of the address space: name comparison, the case setting, separator and flag bits.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/Types.h"

// Between a branch's item ID and a child's name, for child branches and child leaves alike.
inline constexpr std::string_view kAddressSpaceSeparator = ".";
// A child's part of an item ID is prefix + name + suffix; both are empty in this server.
inline constexpr std::string_view kAddressSpaceChildPrefix = "";
inline constexpr std::string_view kAddressSpaceChildSuffix = "";
inline constexpr std::string_view kAddressSpaceNameCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ _-()0123456789";

// Node flag bits (a 32-bit word every node reports).
inline constexpr DWORD kNodeFlagNotUsable = 0x00000001;
inline constexpr DWORD kNodeFlagLeaf = 0x00000002;
// Second item mark; branches aggregate it and background polling skips branches without it.
inline constexpr DWORD kNodeFlagPollMark = 0x00000004;
inline constexpr DWORD kNodeFlagAlarmBrowse = 0x00000010;
inline constexpr DWORD kNodeFlagHidden = 0x40000000;
inline constexpr DWORD kNodeFlagValid = 0x80000000;
// The bits a branch collects from its subtree.
inline constexpr DWORD kNodeFlagAggregated = kNodeFlagAlarmBrowse | kNodeFlagPollMark;

// Process-wide "NamesCaseSensitive" (default false). Read when a branch is made: every branch keeps
// the rule it was built with, so that its ordered child maps stay consistent if the setting changes.
void SetAddressSpaceNamesCaseSensitive(bool caseSensitive);
bool AddressSpaceNamesCaseSensitive();

// Three-way comparison of two UTF-8 names: by UTF-16 code unit order when caseSensitive, otherwise
// after folding both to lower case. Invalid UTF-8 bytes compare as themselves, never as a match
// for a valid character.
int CompareNodeNames(std::string_view a, std::string_view b, bool caseSensitive);

// Strict weak order of names for the child maps of a branch.
struct CNodeNameLess {
  using is_transparent = void;
  bool caseSensitive = false;
  bool operator()(std::string_view a, std::string_view b) const {
    return CompareNodeNames(a, b, caseSensitive) < 0;
  }
};

// Splits an item ID at its first separator: first is the text before it, rest the text after it
// (empty when there is no separator). Characters outside the name characters stay part of the name,
// so that items whose configured names use them can still be reached.
void SplitItemID(std::string_view itemId, std::string_view& first, std::string_view& rest,
                 bool& hasSeparator);
