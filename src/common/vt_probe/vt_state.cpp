#include "common/vt_probe/vt_state.h"

#include "common/product/multi_inst.h"
#include "common/registry_util.h"

bool SaveVtState(int32_t state) {
  const std::string& key = MultiInst::Instance().base_key();
  if (key.empty()) return false;
  return WriteRegistryQword(platform::HKEY_LOCAL_MACHINE, key, "VtState", state);
}
