// The machine facts the device identifier is made from: the hardware address of one network adapter,
// the identity of the first disk that answers, and the processor's brand string. Each comes from a
// source that tests can replace.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace VxMacID {

using MacAddress = std::array<uint8_t, 6>;

struct DiskIdentity {
  std::string serial;
  std::string model;
  std::string firmware;
};

// One network adapter as the system lists it.
struct AdapterInfo {
  std::string name;
  MacAddress address{};
  uint32_t interface_type = 0;  // 6 Ethernet, 23 PPP, 71 wireless, other values otherwise
  int rank = 3;                 // 0 wired PCI, 1 wireless, 2 other wired, 3 unknown (lower is better)
};

struct FingerprintSources {
  // The adapter list in the system's order (empty when it cannot be read).
  std::function<std::vector<AdapterInfo>()> adapters;
  // The identity of the first disk that answers.
  std::function<std::optional<DiskIdentity>()> disk;
  // The processor's brand string (empty when it reports none).
  std::function<std::string()> processor_brand;
};

// The sources in force (the Linux readers unless replaced); replace them before the first device id.
FingerprintSources& Sources();
FingerprintSources LinuxSources();

// Chooses among the adapters: the first becomes the choice whatever its type and rank; later ones
// replace it only when Ethernet or PPP and of a lower rank. No value when nothing was chosen.
std::optional<MacAddress> GetAdaptersMacAddress(const std::vector<AdapterInfo>& adapters);
// Always gives an address: the chosen adapter's, else 1A-2B-3C-4D-5E-6F.
MacAddress GetMacAddress();
std::optional<DiskIdentity> ReadDiskIdentity();
std::string ReadProcessorBrand();

// 12 lower-case hexadecimal characters.
std::string MacToText(const MacAddress& mac);

// ATA identify data (512 bytes): the words' characters, high byte first; trailing spaces removed.
std::string IdentifyWordsToText(const uint8_t* identify, int first_word, int last_word);
// A text of a storage descriptor at `offset` (hexadecimal or plain), optionally pair-swapped, trimmed.
std::string DescriptorStringToText(const std::vector<uint8_t>& descriptor, int offset, bool swap);

}  // namespace VxMacID
