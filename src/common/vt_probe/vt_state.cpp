/*
 * Writes the virtualisation state "VtState" under the product's base key of HKEY_LOCAL_MACHINE, as
 * a REG_QWORD or a REG_DWORD. Both public writers go through one helper that resolves the key,
 * writes and logs a refusal.
 */
#include "common/vt_probe/vt_state.h"

#include "common/product/multi_inst.h"
#include "common/registry_util.h"

namespace {

enum class VtStateType { kQword, kDword };

// Writes "VtState" = state with the given type and logs a refusal.
bool WriteVtState(VtStateType type, int32_t state, platform::LONG* error) {
  const std::string& key = MultiInst::Instance().base_key();
  // Without a base key nothing is written or logged, and the caller sees ERROR_FILE_NOT_FOUND.
  if (key.empty()) {
    if (error) *error = platform::ERROR_FILE_NOT_FOUND;
    return false;
  }
  platform::LONG rc = platform::ERROR_SUCCESS;
  // The DWORD branch casts to unsigned; through SaveVtStateDword only 0 or 1 reach it.
  const bool written =
      type == VtStateType::kDword
          ? WriteRegistryDword(platform::HKEY_LOCAL_MACHINE, key, "VtState", static_cast<uint32_t>(state), &rc)
          : WriteRegistryQword(platform::HKEY_LOCAL_MACHINE, key, "VtState", state, &rc);
  if (!written) LogRegistryWriteFailure({platform::HKEY_LOCAL_MACHINE, key, "VtState", rc});
  if (error) *error = rc;
  return written;
}

}  // namespace

bool SaveVtState(int32_t state, platform::LONG* error) { return WriteVtState(VtStateType::kQword, state, error); }

bool SaveVtStateDword(bool enabled, platform::LONG* error) {
  return WriteVtState(VtStateType::kDword, enabled ? 1 : 0, error);
}
