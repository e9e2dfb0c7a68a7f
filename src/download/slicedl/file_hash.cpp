#include "download/slicedl/file_hash.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <memory>

#include "base/ascii.h"
#include "base/hex.h"
#include "download/slicedl/file_util.h"

namespace slicedl {
namespace {

// The stop is looked at once per piece of this size.
constexpr size_t kPiece = 1024;
// Bytes read and digested at once.
constexpr size_t kBlock = 64 * 1024;

// One digest: start, add, finish into raw bytes.
class Digest {
 public:
  virtual ~Digest() = default;
  virtual bool Add(const unsigned char* data, size_t n) = 0;
  virtual bool Finish(std::string& hex) = 0;
};

class EvpDigest : public Digest {
 public:
  explicit EvpDigest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_, md, nullptr) == 1; }
  ~EvpDigest() override { EVP_MD_CTX_free(ctx_); }
  bool Add(const unsigned char* data, size_t n) override { return ok_ && EVP_DigestUpdate(ctx_, data, n) == 1; }
  bool Finish(std::string& hex) override {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, out, &len) != 1) return false;
    hex = base::HexEncode(out, len);
    return true;
  }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_ = false;
};

class Crc32Digest : public Digest {
 public:
  bool Add(const unsigned char* data, size_t n) override {
    crc_ = crc32(crc_, data, static_cast<uInt>(n));
    return true;
  }
  bool Finish(std::string& hex) override {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08lx", static_cast<unsigned long>(crc_ & 0xffffffffUL));
    hex = buf;
    return true;
  }

 private:
  uLong crc_ = crc32(0L, Z_NULL, 0);
};

std::unique_ptr<Digest> MakeDigest(int type) {
  switch (type) {
    case 0:
      return std::make_unique<EvpDigest>(EVP_md5());
    case 1:
      return std::make_unique<Crc32Digest>();
    case 2:
      return std::make_unique<EvpDigest>(EVP_sha1());
    case 3:
      return std::make_unique<EvpDigest>(EVP_sha256());
    default:
      return nullptr;
  }
}

// Reads `stream` from where it stands to its end in blocks of kBlock bytes (large reads go straight
// into the block, past the stream's buffer) and digests each block whole. The stop events are looked
// at once for every 1024-byte piece before the piece is used, so a stop still interrupts a long
// calculation at once, without a read and a digest call per 1024 bytes.
Result Run(Digest& digest, FILE* stream, const Options* options, std::string& out) {
  std::unique_ptr<unsigned char[]> block(new unsigned char[kBlock]);
  for (;;) {
    size_t n = std::fread(block.get(), 1, kBlock, stream);
    if (n == 0) {
      // The end of the file, or a read error: only the first is a digest of the whole file.
      if (std::ferror(stream)) {
        std::clearerr(stream);
        return CALCULATE_HASH_FAILED;
      }
      std::string hex;
      if (!digest.Finish(hex)) return CALCULATE_HASH_FAILED;
      out = hex;
      return SUCCESSED;
    }
    if (options) {
      for (size_t piece = 0; piece < n; piece += kPiece) {
        if (options->StopRequested()) return CANCELED;
      }
    }
    if (!digest.Add(block.get(), n)) return CALCULATE_HASH_FAILED;
  }
}

Result ByStream(int type, FILE* stream, const Options* options, std::string& out) {
  if (!stream) return CALCULATE_HASH_FAILED;
  auto digest = MakeDigest(type);
  if (!digest) return CALCULATE_HASH_FAILED;
  if (fseeko(stream, 0, SEEK_SET) != 0) return CALCULATE_HASH_FAILED;
  return Run(*digest, stream, options, out);
}

Result ByPath(int type, const std::string& path, const Options* options, std::string& out) {
  auto digest = MakeDigest(type);
  if (!digest) return CALCULATE_HASH_FAILED;
  FILE* f = OpenFile(path, "rb");
  if (!f) return CALCULATE_HASH_FAILED;
  Result r = Run(*digest, f, options, out);
  std::fclose(f);
  return r;
}

}  // namespace

Result CalcFileMd5(const std::string& path, const Options* options, std::string& out) { return ByPath(0, path, options, out); }
Result CalcStreamMd5(FILE* stream, const Options* options, std::string& out) { return ByStream(0, stream, options, out); }
Result CalcFileCrc32(const std::string& path, const Options* options, std::string& out) { return ByPath(1, path, options, out); }
Result CalcStreamCrc32(FILE* stream, const Options* options, std::string& out) { return ByStream(1, stream, options, out); }
Result CalcFileSha1(const std::string& path, const Options* options, std::string& out) { return ByPath(2, path, options, out); }
Result CalcStreamSha1(FILE* stream, const Options* options, std::string& out) { return ByStream(2, stream, options, out); }
Result CalcFileSha256(const std::string& path, const Options* options, std::string& out) { return ByPath(3, path, options, out); }
Result CalcStreamSha256(FILE* stream, const Options* options, std::string& out) { return ByStream(3, stream, options, out); }

Result CalcStreamHash(int hash_type, FILE* stream, const Options* options, std::string& out) {
  return ByStream(hash_type, stream, options, out);
}

Result CalcFileHash(int hash_type, const std::string& path, const Options* options, std::string& out) {
  return ByPath(hash_type, path, options, out);
}

bool ContentMd5Matches(const std::string& content_md5, const std::string& md5_hex) {
  if (md5_hex.size() != 32) return false;
  if (content_md5.size() == 32 && base::EqualsIgnoreAsciiCase(content_md5, md5_hex)) return true;
  unsigned char raw[16];
  for (int i = 0; i < 16; ++i) raw[i] = static_cast<unsigned char>(std::stoi(md5_hex.substr(i * 2, 2), nullptr, 16));
  unsigned char b64[32];
  int n = EVP_EncodeBlock(b64, raw, 16);
  return n > 0 && content_md5 == std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

}  // namespace slicedl
