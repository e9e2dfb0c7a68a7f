// Shared pieces of the downloader's tests: test data, a prefix with a trusted HTTPS server, and a run
// that records what the downloader reported.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download/slicedl/downloader.h"
#include "fixtures/http_server.h"
#include "fixtures/temp_prefix.h"
#include "fixtures/test_ca.h"

namespace slicedl_test {

constexpr int64_t kMiB = 1024 * 1024;

// Bytes that differ at every offset within any range a test uses, so that a byte at a wrong offset shows.
inline std::shared_ptr<const std::string> MakeData(size_t n, uint32_t seed = 1) {
  auto s = std::make_shared<std::string>(n, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  char* p = s->data();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(p + i, &x, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(i);
  return s;
}

// MD5 of `data` as lowercase hexadecimal text.
inline std::string Md5(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x", out[i]);
    hex += b;
  }
  return hex;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::error_code ec;
  auto size = std::filesystem::file_size(p, ec);
  if (!in || ec) return {};
  std::string out(size, '\0');
  in.read(out.data(), static_cast<std::streamsize>(size));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

inline void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// "bytes=<first>-<last>" as numbers; false for another form.
inline bool ParseRange(const std::string& range, int64_t& first, int64_t& last) {
  long long a = 0, b = 0;
  if (std::sscanf(range.c_str(), "bytes=%lld-%lld", &a, &b) != 2) return false;
  first = a;
  last = b;
  return true;
}

// The ranges asked, sorted, less those that lie inside another asked range which starts earlier: the
// tails split off running slices. What remains is the cut (or the resumed ranges) itself.
inline std::vector<std::string> WithoutSplitTails(const std::vector<std::string>& ranges) {
  std::vector<std::string> out;
  for (const auto& r : ranges) {
    int64_t a = 0, b = 0;
    bool tail = false;
    if (ParseRange(r, a, b)) {
      for (const auto& o : ranges) {
        int64_t c = 0, d = 0;
        if (ParseRange(o, c, d) && c < a && b <= d) tail = true;
      }
    }
    if (!tail) out.push_back(r);
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string FormatStamp() {
  static auto t0 = std::chrono::steady_clock::now();
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

// What a run reported.
struct Reports {
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> progress;
  std::vector<int64_t> speed;
  std::vector<slicedl::Result> results;
  std::vector<std::string> verbose;

  size_t SpeedCount() {
    std::lock_guard<std::mutex> l(mu);
    return speed.size();
  }
  std::vector<int64_t> Speeds() {
    std::lock_guard<std::mutex> l(mu);
    return speed;
  }
  std::vector<std::pair<int64_t, int64_t>> Progress() {
    std::lock_guard<std::mutex> l(mu);
    return progress;
  }
  bool VerboseHas(const std::string& text) {
    std::lock_guard<std::mutex> l(mu);
    for (const auto& v : verbose)
      if (v.find(text) != std::string::npos) return true;
    return false;
  }
};

// A prefix whose HTTPS clients trust the test authority, an HTTPS server, and a downloader.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() : server_({.tls = true}) { fixtures::UseTestCa(prefix_.dir()); }

  // Windows path of a file in the prefix's download folder.
  std::string Target(const std::string& name = "pkg.7z") const { return "C:\\ProgramData\\Quenlix\\dl\\" + name; }
  std::filesystem::path Host(const std::string& windows) const { return prefix_.Host(windows); }
  std::filesystem::path TargetHost(const std::string& name = "pkg.7z") const { return Host(Target(name)); }

  // Starts a download with every report recorded.
  std::shared_future<slicedl::Result> Start(slicedl::Downloader& d, const std::string& url, const std::string& target,
                                            Reports& r) {
    d.options().verbose_functor = [&r](const std::string& text) {
      if (getenv("SLICEDL_TEST_VERBOSE")) fprintf(stderr, "%s %s", FormatStamp().c_str(), text.c_str());
      std::lock_guard<std::mutex> l(r.mu);
      r.verbose.push_back(text);
    };
    return d.start(
        url, target,
        [&r](slicedl::Result res) {
          std::lock_guard<std::mutex> l(r.mu);
          r.results.push_back(res);
        },
        [&r](int64_t total, int64_t done) {
          std::lock_guard<std::mutex> l(r.mu);
          r.progress.emplace_back(total, done);
        },
        [&r](int64_t bps) {
          std::lock_guard<std::mutex> l(r.mu);
          r.speed.push_back(bps);
        });
  }

  static slicedl::Result Wait(const std::shared_future<slicedl::Result>& f,
                              std::chrono::seconds timeout = std::chrono::seconds(120)) {
    if (f.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "download did not end in time";
      return slicedl::UNKNOWN_ERROR;
    }
    return f.get();
  }

  // Files left in the target's folder.
  std::vector<std::string> FolderEntries(const std::string& name = "pkg.7z") const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(TargetHost(name).parent_path(), ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Range headers of the GET requests of `path`, in order of arrival.
  std::vector<std::string> GetRanges(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests(path))
      if (r.method == "GET") out.push_back(r.Header("range"));
    return out;
  }

  fixtures::TempPrefix prefix_;
  fixtures::HttpServer server_;
};

}  // namespace slicedl_test
