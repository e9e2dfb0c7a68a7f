// Digests of files for the downloader: MD5, CRC-32, SHA-1 and SHA-256 as lowercase hexadecimal text.
//
// Files are read in 64 KiB blocks; with options given, the stop events (the run's and the caller's) are
// looked at for every 1024-byte piece before it is used, and a signalled one ends the calculation with
// CANCELED. A file that cannot be
// opened, a missing stream or a read error gives CALCULATE_HASH_FAILED. The output is written only on
// success. Paths are Windows paths of the prefix (see slicedl/file_util.h).
#pragma once

#include <cstdio>
#include <string>

#include "download/slicedl/options.h"

namespace slicedl {

Result CalcFileMd5(const std::string& path, const Options* options, std::string& out);
Result CalcStreamMd5(FILE* stream, const Options* options, std::string& out);
Result CalcFileCrc32(const std::string& path, const Options* options, std::string& out);
Result CalcStreamCrc32(FILE* stream, const Options* options, std::string& out);
Result CalcFileSha1(const std::string& path, const Options* options, std::string& out);
Result CalcStreamSha1(FILE* stream, const Options* options, std::string& out);
Result CalcFileSha256(const std::string& path, const Options* options, std::string& out);
Result CalcStreamSha256(FILE* stream, const Options* options, std::string& out);

// By `hash_type` (0 MD5, 1 CRC-32, 2 SHA-1, 3 SHA-256); another type gives CALCULATE_HASH_FAILED.
Result CalcStreamHash(int hash_type, FILE* stream, const Options* options, std::string& out);
Result CalcFileHash(int hash_type, const std::string& path, const Options* options, std::string& out);

// True when `content_md5` (a Content-MD5 header: Base64 of the 16 digest bytes; 32 hexadecimal digits
// are accepted as well) names the digest whose hexadecimal text is `md5_hex`.
bool ContentMd5Matches(const std::string& content_md5, const std::string& md5_hex);

}  // namespace slicedl
