/*
 * Runs a loopback TCP server that takes report uploads, decodes each framed request, records its
 * events as JSON lines and in memory, and answers according to a configurable Mode. A frame
 * carries a 2-byte length, a codec-encoded socket package, an RSA-wrapped 16-byte session key in
 * the tly_key header, and an encrypted, compressed body holding a request package of event
 * records. Start binds the socket and starts AcceptLoop, which gives each connection a thread
 * running Serve; Serve reads one frame, decodes it, updates the shared counters and logs under
 * mutex_, then replies through BuildReplyFrame or misbehaves as its mode says. Every blocking wait
 * also polls the eventfd stop_fd_, so that Stop can wake and join all threads.
 */
#include "collector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "base/base64.h"
#include "platform/file.h"
#include "report/codec/records.h"
#include "report/envelope/envelope.h"

namespace report_collector {
namespace {

using Clock = std::chrono::steady_clock;

// View borrows the buffer's bytes and is valid only while the buffer lives; Str copies them into a
// std::string.
std::string_view View(const codec::CodecBuffer* b) { return {reinterpret_cast<const char*>(b->data), b->length}; }
std::string Str(const codec::CodecBuffer* b) { return std::string(View(b)); }

// A string field kept encoded by readMap (head included), decoded.
std::optional<std::string> DecodeRawString(const uint8_t* bytes, uint32_t length) {
  // Uses a fresh stream: peekHead reads the field's tag, and readString then decodes with that
  // tag. Success also requires that the encoding be consumed exactly, so trailing bytes make the
  // result nullopt.
  codec::CodecStream* s = codec::NewStream();
  codec::CodecBuffer* out = codec::NewBuffer();
  std::optional<std::string> result;
  if (s != nullptr && out != nullptr && codec::StreamSetBytes(s, bytes, length) == codec::kOk) {
    uint8_t type = 0, tag = 0;
    uint32_t head = 0;
    if (codec::peekHead(s, &type, &tag, &head) == codec::kOk &&
        codec::readString(s, out, tag, true) == codec::kOk && s->position == length) {
      result = Str(out);
    }
  }
  codec::FreeBuffer(out);
  codec::FreeStream(s);
  return result;
}

// Keys and values are parallel arrays read at the same index. One undecodable entry fails the
// whole map, and pairs are appended in map order, so duplicate keys remain.
std::optional<Pairs> DecodeRawMap(const codec::CodecMap* map) {
  Pairs pairs;
  for (int32_t i = 0; i < map->keys->count; ++i) {
    const uint8_t* k = nullptr;
    const uint8_t* v = nullptr;
    uint32_t kl = 0, vl = 0;
    codec::ArrayGet(map->keys, i, &k, &kl);
    codec::ArrayGet(map->values, i, &v, &vl);
    auto key = DecodeRawString(k, kl);
    auto value = DecodeRawString(v, vl);
    if (!key || !value) return std::nullopt;
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return pairs;
}

// Returns false so that it can end an `ok = step || Fail(...)` chain, or precede std::nullopt in a
// comma expression; `error` may be null.
bool Fail(std::string* error, const std::string& why) {
  if (error != nullptr) *error = why;
  return false;
}

// Sends on a non-blocking socket; gives up when the peer stops taking bytes for 5 s or `stop_fd` fires.
void SendAll(int fd, std::string_view bytes, int stop_fd) {
  // A partial send resumes at the offset reached. EAGAIN waits up to 5000 ms for room; a timeout,
  // a stop signal or any other error returns with the rest unsent. MSG_NOSIGNAL keeps a closed
  // peer from raising SIGPIPE.
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, 5000) <= 0 || (fds[1].revents & POLLIN) != 0) return;
      continue;
    }
    return;
  }
}

// Appends in one write, so that readers never see half a line from this process.
void AppendLines(const std::filesystem::path& file, const std::string& lines) {
  if (file.empty() || lines.empty()) return;
  // The file is created with mode 0644 when absent. Open and write failures drop the lines without
  // a report.
  const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return;
  (void)!::write(out, lines.data(), lines.size());
  ::close(out);
}

// Wall-clock milliseconds since the epoch, used for timestamps; deadlines use the steady Clock
// instead.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::filesystem::path DefaultPrivateKeyFile() { return REPORT_COLLECTOR_KEY_FILE; }

std::string ReadFile(const std::filesystem::path& path) {
  std::string text;
  // Start treats an empty result as "no private key".
  constexpr uint64_t kKeyFileLimit = 1024 * 1024;  // a PEM key is a few kilobytes
  platform::ReadHostFile(path, &text, kKeyFileLimit);
  return text;
}

