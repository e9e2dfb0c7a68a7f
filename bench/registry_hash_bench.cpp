// Registry calls against raw SQLite statements doing the same work (one transaction each), and file
// MD5 against a one-shot digest of the same bytes in memory.
#include <openssl/evp.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/hash_util.h"
#include "common/registry_util.h"
#include "platform/prefix.h"
#include "platform/registry.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Key name for operation i is the decimal number with a leading v, so 12 gives v12; the registry
// and SQLite loops both use it, so each backend stores the same names.
static std::string Name(int i) {
  std::string s = std::to_string(i);
  s.insert(s.begin(), 'v');
  return s;
}

int main(int argc, char** argv) {
  const int ops = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::string tmpl = (fs::temp_directory_path() / "quenlix-bench-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so afterwards tmpl holds the created
  // directory's path; on failure the bench exits with 1.
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  setenv("QUENLIX_PREFIX", dir.c_str(), 1);
  platform::ReloadPrefix();

  // Registry: write then read one REG_QWORD per call.
  auto start = Clock::now();
  for (int i = 0; i < ops; ++i) WriteRegistryQword(platform::HKEY_LOCAL_MACHINE, "Software\\Bench", Name(i), i);
  // Mean seconds per call: the total over ops, so 2000 writes taking 0.5 s give 250 microseconds.
  const double reg_write = Seconds(start) / ops;
  start = Clock::now();
  int64_t sum = 0;
  // Each read adds back the i stored under Name(i), so when every value is found this loop adds 0
  // + 1 + ... + (ops - 1); a missing value adds the default 0.
  for (int i = 0; i < ops; ++i) sum += ReadRegistryQword(platform::HKEY_LOCAL_MACHINE, "Software\\Bench", Name(i), 0);
  const double reg_read = Seconds(start) / ops;

  // Peer: the same rows through plain SQLite, WAL, one transaction per write.
  sqlite3* db = nullptr;
  sqlite3_open((dir / "peer.db").c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
               "CREATE TABLE t (k TEXT PRIMARY KEY, v BLOB)", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  // INSERT OR REPLACE makes a second write of the same key overwrite the row instead of failing.
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t VALUES (?, ?)", -1, &ins, nullptr);
  start = Clock::now();
  for (int i = 0; i < ops; ++i) {
    const std::string k = Name(i);
    // Each row gets its own BEGIN IMMEDIATE and COMMIT, so every write pays for a full commit.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // SQLITE_TRANSIENT makes SQLite copy the key, since k is destroyed at the end of each
    // iteration.
    sqlite3_bind_text(ins, 1, k.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 2, i);
    sqlite3_step(ins);
    // The reset lets the one prepared statement be stepped again on the next iteration.
    sqlite3_reset(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  const double raw_write = Seconds(start) / ops;
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?", -1, &sel, nullptr);
  start = Clock::now();
  for (int i = 0; i < ops; ++i) {
    const std::string k = Name(i);
    sqlite3_bind_text(sel, 1, k.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(sel) == SQLITE_ROW) sum += sqlite3_column_int64(sel, 0);
    sqlite3_reset(sel);
  }
  const double raw_read = Seconds(start) / ops;
  // Both statements are finalized before the connection is closed.
  sqlite3_finalize(ins);
  sqlite3_finalize(sel);
  sqlite3_close(db);

  std::printf("registry write: %.1f us/call, raw SQLite %.1f us, ratio %.2f\n", reg_write * 1e6, raw_write * 1e6,
              reg_write / raw_write);
  std::printf("registry read:  %.1f us/call, raw SQLite %.1f us, ratio %.2f\n", reg_read * 1e6, raw_read * 1e6,
              reg_read / raw_read);

  // MD5 of a 256 MiB file against a one-shot digest of the same bytes in memory.
  const size_t size = size_t{256} << 20;
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 2654435761u >> 13);
  const fs::path file = dir / "big.bin";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the timed read.
  std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
  start = Clock::now();
  const auto digest = Md5OfHostFile(file);
  const double file_s = Seconds(start);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  start = Clock::now();
  EVP_Digest(data.data(), size, out, &out_len, EVP_md5(), nullptr);
  const double mem_s = Seconds(start);
  // Rates divide by 1e6, so they are in decimal megabytes per second; a ratio above 1 means
  // hashing the file is slower.
  std::printf("md5 of file: %.0f MB/s, in-memory one-shot %.0f MB/s, ratio %.2f (%s)\n", size / file_s / 1e6,
              size / mem_s / 1e6, file_s / mem_s, digest ? digest->c_str() : "no value");
  fs::remove_all(dir);
  // Both read loops add 0 to ops-1, so the expected sum is twice that total: ops = 3 gives 2 * 3 =
  // 6; any other sum returns 2.
  return sum == 2 * (static_cast<int64_t>(ops) * (ops - 1) / 2) ? 0 : 2;
}
