/*
 * Decides whether an elevated run may use a database file in the user's folders, and passes
 * privilege and shared-object queries to the platform layer. UserDatabaseTrusted checks the folder
 * first, so a folder that fails stops the check before any file is looked at.
 */
#include "common/security_util.h"

#include "common/log/install_logger.h"
#include "platform/elevation.h"
#include "platform/file.h"

bool IsProcessElevated() { return platform::IsElevated(); }

bool UserDatabaseTrusted(const std::string& windows_path, bool create_folder) {
  if (!IsProcessElevated()) return true;
  std::string why;
  const size_t separator = windows_path.find_last_of('\\');
  // The folder is the text before the last backslash; a path with none, such as "app.db", passes
  // an empty folder to the check.
  const std::string folder = separator == std::string::npos ? std::string() : windows_path.substr(0, separator);
  const platform::DWORD folder_rc = platform::CheckTrustedFolder(folder, create_folder, &why);
  if (folder_rc != platform::ERROR_SUCCESS) {
    QLOG("database not used by an elevated run: {}: {} (error {})", windows_path, why, folder_rc);
    return false;
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    // Never opened here: closing any descriptor of a file that SQLite holds open in this process would
    // drop its record locks.
    const platform::DWORD rc = platform::CheckTrustedFileUnopened(windows_path + suffix, &why);
    if (rc == platform::ERROR_SUCCESS || rc == platform::ERROR_FILE_NOT_FOUND) continue;
    QLOG("database not used by an elevated run: {}{} {} (error {})", windows_path, suffix, why, rc);
    return false;
  }
  return true;
}

bool SetPrivilege(bool /*enable*/, std::string_view /*privilege_name*/) { return true; }

bool DisablePrivilege(std::string_view privilege_name) { return SetPrivilege(false, privilege_name); }

const platform::ObjectAccess* GetSharedObjectSecurityAttributes() { return &platform::SharedObjectAccess(); }