std::optional<std::string> UnwrapSessionKey(const std::string& wrapped, const std::string& private_key_pem) {
  auto cipher = base::Base64Decode(wrapped);
  if (!cipher) return std::nullopt;
  BIO* bio = BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size()));
  if (bio == nullptr) return std::nullopt;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return std::nullopt;
  std::optional<std::string> result;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  if (ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1) {
    std::string out(static_cast<size_t>(EVP_PKEY_get_size(key)), '\0');
    size_t length = out.size();
    if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                         reinterpret_cast<const unsigned char*>(cipher->data()), cipher->size()) == 1) {
      out.resize(length);
      result = std::move(out);
    }
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return result;
}

std::optional<DecodedRequest> DecodeRequestFrame(std::string_view frame, const std::string& private_key_pem,
                                                 std::string* error) {
  DecodedRequest out;
  // Frame layout: a 2-byte big-endian total length that includes itself, the payload, then CR LF.
  // E.g. 0x01 0x2C declares 300 bytes, leaving a 296-byte payload at offset 2.
  if (frame.size() < 4) return Fail(error, "frame shorter than 4 bytes"), std::nullopt;
  const size_t declared = (static_cast<uint8_t>(frame[0]) << 8) | static_cast<uint8_t>(frame[1]);
  if (declared != frame.size()) return Fail(error, "frame length field does not match"), std::nullopt;
  if (frame.substr(frame.size() - 2) != "\r\n") return Fail(error, "frame does not end with CR LF"), std::nullopt;

  codec::SocketRequestPackage* outer = codec::NewSocketRequestPackage();
  codec::CodecStream* s = codec::NewStream();
  codec::RequestPackage* package = codec::NewRequestPackage();
  bool ok = outer != nullptr && s != nullptr && package != nullptr &&
            codec::StreamSetBytes(s, frame.data() + 2, frame.size() - 4) == codec::kOk;
  // Each step runs only if all earlier ones succeeded, and the first failing step is the one that
  // sets *error.
  if (ok) ok = outer->base.decode(&outer->base, s) == codec::kOk || Fail(error, "socket package malformed");
  std::optional<Pairs> headers;
  if (ok) ok = (headers = DecodeRawMap(outer->headers)).has_value() || Fail(error, "header map malformed");
  std::string wrapped;
  if (ok) {
    out.headers = *headers;
    for (const auto& [k, v] : out.headers) {
      // The first tly_key header wins.
      if (k == "tly_key") {
        wrapped = v;
        break;
      }
    }
    ok = !wrapped.empty() || Fail(error, "no tly_key");
  }
  std::optional<std::string> key;
  // The unwrapped session key must be exactly 16 bytes.
  if (ok) ok = ((key = UnwrapSessionKey(wrapped, private_key_pem)) && key->size() == 16) || Fail(error, "tly_key does not unwrap");
  std::optional<std::string> plain;
  if (ok) {
    out.session_key = *key;
    // The body may inflate to at most 16 << 20 = 16,777,216 bytes.
    ok = (plain = envelope::OpenBody(View(outer->body), out.session_key, 16 << 20)).has_value() ||
         Fail(error, "body does not decrypt and inflate");
  }
  if (ok) {
    // The padding after the gzip stream is gone with the inflate; the package is all that is left.
    ok = codec::StreamSetBytes(s, plain->data(), plain->size()) == codec::kOk &&
         (package->base.decode(&package->base, s) == codec::kOk || Fail(error, "request package malformed"));
  }
  if (ok) {
    out.package_version = package->version;
    out.app_key = Str(package->app_key);
    out.sdk_version = Str(package->sdk_version);
    out.platform = Str(package->platform);
    // Each event is a separately encoded struct read with the reused stream. The first bad record
    // ends the loop and rejects the whole request; the record is freed on each iteration.
    for (int32_t i = 0; ok && i < package->events->count; ++i) {
      const uint8_t* bytes = nullptr;
      uint32_t length = 0;
      codec::ArrayGet(package->events, i, &bytes, &length);
      codec::EventRecord* record = codec::NewEventRecord();
      ok = record != nullptr && codec::StreamSetBytes(s, bytes, length) == codec::kOk &&
           (codec::readStruct(s, &record->base, 0, true) == codec::kOk || Fail(error, "event record malformed"));
      std::optional<Pairs> params;
      if (ok) ok = (params = DecodeRawMap(record->params)).has_value() || Fail(error, "event parameters malformed");
      if (ok) {
        ReceivedEvent event;
        event.event_code = Str(record->event_code);
        event.event_time = record->event_time;
        event.params = std::move(*params);
        event.reserved0 = Str(record->reserved0);
        event.reserved1 = Str(record->reserved1);
        event.reserved2 = Str(record->reserved2);
        event.reserved10 = Str(record->reserved10);
        event.reserved4 = record->reserved4;
        event.flag = record->flag;
        event.version = record->version;
        out.events.push_back(std::move(event));
      }
      codec::FreeEventRecord(record);
    }
  }
  // The codec objects are freed whether decoding succeeded or not.
  codec::FreeRequestPackage(package);
  codec::FreeStream(s);
  codec::FreeSocketRequestPackage(outer);
  if (!ok) return std::nullopt;
  return out;
}

