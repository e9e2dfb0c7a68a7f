/*
 * Keeps the list of slices of one download, the temporary file they all write into, and an index
 * file that records their progress so a later run can resume. A run either calls Load, which
 * accepts the index only if its age, size, MD5, validator, temporary path, URLs and slice layout
 * all still match, or falls back to Cut, which sizes the temporary file and splits it by the slice
 * policy. While transfers run, SplitLargestTail hands half of a busy slice's untouched tail to a
 * new slice, UpdateIndex saves the state, and TotalDownloaded feeds the reporters. Finish stops
 * every slice, saves the index, optionally checks the digest, then renames the temporary file onto
 * the target and removes the index. slices_mu_ is taken whenever the list is replaced or grown and
 * while the bytes are summed.
 */
#include "download/slicedl/slice_manager.h"

#include <strings.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "download/slicedl/file_hash.h"
#include "download/slicedl/file_util.h"
#include "download/slicedl/slice.h"
#include "download/slicedl/target_file.h"

namespace slicedl {
namespace {

using json = nlohmann::json;

constexpr int64_t kAutoSingleSliceMax = 15728640;  // 15 MiB
constexpr int64_t kAutoSliceSize = 10485760;       // 10 MiB

// A JSON number (a fraction cut off) or a boolean as an integer; anything else is a format error.
int64_t AsInt(const json& v, const char* key) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // The throw, like nlohmann's own exceptions for a missing key or bad JSON, is caught in Load,
  // which clears the slices and yields INVALID_INDEX_FORMAT.
  throw std::runtime_error(std::string("value of \"") + key + "\" is not a number");
}

const std::string& AsString(const json& v, const char* key) {
  if (!v.is_string()) throw std::runtime_error(std::string("value of \"") + key + "\" is not a string");
  // The reference points into `v`, so it stays valid only while the parsed document lives;
  // LoadJson keeps `j` alive for the whole check.
  return v.get_ref<const std::string&>();
}

int64_t NowSeconds() {
  // Wall-clock seconds, written as update_time by UpdateIndex and compared by LoadJson; a clock
  // set back makes the age negative, so the index never counts as expired.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

SliceManager::SliceManager(Options* options, std::string redirect_url)
    : redirect_url_(std::move(redirect_url)), options_(options) {
  const std::string& target = options_->target_file_path;
  // Only backslashes split the path. For example "C:\dl\a.bin" gives folder "C:\dl" and index
  // "C:\dl\a.bin.sdlindex"; a target with no backslash gets "a.bin.sdlindex" with no folder.
  size_t slash = target.find_last_of('\\');
  std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  index_file_path_ = folder;
  if (!folder.empty() && folder.back() != '\\') index_file_path_ += '\\';
  index_file_path_ += name + ".sdlindex";
}

SliceManager::~SliceManager() = default;

// LoadJson accepts an index only if it names exactly this path.
std::string SliceManager::tmp_file_path() const { return options_->target_file_path + ".slicedl"; }

void SliceManager::Release() {
  // Slices go first: their transfers and references to the manager end before the temporary file
  // is let go.
  ReplaceSlices({});
  tmp_file_.reset();
}

// Replaces the whole list under slices_mu_, so TotalDownloaded, which takes the same lock, sums
// either the old list or the new one and never a mix.
void SliceManager::ReplaceSlices(std::vector<std::shared_ptr<Slice>> slices) {
  std::vector<std::shared_ptr<Slice>> old;
  {
    std::lock_guard<std::mutex> lock(slices_mu_);
    old.swap(slices_);
    slices_ = std::move(slices);
  }
  // The old slices go outside the lock (their transfers are cleaned up as they go).
}

// A redirect URL given at construction always wins. Otherwise the effective URL is used only when
// it is non-empty and the caller did not ask for the original; Slice::Start asks for it after a
// failure.
std::string SliceManager::TransferUrl(bool original) const {
  if (!redirect_url_.empty()) return redirect_url_;
  if (!original && !effective_url_.empty()) return effective_url_;
  return options_->url;
}

// Picks the downloading slice with the largest untouched tail. Example: end 999 and begin +
// present = 200 give tail 800 and split_at 600, so the parent keeps 200..599 and the child takes
// 600..999.
std::shared_ptr<Slice> SliceManager::SplitLargestTail(int64_t min_part) {
  size_t best = slices_.size();
  int64_t best_tail = 0;
  for (size_t i = 0; i < slices_.size(); ++i) {
    const auto& s = slices_[i];
    if (s->state() != kSliceDownloading) continue;
    int64_t tail = s->UntouchedTail();
    if (tail > best_tail) {
      best_tail = tail;
      best = i;
    }
  }
  // With min_part 1 MiB, a tail under 2 MiB is not split, so each half stays at least min_part
  // bytes.
  if (best == slices_.size() || best_tail < 2 * min_part) return nullptr;
  const std::shared_ptr<Slice> parent = slices_[best];  // a copy: the insert below moves the list
  const int64_t end = parent->end();
  // The parent keeps the front half of its tail: it is receiving there already.
  const int64_t split_at = end - best_tail / 2 + 1;
  // The child gets one more than the highest index, so indexes stay unique even though it is
  // placed in the middle of the list.
  int32_t number = 0;
  for (const auto& s : slices_) number = std::max(number, s->index());
  auto child = std::make_shared<Slice>(number + 1, split_at, end, 0, shared_from_this());
  // ShortenTo changes the end only when the new end is still at or after the last byte present and
  // before the current end.
  parent->ShortenTo(split_at - 1);
  if (parent->end() != split_at - 1) return nullptr;  // the transfer went past the split meanwhile
  {
    std::lock_guard<std::mutex> lock(slices_mu_);
    // Placing the child right after its parent keeps the list in offset order, which UpdateIndex
    // writes and SlicesTileFile requires on the next Load.
    slices_.insert(slices_.begin() + static_cast<std::ptrdiff_t>(best) + 1, child);
  }
  Verbose(options_, "Slice<%d> split at %lld: slice<%d> takes %lld-%lld.\n", parent->index(),
          static_cast<long long>(split_at), child->index(), static_cast<long long>(split_at),
          static_cast<long long>(end));
  return child;
}

Result SliceManager::Cut(bool accept_ranges) {
  ReplaceSlices({});
  tmp_file_ = std::make_shared<TargetFile>(tmp_file_path());
  {
    std::lock_guard<std::recursive_mutex> lock(tmp_file_->lock());
    if (!tmp_file_->IsOpen()) {
      // An unknown size creates an empty file. Failure leaves the slice list empty.
      if (!CreateFileWithSize(tmp_file_path(), file_size_ < 0 ? 0 : file_size_) || !tmp_file_->Open()) {
        Verbose(options_, "Create target file failed, GLE: %d.\n", errno);
        return CREATE_TARGET_FILE_FAILED;
      }
    }
  }
  auto self = shared_from_this();
  std::vector<std::shared_ptr<Slice>> cut;
  // Several slices only when the size is known and ranges are accepted; otherwise a single open
  // slice (index 0, end -1) fetches everything.
  if (file_size_ >= 0 && accept_ranges) {
    int64_t slice_size = 0;
    switch (options_->slice_policy) {
      case 1:
        slice_size = options_->slice_policy_value;
        break;
      case 2:
        slice_size = options_->slice_policy_value < 1 ? 0 : file_size_ / options_->slice_policy_value;
        break;
      case 0:
        // Example: 25 MiB exceeds 15 MiB, so 10 MiB slices give 0..10485759, 10485760..20971519
        // and 20971520..26214399.
        slice_size = file_size_ <= kAutoSingleSliceMax ? file_size_ : kAutoSliceSize;
        break;
      default:
        slice_size = 0;
    }
    // A size of 0 (an unknown policy, a value below 1, a policy-2 count larger than the file, or
    // an empty file under policy 0) leaves the cut empty.
    if (slice_size > 0) {
      int64_t begin = 0;
      for (int32_t number = 1;; ++number) {
        int64_t end = std::min(file_size_ - 1, begin + slice_size - 1);
        // The last of the counted slices absorbs the remainder: 10 bytes in 3 gives size 3 and
        // slices 0..2, 3..5, 6..9.
        if (options_->slice_policy == 2 && number == options_->slice_policy_value) end = file_size_ - 1;
        cut.push_back(std::make_shared<Slice>(number, begin, end, 0, self));
        if (end >= file_size_ - 1) break;
        begin = end + 1;
      }
    }
  } else {
    cut.push_back(std::make_shared<Slice>(0, 0, -1, 0, self));
  }
  ReplaceSlices(std::move(cut));
  ReportSlices();
  return SUCCESSED;
}

Result SliceManager::Load(int64_t content_length, const std::string& content_md5, const std::string& validator) {
  // A link at the index's name is no index of ours: it goes, and the run starts afresh.
  if (RemoveIfLink(index_file_path_)) Verbose(options_, "Index file was a link, removed.\n");
  FILE* f = OpenOwnFile(index_file_path_, "rb");
  if (!f) return OPEN_INDEX_FILE_FAILED;
  std::string text;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  bool read_error = std::ferror(f) != 0;
  std::fclose(f);
  // A read error, a short file or a wrong signature all count as format errors before any JSON is
  // parsed.
  if (read_error || text.size() < kIndexSignatureSize || text.compare(0, kIndexSignatureSize, kIndexSignature) != 0)
    return INVALID_INDEX_FORMAT;
  Result r;
  try {
    r = LoadJson(text.substr(kIndexSignatureSize), content_length, content_md5, validator);
  } catch (const std::exception& e) {
    Verbose(options_, "Load exist slice exception: %s.\n", e.what());
    ReplaceSlices({});
    return INVALID_INDEX_FORMAT;
  }
  // On any failure the list is left empty, so the caller can go on to Cut.
  if (r != SUCCESSED) ReplaceSlices({});
  return r;
}

Result SliceManager::LoadJson(const std::string& text, int64_t content_length, const std::string& content_md5,
                              const std::string& validator) {
  json j = json::parse(text);
  if (!j.is_object()) throw std::runtime_error("index is not an object");
  // A negative limit turns off the age check; with 86400, an index last saved 90000 s ago is
  // expired.
  if (options_->tmp_file_expired_seconds >= 0) {
    int64_t updated = AsInt(j.at("update_time"), "update_time");
    if (NowSeconds() - updated > options_->tmp_file_expired_seconds) return TMP_FILE_EXPIRED;
  }
  int64_t recorded_size = AsInt(j.at("file_size"), "file_size");
  if (recorded_size != content_length) {
    Verbose(options_, "File size has changed, tmp file expired: %lld -> %lld.\n", static_cast<long long>(recorded_size),
            static_cast<long long>(content_length));
    return TMP_FILE_EXPIRED;
  }
  const std::string& recorded_md5 = AsString(j.at("content_md5"), "content_md5");
  // The MD5 comparison ignores case and is made only when content MD5 is in use.
  if (options_->use_content_md5 && strcasecmp(recorded_md5.c_str(), content_md5.c_str()) != 0) {
    Verbose(options_, "Content md5 has changed, tmp file expired: %s -> %s.\n", recorded_md5.c_str(),
            content_md5.c_str());
    return TMP_FILE_EXPIRED;
  }
  // Same size is not same file: bytes of an earlier version must never be stitched to the new one's.
  auto recorded_validator = j.find("validator");
  const std::string recorded =
      recorded_validator == j.end() ? std::string() : AsString(*recorded_validator, "validator");
  if (!recorded.empty() && recorded != validator) {
    Verbose(options_, "File validator has changed, tmp file expired: %s -> %s.\n", recorded.c_str(),
            validator.c_str());
    return TMP_FILE_EXPIRED;
  }
  // An index without a validator (older, or from a server that gave none) cannot show that its bytes
  // are of the file the server has now. Only a digest checked at the end can: without one, start over.
  if (recorded.empty() && !WillVerifyDigest(content_length, content_md5)) {
    Verbose(options_, "No validator and no digest to check, tmp file expired.\n");
    return TMP_FILE_EXPIRED;
  }
  const std::string& tmp_path = AsString(j.at("target_tmp_file_path"), "target_tmp_file_path");
  // The index may only ever name this target's own temporary file: a copied, stale or planted index must
  // not make the download write into (and then move) some other file.
  if (tmp_path.empty() || tmp_path != tmp_file_path()) {
    if (!tmp_path.empty()) Verbose(options_, "Index names another temporary file: %s.\n", tmp_path.c_str());
    return TMP_FILE_CANNOT_RW;
  }
  if (!CanReadWrite(tmp_path)) return TMP_FILE_CANNOT_RW;
  auto file = std::make_shared<TargetFile>(tmp_path);
  if (!file->Open()) return OPEN_TMP_FILE_FAILED;
  {
    std::lock_guard<std::recursive_mutex> lock(file->lock());
    // Cut created the file at the full size, so any other length means it is not the file this
    // index describes.
    if (file->Size() != content_length) return TMP_FILE_SIZE_ERROR;
  }
  if (AsString(j.at("url"), "url") != options_->url) return URL_DIFFERENT;
  if (options_->check_redirect_url && AsString(j.at("redirect_url"), "redirect_url") != redirect_url_)
    return REDIRECT_URL_DIFFERENT;
  auto self = shared_from_this();
  const json& list = j.at("slices");
  if (!list.is_array()) throw std::runtime_error("value of \"slices\" is not an array");
  std::vector<std::shared_ptr<Slice>> loaded;
  for (const json& s : list) {
    // The Slice constructor marks a slice completed when its recorded capacity covers its whole
    // range.
    loaded.push_back(std::make_shared<Slice>(static_cast<int32_t>(AsInt(s.at("index"), "index")),
                                              AsInt(s.at("begin"), "begin"), AsInt(s.at("end"), "end"),
                                              AsInt(s.at("capacity"), "capacity"), self));
  }
  ReplaceSlices(std::move(loaded));
  // Set before the tiling check because SlicesTileFile reads file_size_; tmp_file_, content_md5_
  // and validator_ change only once every check has passed.
  file_size_ = content_length;
  if (!SlicesTileFile()) {
    Verbose(options_, "Index slices do not cover the file exactly, cut afresh.\n");
    return INVALID_INDEX_FORMAT;
  }
  tmp_file_ = file;
  content_md5_ = content_md5;
  validator_ = validator;
  Verbose(options_, "Load exist slice success.\n");
  ReportSlices();
  return SUCCESSED;
}

// Example: size 10 with slices 0..3 (capacity 4) and 4..9 (capacity 2) passes. Gaps, overlaps,
// open ends, a range past the end and capacities beyond the range fail, and a size of 0 never
// resumes.
bool SliceManager::SlicesTileFile() const {
  if (file_size_ <= 0 || slices_.empty()) return false;
  int64_t next = 0;
  for (const auto& s : slices_) {
    if (s->begin() != next || s->end() < s->begin() || s->end() >= file_size_) return false;
    if (s->capacity() < 0 || s->capacity() > s->end() - s->begin() + 1) return false;
    next = s->end() + 1;
  }
  return next == file_size_;
}

Result SliceManager::CheckComplete(bool verify) {
  Result result = NOT_CLEARLY_RESULT;
  // With a known size, every byte must be present; with an unknown size the result stays
  // NOT_CLEARLY_RESULT unless a digest check decides it.
  if (file_size_ >= 0) {
    int64_t total = TotalDownloaded();
    if (total != file_size_) {
      Verbose(options_, "Slices total size(%lld) not qualified(%lld).\n", static_cast<long long>(total),
              static_cast<long long>(file_size_));
      return SLICE_DOWNLOAD_FAILED;
    }
    result = SUCCESSED;
  }
  if (!verify || !WillVerifyDigest(file_size_, content_md5_)) return result;
  if (!tmp_file_) return NOT_CLEARLY_RESULT;

  const bool by_hash_value = !options_->hash_value.empty();
  // An explicit hash value uses the configured type; otherwise type 0 is used and compared against
  // the content MD5.
  const int type = by_hash_value ? options_->hash_type : 0;
  Verbose(options_, by_hash_value ? "Start calculate temp file hash.\n" : "Start calculate temp file md5.\n");
  std::string digest;
  Result hr;
  {
    std::lock_guard<std::recursive_mutex> lock(tmp_file_->lock());
    if (tmp_file_->IsOpen()) {
      hr = CalcStreamHash(type, tmp_file_->stream(), options_, digest);
      tmp_file_->ForgetPosition();
    } else {
      hr = CalcFileHash(type, tmp_file_->path(), options_, digest);
    }
  }
  if (hr != SUCCESSED) {
    Verbose(options_, by_hash_value ? "Calculate temp file hash failed.\n" : "Calculate temp file md5 failed.\n");
    return CALCULATE_HASH_FAILED;
  }
  Verbose(options_, by_hash_value ? "Temp file hash: %s.\n" : "Temp file md5: %s.\n", digest.c_str());
  bool same = by_hash_value ? strcasecmp(digest.c_str(), options_->hash_value.c_str()) == 0
                            : ContentMd5Matches(content_md5_, digest);
  if (same) {
    Verbose(options_, "Hash check passed.\n");
    return SUCCESSED;
  }
  Verbose(options_, "Hash check not pass.\n");
  return HASH_VERIFY_NOT_PASS;
}

bool SliceManager::WillVerifyDigest(int64_t file_size, const std::string& content_md5) const {
  // Policy 0 always verifies; policy 1 verifies only when the size is unknown. A reference is
  // still needed: the configured hash, or the content MD5 when that is in use and not empty.
  const bool policy_ok = options_->hash_policy == 0 || (options_->hash_policy == 1 && file_size < 0);
  const bool have_reference = !options_->hash_value.empty() || (options_->use_content_md5 && !content_md5.empty());
  return policy_ok && have_reference;
}

bool SliceManager::FlushAll() {
  bool ok = true;
  // Flush is called before `&& ok`, so every slice is flushed even after one has failed.
  for (const auto& s : slices_) ok = s->Flush() && ok;
  return ok;
}

bool SliceManager::UpdateIndex() {
  if (index_file_path_.empty()) return false;
  // The index must never name bytes as present that a power loss could still take from the file.
  if (tmp_file_) tmp_file_->Sync();
  json j = json::object();
  j["content_md5"] = content_md5_;
  j["file_size"] = file_size_;
  j["redirect_url"] = redirect_url_;
  json list = json::array();
  for (const auto& s : slices_) {
    list.push_back({{"begin", s->begin()}, {"capacity", s->capacity()}, {"end", s->end()}, {"index", s->index()}});
  }
  j["slices"] = std::move(list);
  j["target_tmp_file_path"] = tmp_file_path();
  j["update_time"] = NowSeconds();
  j["url"] = options_->url;
  j["validator"] = validator_;
  std::string body = kIndexSignature;
  // The replace handler turns invalid UTF-8 in strings into replacement characters instead of
  // throwing.
  body += j.dump(-1, ' ', false, json::error_handler_t::replace);
  // Through a temporary name: a crash while writing never leaves a half index behind.
  return WriteFileAtomic(index_file_path_, body);
}

Result SliceManager::Finish(bool verify, CURLM* multi) {
  Verbose(options_, "Start flushing cache to disk.\n");
  // Order matters: stopping first applies the partial-slice policy, so the index saved next
  // records only the bytes that were kept.
  Result stop_result = SUCCESSED;
  for (const auto& s : slices_) {
    Result r = s->Stop(multi);
    if (r != SUCCESSED) stop_result = r;
  }
  if (!UpdateIndex()) Verbose(options_, "Flush index file failed.\n");
  // The index is already saved at this point, so a later run can resume from it.
  if (stop_result != SUCCESSED) return stop_result;
  if (verify) {
    Result r = CheckComplete(true);
    if (r == HASH_VERIFY_NOT_PASS && !index_file_path_.empty()) {
      // Bytes that do not match will not match in a later run either: that run must start afresh.
      RemoveFile(index_file_path_);
    }
    if (r != SUCCESSED) return r;
  }
  // A failed rename leaves the index in place, so the complete temporary file can be picked up
  // again.
  if (!tmp_file_ || !tmp_file_->Rename(options_->target_file_path)) {
    Verbose(options_, "Rename file failed, GLE: %u, %s => %s.\n", static_cast<unsigned>(errno),
            tmp_file_path().c_str(), options_->target_file_path.c_str());
    return RENAME_TMP_FILE_FAILED;
  }
  // Failing to remove the index is only logged; the download still succeeds.
  if (index_file_path_.empty() || !RemoveFile(index_file_path_)) Verbose(options_, "Remove index file failed.\n");
  Verbose(options_, "Flush cache to disk successful.\n");
  return SUCCESSED;
}

// Read every 500 ms and 1000 ms by the reporter threads. It can fall when Slice::Stop drops a
// slice's bytes by setting its capacity to 0.
int64_t SliceManager::TotalDownloaded() const {
  std::lock_guard<std::mutex> lock(slices_mu_);
  int64_t total = 0;
  for (const auto& s : slices_) total += s->present();
  return total;
}

void SliceManager::ReportSlices() const {
  std::string text;
  char line[160];
  for (const auto& s : slices_) {
    // Open slices print "(*)" in place of a length; Buffer is always 0 because cache_used returns
    // 0.
    if (s->end() < 0) {
      std::snprintf(line, sizeof line, "<%d> [%lld~%lld] (*), Disk: %lld, Buffer: %lld\r\n", s->index(),
                    static_cast<long long>(s->begin()), static_cast<long long>(s->end()),
                    static_cast<long long>(s->capacity()), static_cast<long long>(s->cache_used()));
    } else {
      std::snprintf(line, sizeof line, "<%d> [%lld~%lld] (%lld), Disk: %lld, Buffer: %lld\r\n", s->index(),
                    static_cast<long long>(s->begin()), static_cast<long long>(s->end()),
                    static_cast<long long>(s->end() - s->begin() + 1), static_cast<long long>(s->capacity()),
                    static_cast<long long>(s->cache_used()));
    }
    text += line;
  }
  Verbose(options_, "%s", text.c_str());
}

}  // namespace slicedl
