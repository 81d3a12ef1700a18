// The 975-byte record an engine library sends to register and to ask for
// data, which is also one entry of the engine-client table. Engine libraries
// in other languages lay it out from this header's offsets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "wire/bytes.h"

namespace tovik::wire {

inline constexpr std::size_t kEngineClientSlotSize = 975;
inline constexpr std::size_t kSlotExeNameChars = 255;
inline constexpr std::size_t kSlotFolderChars = 255;
inline constexpr std::size_t kSlotMarketChars = 2;
inline constexpr std::size_t kSlotCodeChars = 6;

namespace slot_offset {
inline constexpr std::size_t kSlotIndex = 0, kTimeToLive = 4, kInterfaceVersion = 8,
                             kClientWnd = 12, kPackageKind = 16, kHostWnd = 20, kHostExeName = 24,
                             kPackageFolder = 280, kVacated = 540, kRequestFlag = 541,
                             kRequestMarket = 546, kRequestCode = 549, kRequestKind = 556;
}  // namespace slot_offset
static_assert(slot_offset::kPackageFolder == slot_offset::kHostExeName + 1 + kSlotExeNameChars);
static_assert(slot_offset::kRequestCode == slot_offset::kRequestMarket + 1 + kSlotMarketChars);
static_assert(slot_offset::kRequestKind == slot_offset::kRequestCode + 1 + kSlotCodeChars);
static_assert(slot_offset::kRequestKind + 4 + 415 == kEngineClientSlotSize);

// Messages between the main window and the engine libraries.
inline constexpr std::uint32_t kRegisterDwData = 9000;
inline constexpr std::uint32_t kDataRequestDwData = 9001;
inline constexpr std::uint32_t WM_ENGINECLIENT = 0x113C;
inline constexpr std::uint32_t kClientShow = 1;
inline constexpr std::uint32_t kClientHide = 2;
inline constexpr std::uint32_t kClientLeave = 886;
inline constexpr std::uint32_t kClientKeepAlive = 8000;
// wParam codes of the messages to a library.
inline constexpr std::uint32_t kToClientRegistered = 1000;
inline constexpr std::uint32_t kToClientRejected = 886;
inline constexpr std::uint32_t kToClientBlock = 3000;

inline constexpr std::int32_t kTimeToLiveSeconds = 180;

// The package kinds with effects.
inline constexpr std::int32_t kPackageZentaq = 3;
inline constexpr std::int32_t kPackageFoxtrader = 5;
inline constexpr std::int32_t kPackageYm = 7;

// Data request kinds.
inline constexpr std::int32_t kRequestMinutes = 1;
inline constexpr std::int32_t kRequestTicks = 5;
inline constexpr std::int32_t kRequestByOptions = 101;

// The record's fields. Bytes not named here are kept as they came (a table
// entry is a copy of the whole record).
struct EngineClientSlot {
  std::array<std::uint8_t, kEngineClientSlotSize> bytes{};

  std::int32_t SlotIndex() const { return GetI32(bytes, slot_offset::kSlotIndex); }
  std::int32_t TimeToLive() const { return GetI32(bytes, slot_offset::kTimeToLive); }
  std::int32_t InterfaceVersion() const { return GetI32(bytes, slot_offset::kInterfaceVersion); }
  std::uint32_t ClientWnd() const { return GetU32(bytes, slot_offset::kClientWnd); }
  std::int32_t PackageKind() const { return GetI32(bytes, slot_offset::kPackageKind); }
  std::uint32_t HostWnd() const { return GetU32(bytes, slot_offset::kHostWnd); }
  std::string HostExeName() const {
    return GetShortString(bytes, slot_offset::kHostExeName, kSlotExeNameChars);
  }
  std::string PackageFolder() const {
    return GetShortString(bytes, slot_offset::kPackageFolder, kSlotFolderChars);
  }
  std::uint8_t RequestFlag() const { return bytes[slot_offset::kRequestFlag]; }
  std::string RequestMarket() const {
    return GetShortString(bytes, slot_offset::kRequestMarket, kSlotMarketChars);
  }
  std::string RequestCode() const {
    return GetShortString(bytes, slot_offset::kRequestCode, kSlotCodeChars);
  }
  std::int32_t RequestKind() const { return GetI32(bytes, slot_offset::kRequestKind); }

  void SetSlotIndex(std::int32_t v) { PutI32(bytes, slot_offset::kSlotIndex, v); }
  void SetTimeToLive(std::int32_t v) { PutI32(bytes, slot_offset::kTimeToLive, v); }
  void SetInterfaceVersion(std::int32_t v) { PutI32(bytes, slot_offset::kInterfaceVersion, v); }
  void SetClientWnd(std::uint32_t v) { PutU32(bytes, slot_offset::kClientWnd, v); }
  void SetPackageKind(std::int32_t v) { PutI32(bytes, slot_offset::kPackageKind, v); }
  void SetHostWnd(std::uint32_t v) { PutU32(bytes, slot_offset::kHostWnd, v); }
  void SetHostExeName(std::string_view v) {
    PutShortString(bytes, slot_offset::kHostExeName, kSlotExeNameChars, v);
  }
  void SetPackageFolder(std::string_view v) {
    PutShortString(bytes, slot_offset::kPackageFolder, kSlotFolderChars, v);
  }
  void SetVacated(std::uint8_t v) { bytes[slot_offset::kVacated] = v; }
  void SetRequestFlag(std::uint8_t v) { bytes[slot_offset::kRequestFlag] = v; }
  void SetRequestMarket(std::string_view v) {
    PutShortString(bytes, slot_offset::kRequestMarket, kSlotMarketChars, v);
  }
  void SetRequestCode(std::string_view v) {
    PutShortString(bytes, slot_offset::kRequestCode, kSlotCodeChars, v);
  }
  void SetRequestKind(std::int32_t v) { PutI32(bytes, slot_offset::kRequestKind, v); }
};

// Nothing for fewer than 975 bytes (such a message is dropped); extra bytes
// are not looked at.
std::optional<EngineClientSlot> ReadEngineClientSlot(Bytes bytes);

}  // namespace tovik::wire