// Nesting: the response struct is stored under "detail" in a map, the encoded map becomes the
// reply packet's attributes, and the packet is sealed with the session key and framed. A result of
// -1 carries the message "refused", any other "ok".
std::optional<std::string> BuildReplyFrame(int32_t result, const std::string& session_key) {
  codec::ResponsePackage* response = codec::NewResponsePackage();
  codec::ReplyPacket* packet = codec::NewReplyPacket();
  codec::CodecStream* s = codec::NewStream();
  codec::CodecMap* attributes = codec::NewMap("list<char>");
  codec::CodecBuffer* plain = codec::NewBuffer();
  codec::SocketResponsePackage* outer = codec::NewSocketResponsePackage();
  std::optional<std::string> frame;
  bool ok = response && packet && s && attributes && plain && outer;
  if (ok) {
    response->result = result;
    const char* message = result == -1 ? "refused" : "ok";
    ok = codec::BufferAssign(response->message, message, std::strlen(message)) == codec::kOk;
    response->server_time = NowMs();
  }
  // The stream is cleared after the response bytes are put in the map and is then reused to encode
  // the map, so s->buffer holds the map when it is copied into packet->attributes below.
  if (ok) ok = codec::writeStruct(s, &response->base) == codec::kOk &&
               codec::MapPut(attributes, "detail", 6, s->buffer->data, s->buffer->length) == codec::kOk &&
               codec::StreamSetBytes(s, nullptr, 0) == codec::kOk &&
               codec::writeMap(s, attributes, 0) == codec::kOk;
  if (ok) {
    // Fixed reply fields; the lengths 6 and 10 are the character counts of "report" and
    // "request_v2".
    packet->version = 3;
    packet->request_id = 1;
    ok = codec::BufferAssign(packet->servant, "report", 6) == codec::kOk &&
         codec::BufferAssign(packet->function, "request_v2", 10) == codec::kOk &&
         codec::BufferAssign(packet->attributes, s->buffer->data, s->buffer->length) == codec::kOk &&
         codec::EncodeReplyPacket(packet, plain) == codec::kOk;
  }
  std::optional<std::string> sealed;
  if (ok) ok = (sealed = envelope::SealBody(View(plain), session_key)).has_value();
  if (ok) ok = codec::BufferAssign(outer->body, sealed->data(), sealed->size()) == codec::kOk;
  if (ok) {
    codec::CodecBuffer* framed = envelope::FrameRecord(&outer->base);
    if (framed != nullptr) frame = std::string(View(framed));
    codec::FreeBuffer(framed);
  }
  codec::FreeSocketResponsePackage(outer);
  codec::FreeBuffer(plain);
  codec::FreeMap(attributes);
  codec::FreeStream(s);
  codec::FreeReplyPacket(packet);
  codec::FreeResponsePackage(response);
  return frame;
}

// Produces one object per event, repeating the request's package fields and headers in each. When
// a key appears twice, the later value overwrites the earlier one in the JSON object.
nlohmann::json EventToJson(const DecodedRequest& request, const ReceivedEvent& event) {
  nlohmann::json params = nlohmann::json::object();
  for (const auto& [k, v] : event.params) params[k] = v;
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [k, v] : request.headers) headers[k] = v;
  return {
      {"event_code", event.event_code},
      {"event_time", event.event_time},
      {"params", params},
      {"record",
       {{"reserved0", event.reserved0},
        {"reserved1", event.reserved1},
        {"reserved2", event.reserved2},
        {"reserved4", event.reserved4},
        {"flag", event.flag},
        {"version", event.version},
        {"reserved10", event.reserved10}}},
      {"package",
       {{"version", request.package_version},
        {"app_key", request.app_key},
        {"sdk_version", request.sdk_version},
        {"platform", request.platform}}},
      {"headers", headers},
      {"received_ms", NowMs()},
  };
}

