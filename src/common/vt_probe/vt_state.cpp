#include "common/vt_probe/vt_state.h"

#include "common/product/multi_inst.h"
#include "common/registry_util.h"

bool SaveVtState(int32_t state, platform::LONG* error) {
  const std::string& key = MultiInst::Instance().base_key();
  if (key.empty()) {
    if (error) *error = platform::ERROR_FILE_NOT_FOUND;
    return false;
  }
  platform::LONG rc = platform::ERROR_SUCCESS;
  const bool written = WriteRegistryQword(platform::HKEY_LOCAL_MACHINE, key, "VtState", state, &rc);
  if (!written) LogRegistryWriteFailure({platform::HKEY_LOCAL_MACHINE, key, "VtState", rc});
  if (error) *error = rc;
  return written;
}
