// The slices of one download and its temporary file: resuming from the index file beside the target,
// cutting afresh, flushing, the index file, the completeness and digest checks, and the final move.
//
// Files beside a target "<T>": the temporary file "<T>.slicedl" (always at the file's full size, each
// slice's bytes at its own offsets) and the index file "<T>.sdlindex": the 29-byte signature
// "SLICEDL:SEGMENT-DOWNLOAD(2.0)" followed by one compact JSON object (keys in ascending order):
// content_md5, file_size, redirect_url, slices [{begin, capacity, end, index}], target_tmp_file_path,
// update_time (seconds since 1970), url, validator (the file's ETag, else its Last-Modified). An index
// without a validator (older, or of a server that sends none) loads only when the finished file's
// digest will be checked; otherwise nothing shows that its bytes are of the file the server has now. The slices are listed in the order of their offsets; a slice split
// off the tail of another follows it, with a number of its own.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download/slicedl/options.h"

namespace slicedl {

class Slice;
class TargetFile;

inline constexpr char kIndexSignature[] = "SLICEDL:SEGMENT-DOWNLOAD(2.0)";
inline constexpr size_t kIndexSignatureSize = 29;

class SliceManager : public std::enable_shared_from_this<SliceManager> {
 public:
  SliceManager(Options* options, std::string redirect_url);
  virtual ~SliceManager();
  SliceManager(const SliceManager&) = delete;
  SliceManager& operator=(const SliceManager&) = delete;

  // Resumes from the index file; anything but SUCCESSED means "cut afresh". `validator` is this run's
  // ETag or Last-Modified: an index that recorded another one belongs to another file.
  Result Load(int64_t content_length, const std::string& content_md5, const std::string& validator = {});
  // Makes the temporary file at the file size and the slices afresh.
  Result Cut(bool accept_ranges);
  // SUCCESSED when the slices add up to the file (and, with `verify`, the digest matches).
  Result CheckComplete(bool verify);
  bool FlushAll();
  bool UpdateIndex();
  Result Finish(bool verify, CURLM* multi);
  // Safe on any thread (the reporters read it while the run splits slices).
  int64_t TotalDownloaded() const;
  // Tail splitting: the untouched tail of the downloading slice with the largest one, when it has at
  // least 2 * `min_part` bytes, is cut in two; the back half becomes a new slice (not started), listed
  // right after the slice it came from. Returns it, or null when no tail is large enough. Run task only.
  std::shared_ptr<Slice> SplitLargestTail(int64_t min_part);
  void ReportSlices() const;
  // Empties the slice list and drops the temporary-file object (closing the file).
  void Release();

  Options* options() const { return options_; }
  const std::string& redirect_url() const { return redirect_url_; }
  void set_redirect_url(std::string url) { redirect_url_ = std::move(url); }
  // The address the file-information request ended at after following redirects (empty: none).
  void set_effective_url(std::string url) { effective_url_ = std::move(url); }
  // The address a slice's transfer asks: the redirect address, else the end of the redirect chain the
  // file-information request followed (unless `original` is asked for), else the options' URL.
  std::string TransferUrl(bool original) const;
  const std::string& validator() const { return validator_; }
  void set_validator(std::string v) { validator_ = std::move(v); }
  // DNS and TLS sessions shared by the run's transfers (may be null); owned by the run.
  CURLSH* curl_share() const { return curl_share_; }
  void set_curl_share(CURLSH* share) { curl_share_ = share; }
  // Set when a server answered a range sent with If-Range with the whole of a changed file.
  void MarkSourceChanged() { source_changed_ = true; }
  bool source_changed() const { return source_changed_.load(); }
  void ClearSourceChanged() { source_changed_ = false; }
  int64_t file_size() const { return file_size_; }
  void set_file_size(int64_t size) { file_size_ = size; }
  const std::string& content_md5() const { return content_md5_; }
  void set_content_md5(std::string md5) { content_md5_ = std::move(md5); }
  const std::string& index_file_path() const { return index_file_path_; }
  std::string tmp_file_path() const;
  // The slice list. Only the run task changes it (cutting, loading, splitting, release), under
  // `slices_mu_`; the run task reads it without the lock, every other thread reads it under the lock.
  const std::vector<std::shared_ptr<Slice>>& slices() const { return slices_; }
  std::shared_ptr<TargetFile> tmp_file() const { return tmp_file_; }

 private:
  Result LoadJson(const std::string& text, int64_t content_length, const std::string& content_md5,
                  const std::string& validator);
  void ReplaceSlices(std::vector<std::shared_ptr<Slice>> slices);
  // True when a finished file of this size and Content-MD5 has its digest checked (an expected digest,
  // or the Content-MD5 when asked for, under the hash policy).
  bool WillVerifyDigest(int64_t file_size, const std::string& content_md5) const;
  bool SlicesTileFile() const;

  std::string redirect_url_;
  std::string effective_url_;
  std::string validator_;
  CURLSH* curl_share_ = nullptr;
  std::atomic<bool> source_changed_{false};
  int64_t file_size_ = 0;
  std::string content_md5_;
  std::string index_file_path_;
  mutable std::mutex slices_mu_;  // guards changes of `slices_` against readers on other threads
  std::vector<std::shared_ptr<Slice>> slices_;
  std::shared_ptr<TargetFile> tmp_file_;
  Options* options_;
};

}  // namespace slicedl