// Matches the exact lowercase names that ModeName gives, so each name is spelled in one place
// only; any other text gives nullopt.
std::optional<Mode> ParseMode(std::string_view name) {
  for (Mode m : {Mode::kNormal, Mode::kRefuse, Mode::kSilent, Mode::kHang, Mode::kGarbage, Mode::kSlow,
                 Mode::kReset, Mode::kFlood}) {
    if (name == ModeName(m)) return m;
  }
  return std::nullopt;
}

const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::kNormal: return "normal";
    case Mode::kRefuse: return "refuse";
    case Mode::kSilent: return "silent";
    case Mode::kHang: return "hang";
    case Mode::kGarbage: return "garbage";
    case Mode::kSlow: return "slow";
    case Mode::kReset: return "reset";
    case Mode::kFlood: return "flood";
  }
  // Reached only for values outside the enumerators.
  return "normal";
}

// ---- Collector ----

Collector::Collector(CollectorOptions options) : options_(std::move(options)) {
  // fail_left_ counts down the requests that still get `mode_`. counted_ records that a count was
  // given, so that once it reaches zero Serve answers normally; with fail_first 0 the mode applies
  // to every request.
  mode_ = options_.mode;
  fail_left_ = options_.fail_first;
  counted_ = options_.fail_first > 0;
}

// Stop can run again after an explicit Stop: the descriptors are then -1 and the thread is no
// longer joinable.
Collector::~Collector() { Stop(); }

bool Collector::Start(std::string* error) {
  private_key_pem_ = options_.private_key_pem.empty() ? ReadFile(DefaultPrivateKeyFile()) : options_.private_key_pem;
  if (private_key_pem_.empty()) return Fail(error, "no private key");
  // Never read, so once written it stays readable for every poll that watches it.
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (stop_fd_ < 0 || listen_fd_ < 0) return Fail(error, std::strerror(errno));
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Listens on loopback only. Port 0 lets the kernel choose, and getsockname then reads the real
  // port into port_.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(options_.port);
  socklen_t length = sizeof(address);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Fail(error, std::strerror(errno));
  }
  port_ = ntohs(address.sin_port);
  // Started last, once both descriptors and the key are ready.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void Collector::Stop() {
  if (stop_fd_ >= 0) {
    // Any non-zero value signals the eventfd; the accept thread and every Serve or Pause waiting
    // on it wake up.
    const uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof(one));
  }
  // The accept thread is joined first so connections_ stops growing, and only then are all
  // connection threads joined.
  if (accept_thread_.joinable()) accept_thread_.join();
  ReapConnections(true);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  listen_fd_ = stop_fd_ = -1;
}

// Counts exactly like the constructor. E.g. SetMode(kRefuse, 2) refuses the next two requests and
// answers later ones normally.
void Collector::SetMode(Mode mode, int fail_first) {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = mode;
  fail_left_ = fail_first;
  counted_ = fail_first > 0;
}

size_t Collector::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t Collector::undecodable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return undecodable_;
}

std::vector<nlohmann::json> Collector::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

size_t Collector::accepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

// Returns false on timeout. changed_ is notified only when Serve adds accepted events.
bool Collector::WaitForEvents(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return accepted_ >= count; });
}

// True only when the full duration passed without a stop signal; false on a stop or a poll error.
bool Collector::Pause(std::chrono::milliseconds duration) {
  pollfd fd{stop_fd_, POLLIN, 0};
  return ::poll(&fd, 1, static_cast<int>(duration.count())) == 0;
}

