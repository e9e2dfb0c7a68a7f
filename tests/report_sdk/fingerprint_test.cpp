/*
 * Tests how one MAC address is chosen from a list of network adapters, how an address becomes
 * text, what address comes back when no adapters are found, and how drive identity words and
 * descriptor strings become text. In the cases below, adapter choice keeps the first adapter. It
 * replaces that adapter only with one of the types the comments mark as Ethernet or PPP, and only
 * when that adapter has a lower rank. The text helpers keep or trim spaces, swap byte pairs when
 * asked, and give an empty string for a control character.
 */
#include "report/fingerprint.h"

#include <gtest/gtest.h>

namespace {

using VxMacID::AdapterInfo;
using VxMacID::MacAddress;

// Builds an adapter whose address differs from the others only in its last byte, so each case can
// name the chosen adapter by that byte alone.
AdapterInfo Adapter(uint8_t last, uint32_t type, int rank) {
  AdapterInfo a;
  a.address = MacAddress{0, 1, 2, 3, 4, last};
  a.interface_type = type;
  a.rank = rank;
  return a;
}

TEST(Fingerprint, AdapterChoice) {
  struct Case {
    std::vector<AdapterInfo> adapters;
    std::optional<uint8_t> chosen;
  } cases[] = {
      {{}, std::nullopt},
      {{Adapter(1, 71, 1), Adapter(2, 6, 0)}, 2},                     // wired PCI beats wireless
      {{Adapter(1, 6, 0), Adapter(2, 6, 0)}, 1},                      // same rank: the first stays
      {{Adapter(1, 24, 3), Adapter(2, 71, 1)}, 1},                    // only Ethernet or PPP replace
      {{Adapter(1, 24, 3), Adapter(2, 23, 2), Adapter(3, 6, 0)}, 3},  // PPP, then a better wired one
  };
  for (const auto& c : cases) {
    // The chosen address is checked through its last byte; the empty list must give no address at
    // all.
    auto mac = VxMacID::GetAdaptersMacAddress(c.adapters);
    ASSERT_EQ(mac.has_value(), c.chosen.has_value());
    if (mac) {
      EXPECT_EQ((*mac)[5], *c.chosen);
    }
  }
  // Each byte becomes two lowercase hex digits, with no separator between bytes.
  EXPECT_EQ(VxMacID::MacToText(MacAddress{0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F}), "1a2b3c4d5e6f");
}

TEST(Fingerprint, FallbackAddressWithoutAdapters) {
  // Sources() hands out a mutable reference, so the test copies it, swaps in an adapter source
  // that finds nothing, and puts the copy back afterwards so later tests see the real sources.
  auto saved = VxMacID::Sources();
  VxMacID::Sources().adapters = [] { return std::vector<AdapterInfo>{}; };
  EXPECT_EQ(VxMacID::MacToText(VxMacID::GetMacAddress()), "1a2b3c4d5e6f");
  VxMacID::Sources() = saved;
}

TEST(Fingerprint, IdentifyWordsKeepLeadingSpaces) {
  uint8_t id[512] = {};
  const char serial[] = "  AB12              ";  // 20 characters, high byte first per word
  // Each 16-bit word holds its first character in the high byte, so serial[2i] goes to the odd
  // index of word 10+i and serial[2i+1] to the even one. Words 10 through 19 then carry all 20
  // characters, and the decoded text keeps its two leading spaces but drops the trailing ones.
  for (int i = 0; i < 10; ++i) {
    id[2 * (10 + i) + 1] = static_cast<uint8_t>(serial[2 * i]);
    id[2 * (10 + i)] = static_cast<uint8_t>(serial[2 * i + 1]);
  }
  EXPECT_EQ(VxMacID::IdentifyWordsToText(id, 10, 19), "  AB12");
}

TEST(Fingerprint, DescriptorStrings) {
  // The text sits at offset 8 of 64 zero bytes, and the offset argument 8 points the decoder at
  // it; offset 0 lands on a zero byte and gives an empty string.
  auto descriptor = [](const std::string& text) {
    std::vector<uint8_t> d(64, 0);
    std::copy(text.begin(), text.end(), d.begin() + 8);
    return d;
  };
  // 16 hexadecimal digits decode to 8 characters, then pairs are swapped.
  EXPECT_EQ(VxMacID::DescriptorStringToText(descriptor("3132333435363738"), 8, true), "21436587");
  // A plain 15-character serial loses its last character in the swap.
  EXPECT_EQ(VxMacID::DescriptorStringToText(descriptor("WD-ABCDEFGHIJKL"), 8, true), "DWA-CBEDGFIHKJ");
  // With swapping off, the spaces around the text are trimmed and nothing else changes.
  EXPECT_EQ(VxMacID::DescriptorStringToText(descriptor("  Model X  "), 8, false), "Model X");
  EXPECT_EQ(VxMacID::DescriptorStringToText(descriptor("abc"), 0, false), "");
  // A control character inside the text makes the whole result empty, not just cut at that
  // character.
  EXPECT_EQ(VxMacID::DescriptorStringToText(descriptor("a\x01z"), 8, false), "");
}

}  // namespace
