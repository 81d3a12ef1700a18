#include "wire/engine_client_slot.h"

#include <gtest/gtest.h>

#include <vector>

namespace tovik::wire {
namespace {

// A registration record laid out by hand at the offsets engine libraries use.
std::vector<std::uint8_t> HandRecord() {
  std::vector<std::uint8_t> b(975, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  auto put_text = [&](std::size_t at, const std::string& s) {
    b[at] = static_cast<std::uint8_t>(s.size());
    std::copy(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  };
  put32(0, 3);
  put32(4, 180);
  put32(8, 278);
  put32(12, 0xA1B2C3D4);
  put32(16, 7);
  put32(20, 0x01020304);
  put_text(24, "Ym.exe");
  put_text(280, "D:\\Ym");
  b[540] = 1;
  b[541] = 1;
  put_text(546, "SH");
  put_text(549, "600100");
  put32(556, 101);
  return b;
}

TEST(EngineClientSlot, FieldsAtTheirOffsets) {
  const auto slot = ReadEngineClientSlot(HandRecord());
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->SlotIndex(), 3);
  EXPECT_EQ(slot->TimeToLive(), 180);
  EXPECT_EQ(slot->InterfaceVersion(), 278);
  EXPECT_EQ(slot->ClientWnd(), 0xA1B2C3D4u);
  EXPECT_EQ(slot->PackageKind(), 7);
  EXPECT_EQ(slot->HostWnd(), 0x01020304u);
  EXPECT_EQ(slot->HostExeName(), "Ym.exe");
  EXPECT_EQ(slot->PackageFolder(), "D:\\Ym");
  EXPECT_EQ(slot->RequestFlag(), 1);
  EXPECT_EQ(slot->RequestMarket(), "SH");
  EXPECT_EQ(slot->RequestCode(), "600100");
  EXPECT_EQ(slot->RequestKind(), 101);
}

TEST(EngineClientSlot, SettersWriteTheSameLayout) {
  EngineClientSlot slot;
  slot.SetSlotIndex(3);
  slot.SetTimeToLive(180);
  slot.SetInterfaceVersion(278);
  slot.SetClientWnd(0xA1B2C3D4);
  slot.SetPackageKind(7);
  slot.SetHostWnd(0x01020304);
  slot.SetHostExeName("Ym.exe");
  slot.SetPackageFolder("D:\\Ym");
  slot.SetVacated(1);
  slot.SetRequestFlag(1);
  slot.SetRequestMarket("SH");
  slot.SetRequestCode("600100");
  slot.SetRequestKind(101);
  const auto hand = HandRecord();
  EXPECT_EQ(std::vector<std::uint8_t>(slot.bytes.begin(), slot.bytes.end()), hand);
}

TEST(EngineClientSlot, ShortRecordIsNothing) {
  const auto hand = HandRecord();
  EXPECT_FALSE(ReadEngineClientSlot(Bytes(hand.data(), 974)));
  EXPECT_TRUE(ReadEngineClientSlot(Bytes(hand.data(), 975)));
}

}  // namespace
}  // namespace tovik::wire
