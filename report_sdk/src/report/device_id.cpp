/*
 * Makes a 16-byte device id from MD5 digests of the MAC text, the disk identity and the processor
 * brand. It reuses the id stored in a profile file while the stored digests still match.
 * GetSeqDeviceIdHex runs MakeDeviceId once per process, and MakeDeviceId maps a named section
 * shared by one executable's processes. The process that moves the section's state from free to
 * busy runs GenerateId straight into the section, while the others poll until done or until
 * GenerationWait ends. The result is cached as hex.
 */
#include "report/device_id.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/ascii.h"
#include "base/hex.h"
#include "platform/executable.h"
#include "platform/object_access.h"
#include "platform/prefix.h"
#include "platform/shm/named_objects.h"
#include "report/fingerprint.h"
#include "report/utils/tallyoutils.h"

namespace VxMacID {
namespace {

// Returns the 32-character hex MD5 of the text. When digest_out is given, the 16 raw bytes are
// copied there too.
std::string Md5Hex(const std::string& text, uint8_t* digest_out = nullptr) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  if (digest_out) std::memcpy(digest_out, digest, 16);
  return base::HexEncode(digest, 16);
}

}  // namespace

std::string CSeqIDGenerator::ProfilePath() {
  std::string appdata = utils::GetAppDataDir();
  return platform::JoinWindowsPath(platform::JoinWindowsPath(appdata, "Halvern\\tallyo"), "GlobalMgr.db");
}

bool CSeqIDGenerator::GenerateId() {
  auto& src = Sources();
  std::string mac_text = MacToText(GetMacAddress());
  // An unset hook counts as absent, as does an empty brand, and an absent source gives an empty
  // digest.
  std::optional<DiskIdentity> disk = src.disk ? src.disk() : std::nullopt;
  std::string disk_text = disk ? disk->serial + disk->model + disk->firmware : std::string();
  bool have_disk = disk.has_value();
  std::string brand = src.processor_brand ? src.processor_brand() : std::string();
  bool have_brand = !brand.empty();

  std::string mac_hash = Md5Hex(mac_text);
  std::string disk_hash = have_disk ? Md5Hex(disk_text) : std::string();
  std::string cpu_hash = have_brand ? Md5Hex(brand) : std::string();

  std::string path = ProfilePath();
  bool have_file = utils::CreateDirectories(path.substr(0, path.rfind('\\')));
  // The file is read and rewritten under its lock, so that two processes of different executables
  // never interleave their writes.
  std::optional<utils::ProfileLock> lock;
  bool existed = false;
  if (have_file) {
    lock.emplace(path);
    auto host = platform::ToHostPath(path);
    std::error_code ec;
    // A path with no host form, or with no regular file, skips the reuse check and forces a new
    // id.
    existed = host && std::filesystem::is_regular_file(*host, ec);
    if (!host) have_file = false;
  }

  bool brand_rule = false;
  if (existed) {
    auto get = [&](const char* key) {
      std::string v = utils::ReadProfileString(path, "Profile", key, "");
      if (v.size() > 32) v.resize(32);
      return v;
    };
    std::string c1 = get("config1"), c2 = get("config2"), c3 = get("config3"), c4 = get("config4");
    long c5 = std::strtol(utils::ReadProfileString(path, "Profile", "config5", "0").c_str(), nullptr, 10);
    // A match needs the processor digest to agree, plus either the MAC digest or the disk digest,
    // compared without regard to case.
    bool match = base::EqualsIgnoreAsciiCase(c4, cpu_hash) && (base::EqualsIgnoreAsciiCase(c2, mac_hash) || base::EqualsIgnoreAsciiCase(c3, disk_hash));
    if (c1.size() == 32) {
      if (match) {
        uint8_t previous = 0;
        // Each hex pair becomes one byte of id_, and a pair holding a non-hex digit repeats the
        // previous byte (0 for the first).
        for (int i = 0; i < 16; ++i) {
          int hi = base::HexDigitValue(c1[2 * i]), lo = base::HexDigitValue(c1[2 * i + 1]);
          if (hi >= 0 && lo >= 0) previous = static_cast<uint8_t>(hi * 16 + lo);
          id_[i] = previous;
        }
      }
      // stored counts the non-empty digests in the file, and present counts the sources available
      // now, with MAC always counted.
      int stored = !c2.empty() + !c3.empty() + !c4.empty();
      int present = 1 + have_disk + have_brand;
      bool reuse;
      // In the first branch an id is reused only with a match and present <= stored, so stored 2
      // with present 3 makes a new id. The else branch (config5 0, a brand present, MAC and disk
      // not both stored, and stored <= present < 3) always makes a new id that includes the brand.
      if (c5 != 0 || !have_brand || (!c2.empty() && !c3.empty()) || present == 3 || present < stored) {
        reuse = match && present <= stored;
      } else {
        reuse = false;
        brand_rule = true;
      }
      if (reuse) return true;
    }
  }

  std::string material = mac_text;
  if (have_disk) material += disk_text;
  if (brand_rule) material += brand;
  // Md5Hex writes the raw digest into id_ and returns the hex form that is saved as config1.
  std::string id_hex = Md5Hex(material, id_);

  if (have_file) {
    // The file is rewritten with config5=1, so later runs always take the first branch above.
    std::string text = "[Profile]\r\nconfig1=" + id_hex + "\r\nconfig2=" + mac_hash + "\r\nconfig3=" + disk_hash +
                       "\r\nconfig4=" + cpu_hash + "\r\nconfig5=1\r\n";
    utils::WriteFileAtomically(path, text, /*durable=*/true);
  }
  // Without a usable profile the id is still made, but it is not saved.
  return true;
}

