// The slices of one download and its temporary file: resuming from the index file beside the target,
// cutting afresh, flushing, the index file, the completeness and digest checks, and the final move.
//
// Files beside a target "<T>": the temporary file "<T>.slicedl" (always at the file's full size, each
// slice's bytes at its own offsets) and the index file "<T>.sdlindex": the 29-byte signature
// "SLICEDL:SEGMENT-DOWNLOAD(2.0)" followed by one compact JSON object (keys in ascending order):
// content_md5, file_size, redirect_url, slices [{begin, capacity, end, index}], target_tmp_file_path,
// update_time (seconds since 1970), url.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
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

  // Resumes from the index file; anything but SUCCESSED means "cut afresh".
  Result Load(int64_t content_length, const std::string& content_md5);
  // Makes the temporary file at the file size and the slices afresh.
  Result Cut(bool accept_ranges);
  // SUCCESSED when the slices add up to the file (and, with `verify`, the digest matches).
  Result CheckComplete(bool verify);
  bool FlushAll();
  bool UpdateIndex();
  Result Finish(bool verify, CURLM* multi);
  int64_t TotalDownloaded() const;
  void ReportSlices() const;
  // Empties the slice list and drops the temporary-file object (closing the file).
  void Release();

  Options* options() const { return options_; }
  const std::string& redirect_url() const { return redirect_url_; }
  int64_t file_size() const { return file_size_; }
  void set_file_size(int64_t size) { file_size_ = size; }
  const std::string& content_md5() const { return content_md5_; }
  void set_content_md5(std::string md5) { content_md5_ = std::move(md5); }
  const std::string& index_file_path() const { return index_file_path_; }
  std::string tmp_file_path() const;
  std::vector<std::shared_ptr<Slice>>& slices() { return slices_; }
  const std::vector<std::shared_ptr<Slice>>& slices() const { return slices_; }
  std::shared_ptr<TargetFile> tmp_file() const { return tmp_file_; }

 private:
  Result LoadJson(const std::string& text, int64_t content_length, const std::string& content_md5);
  bool SlicesTileFile() const;

  std::string redirect_url_;
  int64_t file_size_ = 0;
  std::string content_md5_;
  std::string index_file_path_;
  std::vector<std::shared_ptr<Slice>> slices_;
  std::shared_ptr<TargetFile> tmp_file_;
  Options* options_;
};

}  // namespace slicedl