// Runs on the accept thread, or in Stop after that thread has been joined, so connections_ is
// never changed by two threads at once.
void Collector::ReapConnections(bool all) {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (all || it->done.load()) {
      if (it->thread.joinable()) it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void Collector::AcceptLoop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // The 1 s timeout lets finished connections be reaped even while no client connects.
    const int n = ::poll(fds, 2, 1000);
    if (n < 0 && errno != EINTR) return;
    // A stop signal is checked before any accept.
    if ((fds[1].revents & POLLIN) != 0) return;
    ReapConnections(false);
    if (n <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    Connection& connection = connections_.emplace_back();
    // done is set after Serve returns, so the next reap joins this thread instead of blocking on
    // it.
    connection.thread = std::thread([this, fd, &connection] {
      Serve(fd);
      connection.done.store(true);
    });
  }
}

void Collector::Serve(int fd) {
  // Read the request: until the frame's own length is reached or the client closes its side.
  std::string request;
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  bool stopping = false;
  // Reading stops once more than kMaxFrameSize bytes have arrived.
  while (request.size() < envelope::kMaxFrameSize + 1) {
    if (request.size() >= 2) {
      // Stops as soon as the declared length is present, e.g. 0x00 0x10 needs 16 bytes.
      const size_t declared = (static_cast<uint8_t>(request[0]) << 8) | static_cast<uint8_t>(request[1]);
      if (request.size() >= declared) break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // One 15 s deadline covers the whole read, not each chunk.
    if (left <= 0) break;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    if ((fds[1].revents & POLLIN) != 0) {
      stopping = true;
      break;
    }
    // A wake-up without data loops back to recheck the length and the deadline.
    if (fds[0].revents == 0) continue;
    char chunk[4096];
    const ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Zero means the peer closed its side; whatever arrived so far is still decoded.
    if (got <= 0) break;
    request.append(chunk, static_cast<size_t>(got));
  }
  // A stopped read is closed without being counted.
  if (stopping) {
    ::close(fd);
    return;
  }

  std::string error;
  auto decoded = DecodeRequestFrame(request, private_key_pem_, &error);
  Mode mode;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Undecodable requests count too, and each one also uses up one of the fail_left_ answers.
    ++requests_;
    if (!decoded) ++undecodable_;
    mode = mode_;
    if (fail_left_ > 0) {
      --fail_left_;
    } else if (counted_) {
      mode = Mode::kNormal;  // the counted failures are over
    }
  }
  // An undecodable request gets no reply in any mode; the connection is simply closed.
  if (!decoded) {
    std::fprintf(stderr, "report_collector: undecodable request (%zu bytes): %s\n", request.size(), error.c_str());
    ::close(fd);
    return;
  }

  // Every decoded event goes to the requests log with the answer it got; accepted ones (answered with
  // a result that is not a refusal) also to the events file and, when kept, the in-memory list.
  const bool accepted = mode == Mode::kNormal || mode == Mode::kSlow;
  // The JSON lines are built outside the lock; only the file writes and counters below hold it.
  std::string lines;
  std::vector<nlohmann::json> objects;
  for (const auto& event : decoded->events) {
    objects.push_back(EventToJson(*decoded, event));
    objects.back()["answer"] = ModeName(mode);
    // The replace handler turns invalid UTF-8 into replacement characters instead of letting dump
    // throw.
    lines += objects.back().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The writes happen under the mutex, so lines from concurrent connections never interleave and
    // the counters match the files.
    AppendLines(options_.requests_file, lines);
    if (accepted) {
      AppendLines(options_.events_file, lines);
      accepted_ += objects.size();
      if (options_.keep_events) {
        for (auto& o : objects) events_.push_back(std::move(o));
      }
      changed_.notify_all();
    }
  }

  switch (mode) {
    case Mode::kNormal:
    case Mode::kRefuse: {
      // Normal answers with result 0 and refuse with -1; when no reply can be built, nothing is
      // sent.
      if (auto reply = BuildReplyFrame(mode == Mode::kNormal ? 0 : -1, decoded->session_key)) SendAll(fd, *reply, stop_fd_);
      break;
    }
    case Mode::kSlow: {
      auto reply = BuildReplyFrame(0, decoded->session_key);
      // Waits slow_ms, sends half the reply, waits 50 ms and sends the rest; a stop during either
      // pause ends the answer early.
      if (reply && Pause(std::chrono::milliseconds(options_.slow_ms))) {
        const size_t half = reply->size() / 2;
        SendAll(fd, std::string_view(*reply).substr(0, half), stop_fd_);
        if (Pause(std::chrono::milliseconds(50))) SendAll(fd, std::string_view(*reply).substr(half), stop_fd_);
      }
      break;
    }
    case Mode::kSilent:
      break;
    case Mode::kHang:
      Pause(std::chrono::milliseconds(options_.hang_ms));
      break;
    case Mode::kGarbage: {
      // Seeded with the request size, so identical requests get the same 200 junk bytes.
      std::mt19937 random(static_cast<uint32_t>(request.size()));
      std::string junk(200, '\0');
      for (char& c : junk) c = static_cast<char>(random());
      SendAll(fd, junk, stop_fd_);
      break;
    }
    case Mode::kReset: {
      // Linger on with a zero timeout makes the close below reset the connection instead of ending
      // it normally.
      const linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
      break;
    }
    case Mode::kFlood: {
      // Sends 5000 bytes more than the largest frame allowed.
      const std::string junk(envelope::kMaxFrameSize + 5000, 'x');
      SendAll(fd, junk, stop_fd_);
      break;
    }
  }
  ::close(fd);
}

}  // namespace report_collector