// Each executable path gets its own section name, because the path's MD5 is part of the name.
std::string SectionObjectNameFor(const std::string& exe_path) { return "Global\\VxGuid_" + Md5Hex(exe_path); }

std::string SectionObjectName() { return SectionObjectNameFor(platform::ExecutableHostPath().string()); }

namespace {
std::atomic<bool> g_made_here{false};
}

bool MadeInThisProcess() { return g_made_here.load(); }

namespace {

// Maps the section of this executable: a named object that the first live process of the executable
// makes, zeroed, and that goes with the last one (at the latest when it exits).
SharedSection* MapSection() {
  static auto* section = new platform::SharedObjectFile();  // held until the process ends
  if (section->Open(SectionObjectName(), sizeof(SharedSection), platform::SharedObjectFile::Mode::kCreateOrOpen) !=
          platform::SharedObjectFile::Status::kOk ||
      section->size() < sizeof(SharedSection)) {
    section->Close();
    return nullptr;
  }
  return static_cast<SharedSection*>(section->data());
}

std::string g_device_id;
std::once_flag g_device_id_once;

void MakeDeviceId() {
  SharedSection* section = MapSection();
  SharedSection local{};
  // With no section, a zeroed local copy reads as free, so this process takes the maker path.
  if (!section) section = &local;  // no shared memory: this process makes its own
  std::atomic_ref<int32_t> state(section->state);
  int32_t expected = kStateFree;
  uint8_t id[16];
  // Only the process that swaps free to busy makes the id. It publishes done after writing, so the
  // others copy a finished id.
  if (state.compare_exchange_strong(expected, kStateBusy)) {
    CSeqIDGenerator(section->id).GenerateId();
    g_made_here.store(true);
    std::memcpy(id, section->id, 16);
    state.exchange(kStateDone);
  } else {
    auto deadline = std::chrono::steady_clock::now() + GenerationWait();
    while (state.load() == kStateBusy && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (state.load() == kStateBusy) {
      // The maker did not finish in time (it may have died): make the id here and publish it.
      CSeqIDGenerator(section->id).GenerateId();
      g_made_here.store(true);
      state.exchange(kStateDone);
    }
    std::memcpy(id, section->id, 16);
  }
  g_device_id = base::HexEncode(id, 16);
}

}  // namespace
}  // namespace VxMacID

const std::string& GetSeqDeviceIdHex() {
  // call_once makes the id once even with concurrent callers, and later calls return the cached
  // string.
  std::call_once(VxMacID::g_device_id_once, VxMacID::MakeDeviceId);
  return VxMacID::g_device_id;
}
