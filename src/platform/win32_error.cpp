/*
 * Translates a Linux errno into the Windows error numbers of the platform header with one switch,
 * so file and process failures can be reported in Windows terms. Several errnos share one Windows
 * error, and the result keeps the header's numbering.
 */
#include "platform/win32_error.h"

#include <cerrno>

namespace platform {

DWORD Win32ErrorFromErrno(int err) {
  // Starts at ERROR_GEN_FAILURE, so any errno without a case below returns 31, the same value EIO
  // gets.
  LONG e = ERROR_GEN_FAILURE;
  switch (err) {
    case 0: e = ERROR_SUCCESS; break;
    case ENOENT: e = ERROR_FILE_NOT_FOUND; break;
    case ENOTDIR: e = ERROR_PATH_NOT_FOUND; break;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY: e = ERROR_ACCESS_DENIED; break;
    case EBADF: e = ERROR_INVALID_HANDLE; break;
    case ENOMEM:
    case EAGAIN: e = ERROR_NOT_ENOUGH_MEMORY; break;
    case EINVAL: e = ERROR_INVALID_PARAMETER; break;
    case EEXIST: e = ERROR_FILE_EXISTS; break;
    case ENOTEMPTY: e = ERROR_DIR_NOT_EMPTY; break;
    case ENOSPC:
    case EDQUOT: e = ERROR_DISK_FULL; break;
    case EFBIG: e = ERROR_FILE_TOO_LARGE; break;
    case EXDEV: e = ERROR_NOT_SAME_DEVICE; break;
    case EBUSY: e = ERROR_SHARING_VIOLATION; break;
    case EIO: e = ERROR_GEN_FAILURE; break;
    case ENOEXEC:
    case ELIBBAD: e = ERROR_BAD_EXE_FORMAT; break;
    case E2BIG:
    case ENAMETOOLONG: e = ERROR_FILENAME_EXCED_RANGE; break;
    case ELOOP: e = ERROR_CANT_RESOLVE_FILENAME; break;
    case ETIMEDOUT: e = WAIT_TIMEOUT; break;
    default: break;
  }
  return static_cast<DWORD>(e);
}

}  // namespace platform
