// File digests against libcrypto and zlib; stops between pieces; read errors.
#include "download/slicedl/file_hash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>

#include "slicedl_test_util.h"

namespace {

using namespace slicedl_test;

std::string Reference(int type, const std::string& data) {
  if (type == 1) {
    char buf[16];
    uLong c = crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    std::snprintf(buf, sizeof buf, "%08lx", c);
    return buf;
  }
  const EVP_MD* md = type == 0 ? EVP_md5() : type == 2 ? EVP_sha1() : EVP_sha256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x", out[i]);
    hex += b;
  }
  return hex;
}

using PathFn = slicedl::Result (*)(const std::string&, const slicedl::Options*, std::string&);
using StreamFn = slicedl::Result (*)(FILE*, const slicedl::Options*, std::string&);
struct Digest {
  int type;
  PathFn by_path;
  StreamFn by_stream;
};
const Digest kDigests[] = {
    {0, slicedl::CalcFileMd5, slicedl::CalcStreamMd5},
    {1, slicedl::CalcFileCrc32, slicedl::CalcStreamCrc32},
    {2, slicedl::CalcFileSha1, slicedl::CalcStreamSha1},
    {3, slicedl::CalcFileSha256, slicedl::CalcStreamSha256},
};

TEST(FileHash, MatchesLibcryptoAndZlibOverPathsAndStreams) {
  fixtures::TempPrefix prefix;
  for (size_t size : {0, 1, 1023, 1024, 1025, 3000, 1 << 20}) {
    auto data = MakeData(size, static_cast<uint32_t>(size));
    std::string win = "C:\\h\\f" + std::to_string(size);
    WriteFile(prefix.Host(win), *data);
    for (const Digest& d : kDigests) {
      std::string expected = Reference(d.type, *data);
      std::string out = "untouched";
      ASSERT_EQ(d.by_path(win, nullptr, out), slicedl::SUCCESSED);
      EXPECT_EQ(out, expected) << d.type << " " << size;
      FILE* f = std::fopen(prefix.Host(win).c_str(), "rb");
      std::fseek(f, 7, SEEK_SET);  // a stream is digested from its beginning
      std::string out2;
      ASSERT_EQ(d.by_stream(f, nullptr, out2), slicedl::SUCCESSED);
      EXPECT_EQ(out2, expected);
      std::fclose(f);
    }
  }
}

TEST(FileHash, FailuresLeaveTheOutputAlone) {
  fixtures::TempPrefix prefix;
  std::filesystem::create_directories(prefix.Host("C:\\h\\folder"));
  for (const Digest& d : kDigests) {
    std::string out = "untouched";
    EXPECT_EQ(d.by_path("C:\\h\\missing", nullptr, out), slicedl::CALCULATE_HASH_FAILED);
    EXPECT_EQ(d.by_stream(nullptr, nullptr, out), slicedl::CALCULATE_HASH_FAILED);
    // A folder opens for reading but every read fails: a read error is no digest.
    EXPECT_EQ(d.by_path("C:\\h\\folder", nullptr, out), slicedl::CALCULATE_HASH_FAILED);
    EXPECT_EQ(out, "untouched");
  }
  std::string out;
  EXPECT_EQ(slicedl::CalcFileHash(7, "C:\\h\\missing", nullptr, out), slicedl::CALCULATE_HASH_FAILED);
}

// A stream over memory, read at most 8 KiB at a time, that can fail its reads or signal a stop after a
// number of reads.
constexpr size_t kCookieRead = 8192;
struct CookieState {
  std::string data;
  size_t pos = 0;
  int reads = 0;
  int fail_at_read = -1;
  int stop_at_read = -1;
  slicedl::StopEvent* stop = nullptr;
};

FILE* OpenCookie(CookieState& st) {
  cookie_io_functions_t io{};
  io.read = [](void* c, char* buf, size_t n) -> ssize_t {
    auto* s = static_cast<CookieState*>(c);
    ++s->reads;
    if (s->reads == s->fail_at_read) return -1;
    if (s->reads == s->stop_at_read && s->stop) s->stop->Signal();
    size_t k = std::min({n, kCookieRead, s->data.size() - s->pos});
    std::memcpy(buf, s->data.data() + s->pos, k);
    s->pos += k;
    return static_cast<ssize_t>(k);
  };
  io.seek = [](void* c, off64_t* off, int whence) -> int {
    auto* s = static_cast<CookieState*>(c);
    if (whence == SEEK_SET) s->pos = static_cast<size_t>(*off);
    *off = static_cast<off64_t>(s->pos);
    return 0;
  };
  FILE* f = fopencookie(&st, "r", io);
  return f;
}

TEST(FileHash, ReadErrorInTheMiddleFails) {
  CookieState st;
  st.data = *MakeData(10000);
  st.fail_at_read = 2;  // the stream reads 8 KiB at a time: the second read is in the middle
  FILE* f = OpenCookie(st);
  std::string out = "untouched";
  EXPECT_EQ(slicedl::CalcStreamMd5(f, nullptr, out), slicedl::CALCULATE_HASH_FAILED);
  EXPECT_EQ(out, "untouched");
  std::fclose(f);
}

TEST(FileHash, StopBetweenPiecesCancels) {
  slicedl::Options options;
  for (bool user_event : {false, true}) {
    slicedl::StopEvent user;
    options.stop_event->Reset();
    options.user_stop_event = user_event ? &user : nullptr;
    CookieState st;
    st.data = *MakeData(400000);  // read 8 KiB at a time: the stop comes with the third of 49 reads
    st.stop = user_event ? &user : options.stop_event.get();
    st.stop_at_read = 3;
    FILE* f = OpenCookie(st);
    std::string out = "untouched";
    EXPECT_EQ(slicedl::CalcStreamSha256(f, &options, out), slicedl::CANCELED);
    EXPECT_EQ(out, "untouched");
    // Noticed before the bytes that came with it are used: within the block being read (64 KiB).
    EXPECT_LE(st.reads, 3 + 64 * 1024 / 8192);
    std::fclose(f);
  }
  // Stopped before it starts: an empty input still has its digest, any other is cancelled.
  fixtures::TempPrefix prefix;
  WriteFile(prefix.Host("C:\\h\\empty"), "");
  WriteFile(prefix.Host("C:\\h\\one"), "x");
  options.user_stop_event = nullptr;
  options.stop_event->Signal();
  std::string out;
  EXPECT_EQ(slicedl::CalcFileMd5("C:\\h\\empty", &options, out), slicedl::SUCCESSED);
  EXPECT_EQ(out, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(slicedl::CalcFileMd5("C:\\h\\one", &options, out), slicedl::CANCELED);
}

TEST(FileHash, ContentMd5IsBase64OfTheDigest) {
  // MD5("") = d41d8cd98f00b204e9800998ecf8427e, Base64 1B2M2Y8AsgTpgAmY7PhCfg==
  const std::string hex = "d41d8cd98f00b204e9800998ecf8427e";
  EXPECT_TRUE(slicedl::ContentMd5Matches("1B2M2Y8AsgTpgAmY7PhCfg==", hex));
  EXPECT_TRUE(slicedl::ContentMd5Matches("D41D8CD98F00B204E9800998ECF8427E", hex));
  EXPECT_FALSE(slicedl::ContentMd5Matches("1b2m2y8asgtpgamy7phcfg==", hex));
  EXPECT_FALSE(slicedl::ContentMd5Matches("", hex));
}

}  // namespace
