// The store's switches (REG_QWORD values under <base>\Settings\QuenlixStore) with their defaults, and the
// per-user one-time marks under <base>\Mark.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/registry.h"

// Defaults of the store's settings switches and of its auto-start switches, built before main.
const std::unordered_map<std::string, int64_t>& StoreSettingDefaults();
const std::unordered_map<std::string, int64_t>& AutoStartSwitchDefaults();

// A switch of one of the two tables: the stored REG_QWORD, or the table's default when it is missing or
// of another type. The name must be in one of the tables.
int64_t ReadStoreSwitch(platform::HKEY root, std::string_view name);
// A refused write is logged.
bool WriteStoreSwitch(platform::HKEY root, std::string_view name, int64_t value);

// A per-user one-time mark. The key is resolved at each use, so a mark built before `MultiInst::Init`
// (a static one, say) still lands under the instance's own base key.
class RegistryMark {
 public:
  explicit RegistryMark(std::string name);
  bool IsMarked() const;
  bool SetMarked() const;  // a refused write is logged
  std::string key_path() const;

 private:
  std::string name_;
};
