// The OEM table (the client-update reply cached per channel in "OTable.db") and the machine-wide
// edition counter "OemCounter" (one bit per edition that installed the product).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tool/client_update.h"
#include "tool/local_db.h"

namespace oem {

// "oem.channel.client_update_info.<channel id>"
std::string ClientUpdateInfoKey(uint64_t channel_id);

class OemTable : public config_table::ConfigTable {
 public:
  // Opens "OTable.db" in the db folder.
  OemTable();

  // The cached reply of a channel. The database is a per-user file that elevated runs read, so its
  // entry is read as strictly as a fresh reply (plain component names, MD5s of 32 hexadecimal digits);
  // empty when there is none, it does not read, or the cache may not steer this process (CacheTrusted).
  std::optional<data::ClientUpdateInfo> GetClientUpdateInfo(uint64_t channel_id);
  // Whether the cached lists may steer this process: always when it is not elevated; when it is, only
  // when the database was opened and no user other than root and the running user can change it (its
  // file, its journal files and its folder, LocalDbTrusted). Logs why when not.
  bool CacheTrusted() const;
  // Replaces the channel's entry; a failed write is not reported (an elevated process whose database
  // failed the check writes nothing).
  void SetClientUpdateInfo(uint64_t channel_id, const data::ClientUpdateInfo& info);
};

}  // namespace oem

// ORs the edition's bit ("pmo" 1, "ovq" 2, "Ravel" 4, "hublogame" 8) into HKLM\<base key>\OemCounter
// (REG_QWORD), once per process: later calls, also with another key, do nothing. A counter stored with
// another type counts as 0 and is replaced by a REG_QWORD; nothing is written when the bit is already
// set.
void UpdateOemCounter(const std::string& edition);
// Lets a test call UpdateOemCounter again.
void ResetOemCounterForTesting();
