#include "standin.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "local_ca.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace standin {
namespace {

// ---- files ---------------------------------------------------------------------------------------------

std::optional<std::string> ReadFile(const fs::path& path) {
  // Gives nothing only when the file cannot be opened; an empty file gives an empty string.
  // Callers mostly fold both cases together with value_or("").
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes to a sibling named ".tmp" plus the process id, then renames it over the target, so a
// reader of the path sees either the old content or the whole new one. Parent folders are created
// first.
bool WriteFileAtomic(const fs::path& path, const std::string& content) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fs::path tmp = path;
  tmp += ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out || !out.write(content.data(), static_cast<std::streamsize>(content.size())).flush()) return false;
  }
  fs::rename(tmp, path, ec);
  return !ec;
}

// Lowercase hex, two characters per digest byte, so 32 characters for MD5. An empty input gives
// the digest of empty data, not an empty string.
std::string Md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // High nibble first: the byte 0x3c gives "3c".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// A plain name: [A-Za-z0-9._-], not "." or "..".
bool PlainName(const std::string& name) {
  // "a.7z" and "..x" pass; "", ".", "..", "a/b" and "a b" fail. Since '/' is rejected, a plain
  // name joined to a folder stays inside that folder.
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
  }
  return true;
}

// A relative path of plain names separated by "/".
std::optional<fs::path> SafeRelative(const std::string& text) {
  // Each '/'-separated part must be a PlainName, so an empty part fails. "a/b.txt" gives a/b.txt,
  // while "", "/a", "a//b", "a/" and any ".." part give nothing. The `<=` in the loop lets a
  // trailing '/' produce one more, empty, part, which is then rejected.
  fs::path out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('/', start);
    const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!PlainName(part)) return std::nullopt;
    out /= part;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Runs a program (no shell) and waits; its exit code, or -1.
int RunProgram(const std::vector<std::string>& args, const fs::path& cwd) {
  // The child changes to cwd and execs args[0], searched on PATH, with no shell. A failed chdir or
  // exec exits the child with 127, which the parent returns as that program's exit code. args must
  // not be empty.
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // Retried while interrupted by a signal, so the child's status is still collected.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal gives -1, as a failed fork does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- the certificate -----------------------------------------------------------------------------------

bool EnsureCertificates(const fs::path& root) {
  const fs::path ca_dir = root / "ca";
  // Nothing is made when the server certificate, its key and the CA certificate all exist.
  if (fs::exists(ca_dir / "server.pem") && fs::exists(ca_dir / "server.key") && fs::exists(ca_dir / "ca.pem")) {
    return true;
  }
  try {
    local_ca::CertAndKey ca;
    // An existing CA certificate and key are reused, so a client that already trusts
    // root/ca/ca.pem also trusts the new server certificate. Only when either is missing is a new
    // authority made.
    auto cert = ReadFile(ca_dir / "ca.pem");
    auto key = ReadFile(ca_dir / "ca.key");
    if (cert && key) {
      ca = {*cert, *key};
    } else {
      ca = local_ca::MakeAuthority("Quenlix service stand-in CA", 1);
    }
    const auto server = local_ca::MakeServerCert(ca, "localhost", static_cast<long>(::time(nullptr)),
                                                 local_ca::kLocalNames, 825);
    std::error_code ec;
    fs::create_directories(ca_dir, ec);
    // All four files are rewritten, the CA's too, and the && chain stops at the first failed
    // write. Exceptions from local_ca become a printed message and false.
    return WriteFileAtomic(ca_dir / "ca.key", ca.key_pem) && WriteFileAtomic(ca_dir / "ca.pem", ca.cert_pem) &&
           WriteFileAtomic(ca_dir / "server.key", server.key_pem) &&
           WriteFileAtomic(ca_dir / "server.pem", server.cert_pem);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "certificate: %s\n", e.what());
    return false;
  }
}

// ---- configuration and script --------------------------------------------------------------------------

json DefaultConfig() {
  // The configuration used when standin.json is missing, unparsable or has no "config". A "config"
  // object is merge-patched over it, so a test names only the fields it changes, and a null in the
  // patch removes a field. "exp_id" is sent only when it is a string, and a null "component_count"
  // means the list's own length.
  return json{
      {"client_version", "3.0.91.0"},
      {"exp_id", nullptr},
      {"code", 0},
      {"components",
       json::array({
           {{"name", "QuenlixStore"}, {"sample", "QuenlixStore"}, {"type", 1}, {"version", "3.0.91.0"}},
           {{"name", "QuenlixEngine"}, {"sample", "QuenlixEngine"}, {"type", 2}, {"version", "2.1.0.0"}},
           {{"name", "AndroidImage"}, {"sample", "AndroidImage"}, {"type", 3}, {"version", "1.4.0.0"}},
       })},
      {"component_count", nullptr},
      {"policy", {{"need_update", 0}, {"policy_id", 1}, {"supply_id", 1}, {"installer", "QuenlixInstaller.exe"}}},
      {"apps", json::object()},
      {"recall", {{"hublo_number", 987654321}, {"hublo_group_link", "https://hublo.example.invalid/join?g=987654321"}}},
      {"connection_rate_limit", 0},
  };
}

// Handlers run at the same time on the server's worker threads. Script state and served_ are
// therefore guarded by mutex_, and the request log by log_mutex_.
class Server {
 public:
  explicit Server(Options options) : options_(std::move(options)) {}

  int Run(const std::atomic<bool>& stop);

 private:
  struct Script {
    // Compared with the file's text on every request; a change of any byte resets config, script
    // and used counts.
    std::string text;               // standin.json as last read
    json config = DefaultConfig();
    json script = json::object();
    // Index of the next step, per service. Once the steps run out, that service answers normally
    // again.
    std::map<std::string, size_t> used;  // replies of the script consumed, per service
  };

  // The configuration, and the scripted reply for one request of `service` (null when none is left).
  json NextScripted(const std::string& service, json* config);
  // Reads standin.json but consumes no scripted reply, because an empty service name returns
  // before any step is taken.
  json Config() {
    json config;
    NextScripted("", &config);
    return config;
  }
  // Applies a scripted reply; true when it answered the request.
  bool ApplyScripted(const json& step, httplib::Response& res, const std::atomic<bool>& stop);

  std::string BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }
  json Components(const json& config);
  std::optional<fs::path> ServedArchive(const json& component);

  void ClientUpdate(const httplib::Request& req, httplib::Response& res);
  void Policy(const httplib::Request& req, httplib::Response& res);
  void AppDetail(const httplib::Request& req, httplib::Response& res);
  void Recall(const httplib::Request& req, httplib::Response& res);
  void Upload(const httplib::Request& req, httplib::Response& res);
  void File(const httplib::Request& req, httplib::Response& res);
  void Log(const httplib::Request& req, const httplib::Response& res);

  Options options_;
  int port_ = 0;
  // Set at the start of Run. Handlers and content providers poll it so that stalls, paced
  // downloads and endless bodies end on stop.
  const std::atomic<bool>* stop_ = nullptr;
  std::mutex mutex_;  // script state and the served archives
  Script state_;
  // Keyed by the archive's file name in root/served. ServedArchive erases an entry when it
  // rebuilds that file, so the next Components call hashes it again.
  std::map<std::string, std::pair<std::string, uint64_t>> served_;  // archive file -> md5, size
  std::mutex log_mutex_;
};

// Any text change rebuilds the state from DefaultConfig, so consumed-step counts restart. A parse
// error is printed and leaves the defaults with no script. With
// {"script":{"recall":[{"status":500}]}}, the first recall request gets that step and later ones
// get null.
json Server::NextScripted(const std::string& service, json* config) {
  std::lock_guard lock(mutex_);
  const std::string text = ReadFile(options_.root / "standin.json").value_or("");
  if (text != state_.text) {
    state_ = Script{};
    state_.text = text;
    if (!text.empty()) {
      try {
        const json j = json::parse(text);
        if (j.contains("config")) state_.config.merge_patch(j["config"]);
        if (j.contains("script") && j["script"].is_object()) state_.script = j["script"];
      } catch (const json::exception& e) {
        std::fprintf(stderr, "standin.json: %s\n", e.what());
      }
    }
  }
  if (config) *config = state_.config;
  // A missing service, a non-array entry or exhausted steps give null, which ApplyScripted treats
  // as not answered.
  if (service.empty() || !state_.script.contains(service)) return nullptr;
  const json& steps = state_.script[service];
  size_t& used = state_.used[service];
  if (!steps.is_array() || used >= steps.size()) return nullptr;
  // The step is copied out and the counter advanced under the lock, so two concurrent requests
  // never take the same step.
  return steps[used++];
}

// A step may combine a stall with a reply: after "stall_ms" it still checks "endless" and then
// "status", "body" or "json". A stall alone returns false, so the handler answers normally once
// the wait ends. A null or non-object step answers nothing.
bool Server::ApplyScripted(const json& step, httplib::Response& res, const std::atomic<bool>& stop) {
  if (!step.is_object()) return false;
  if (step.contains("stall_ms")) {
    // A server that accepted the request and says nothing: until the time passes (-1: until it stops).
    const int64_t ms = step["stall_ms"].get<int64_t>();
    // A negative value waits until stop is set. The 20 ms sleeps bound how late a stop is noticed.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    while (!stop && (ms < 0 || std::chrono::steady_clock::now() < end)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (step.value("endless", false)) {
    // A body without end, sent as fast as the client takes it, until it leaves or the stand-in stops.
    const std::atomic<bool>* stopping = &stop;
    res.status = 200;
    // The provider keeps returning true while the write succeeds, so httplib keeps asking for
    // more. It returns false on stop or on a failed write, and that ends the response.
    res.set_chunked_content_provider("image/png", [stopping](size_t, httplib::DataSink& sink) {
      static const std::string kPiece(64 * 1024, '\x5a');
      return !*stopping && sink.write(kPiece.data(), kPiece.size());
    });
    return true;
  }
  if (step.contains("status") || step.contains("body") || step.contains("json")) {
    // "json" wins over "body". A step with only "status" answers that status with an empty body.
    res.status = step.value("status", 200);
    if (step.contains("json")) {
      res.set_content(step["json"].dump(), "application/json");
    } else {
      res.set_content(step.value("body", std::string()), "application/json");
    }
    return true;
  }
  return false;
}

// Called with mutex_ held. The marker <name>.source records "sample:exit:gate:format" (sample X,
// exit 3, no gate, zip gives "X:3::zip"). When the marker matches and the archive exists, the
// archive is reused untouched.
std::optional<fs::path> Server::ServedArchive(const json& component) {
  const std::string name = component.value("name", "");
  const std::string sample = component.value("sample", name);
  const int exit_code = component.value("setup_exit_code", 0);
  const std::string gate = component.value("setup_gate", "");
  // The format of the archive served under the component's name (".7z" whatever it holds).
  const std::string format = component.value("format", "7z");
  // Names are checked before they are joined into paths, so a configured name cannot leave the
  // samples or served folder.
  if (!PlainName(name) || !PlainName(sample)) return std::nullopt;
  if (format != "7z" && format != "tar" && format != "zip" && format != "wim") return std::nullopt;
  const fs::path source = options_.samples / (sample + ".7z");
  const fs::path served = options_.root / "served" / (name + ".7z");
  const fs::path marker = options_.root / "served" / (name + ".source");
  const std::string want = sample + ":" + std::to_string(exit_code) + ":" + gate + ":" + format;
  if (ReadFile(marker).value_or("") == want && fs::exists(served)) return served;
  std::error_code ec;
  fs::create_directories(served.parent_path(), ec);
  // The marker is written only after every step succeeded, so a failed build leaves no matching
  // marker, and the next call builds the archive again.
  fs::remove(served, ec);
  if (!fs::copy_file(source, served, fs::copy_options::overwrite_existing, ec)) return std::nullopt;
  if (exit_code != 0 || !gate.empty()) {
    // The sample's setup program exits with the number in "setup_exit_code" beside it, and first waits
    // for the path in "setup_gate" beside it to exist.
    const fs::path stage = options_.root / "served" / (name + ".stage");
    fs::remove_all(stage, ec);
    fs::create_directories(stage, ec);
    // Adds the files at the archive's top level under the names the sample setup program reads
    // beside itself.
    std::vector<std::string> command{options_.sevenzip, "a", "-t7z", "-bso0", "-bsp0", served.string()};
    if (exit_code != 0) {
      WriteFileAtomic(stage / "setup_exit_code", std::to_string(exit_code));
      command.push_back("setup_exit_code");
    }
    if (!gate.empty()) {
      WriteFileAtomic(stage / "setup_gate", gate);
      command.push_back("setup_gate");
    }
    if (RunProgram(command, stage) != 0) return std::nullopt;
    fs::remove_all(stage, ec);
  }
  // The finished 7z archive is unpacked and packed again with -t<format> from the stage folder. It
  // keeps its .7z name both on disk and in its URL.
  if (format != "7z") {
    // The same files packed in the other format.
    const fs::path stage = options_.root / "served" / (name + ".repack");
    fs::remove_all(stage, ec);
    fs::create_directories(stage, ec);
    if (RunProgram({options_.sevenzip, "x", "-y", "-bso0", "-bsp0", "-o" + stage.string(), served.string()}, stage) !=
        0) {
      return std::nullopt;
    }
    fs::remove(served, ec);
    if (RunProgram({options_.sevenzip, "a", "-t" + format, "-bso0", "-bsp0", served.string(), "."}, stage) != 0) {
      return std::nullopt;
    }
    fs::remove_all(stage, ec);
  }
  WriteFileAtomic(marker, want);
  served_.erase(served.filename().string());
  return served;
}

// A count above the list's length repeats entries in turn, and each repeat gets "-<index>" so it
// gets its own archive. With components A and B and count 5, the entries are A, B, A-2, B-3, A-4.
// A smaller count drops the tail, and 0 gives an empty list.
json Server::Components(const json& config) {
  json list = json::array();
  std::vector<json> base;
  for (const auto& c : config["components"]) base.push_back(c);
  if (base.empty()) return list;
  size_t count = base.size();
  if (config["component_count"].is_number_unsigned()) count = config["component_count"].get<size_t>();
  // Held across ServedArchive, which may run the archiver, so concurrent update requests wait
  // rather than build the same archive twice.
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < count; ++i) {
    json c = base[i % base.size()];
    if (!c.contains("sample")) c["sample"] = c["name"];
    if (i >= base.size()) c["name"] = c.value("name", "") + "-" + std::to_string(i);
    auto archive = ServedArchive(c);
    // When no archive can be made, the entry is still listed, with 32 zeros as md5 and size 0.
    std::string md5 = "00000000000000000000000000000000";
    uint64_t size = 0;
    if (archive) {
      auto& entry = served_[archive->filename().string()];
      // md5 and size are read once per archive file and kept until ServedArchive rebuilds it.
      if (entry.first.empty()) {
        const std::string data = ReadFile(*archive).value_or("");
        entry = {Md5Hex(data), data.size()};
      }
      md5 = entry.first;
      size = entry.second;
    }
    // Replaced by the md5 of the hex text itself, which keeps the 32-hex-digit form but is
    // computed from other data than the file.
    if (c.value("wrong_md5", false)) md5 = Md5Hex(md5);
    const std::string name = c["name"].get<std::string>();
    // The URL leads to File's "components/" branch, which serves from root/served.
    list.push_back({{"name", name},
                    {"url", BaseUrl() + "/files/components/" + name + ".7z"},
                    {"md5", md5},
                    {"size", size},
                    {"type", c.value("type", 0)},
                    {"version", c.value("version", "1.0.0.0")}});
  }
  return list;
}

// The request body is not read; code, version and components come from the configuration alone.
void Server::ClientUpdate(const httplib::Request&, httplib::Response& res) {
  json config;
  const json step = NextScripted("client_update", &config);
  if (ApplyScripted(step, res, *stop_)) return;
  json data = {{"version", config["client_version"]}, {"components", Components(config)}};
  if (config["exp_id"].is_string()) data["exp_id"] = config["exp_id"];
  res.set_content(json{{"code", config["code"]}, {"data", data}}.dump(), "application/json");
}

void Server::Policy(const httplib::Request&, httplib::Response& res) {
  json config;
  const json step = NextScripted("downloader_policy", &config);
  if (ApplyScripted(step, res, *stop_)) return;
  const json& p = config["policy"];
  const std::string installer = p.value("installer", "");
  std::string md5 = p.value("md5", "");
  // Without a configured md5, it is computed from root/files/installer/<installer>. A missing file
  // gives the md5 of empty data, and a non-plain name leaves md5 empty.
  if (md5.empty() && PlainName(installer)) {
    md5 = Md5Hex(ReadFile(options_.root / "files" / "installer" / installer).value_or(""));
  }
  json data = {{"need_update", p.value("need_update", 0)},
               {"policy_id", p.value("policy_id", 1)},
               {"supply_id", p.value("supply_id", 1)},
               {"download_url", p.value("download_url", BaseUrl() + "/files/installer/" + installer)},
               {"md5", md5}};
  res.set_content(json{{"msg", "SUCCESS"}, {"data", data}}.dump(), "application/json");
}

// The package comes from "pkg_name" in a JSON body. A body that is not JSON, or a package the
// configuration lacks, gives an empty apps object with code 0.
void Server::AppDetail(const httplib::Request& req, httplib::Response& res) {
  json config;
  const json step = NextScripted("app_detail", &config);
  if (ApplyScripted(step, res, *stop_)) return;
  std::string pkg;
  try {
    pkg = json::parse(req.body).value("pkg_name", "");
  } catch (const json::exception&) {
  }
  json apps = json::object();
  if (config["apps"].contains(pkg)) {
    const json& a = config["apps"][pkg];
    json app = {{"pkg_name", pkg},
                {"app_name", a.value("app_name", pkg)},
                {"icon", a.value("icon", BaseUrl() + "/files/icons/" + pkg + ".png")},
                {"downloader_icon", a.value("downloader_icon", BaseUrl() + "/files/icons/" + pkg + ".png")},
                {"game_type", a.value("game_type", 0)},
                {"ext_info", json{{"disk_space_required", a.value("disk_space_required", 0ull)}}.dump()}};
    if (a.contains("developer")) app["developer"] = a["developer"];
    apps[pkg] = app;
  }
  res.set_content(json{{"code", 0}, {"data", {{"apps", apps}}}}.dump(), "application/json");
}

void Server::Recall(const httplib::Request&, httplib::Response& res) {
  json config;
  const json step = NextScripted("recall", &config);
  if (ApplyScripted(step, res, *stop_)) return;
  // The recall object is put in an array, serialized to a string as fieldS.content, inside one
  // item of one queue entry, so a client has to parse that string a second time.
  const json content = json::array({config["recall"]});
  const json item = {{"fieldS", {{"content", content.dump()}}}};
  res.set_content(json{{"queue", json::array({{{"items", json::array({item})}}})}}.dump(), "application/json");
}

void Server::Upload(const httplib::Request& req, httplib::Response& res) {
  const json step = NextScripted("upload", nullptr);
  if (ApplyScripted(step, res, *stop_)) return;
  // remote_path must be plain names joined by '/', and the body multipart with a "file" part;
  // otherwise 400. The file replaces any earlier one at root/uploads/<remote_path>, with folders
  // created as needed.
  const auto relative = SafeRelative(req.get_param_value("remote_path"));
  if (!relative || !req.is_multipart_form_data() || !req.has_file("file")) {
    res.status = 400;
    res.set_content(R"({"code":1,"msg":"bad upload"})", "application/json");
    return;
  }
  if (!WriteFileAtomic(options_.root / "uploads" / *relative, req.get_file_value("file").content)) {
    res.status = 500;
    return;
  }
  res.set_content(R"({"code":0})", "application/json");
}

void Server::File(const httplib::Request& req, httplib::Response& res) {
  json config;
  const json step = NextScripted("files", &config);
  if (ApplyScripted(step, res, *stop_)) return;
  // matches[1] is everything after "/files/". "components/<name>" maps to root/served and takes a
  // single plain name; any other path maps to root/files through SafeRelative. A rejected path or
  // a non-regular file gives 404.
  const std::string rel = req.matches[1];
  std::optional<fs::path> path;
  if (rel.rfind("components/", 0) == 0) {
    // 11 is the length of "components/".
    const std::string file = rel.substr(11);
    if (PlainName(file)) path = options_.root / "served" / file;
  } else if (auto safe = SafeRelative(rel)) {
    path = options_.root / "files" / *safe;
  }
  std::error_code ec;
  if (!path || !fs::is_regular_file(*path, ec)) {
    res.status = 404;
    return;
  }
  // Shared with the content provider, which outlives this handler and seeks for each piece.
  auto file = std::make_shared<std::ifstream>(*path, std::ios::binary);
  const uint64_t size = fs::file_size(*path, ec);
  if (ec || !*file) {
    res.status = 404;
    return;
  }
  // The file's validators, as a web server sends them: an ETag of its time and size, and its date. A
  // downloader resumes a file only when they show that it is still the same one.
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0) {
    char etag[64];
    // Hex modification time and size in quotes: mtime 0x65 and size 0x400 give "65-400". A rebuild
    // that changes either one changes the tag.
    std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_mtime),
                  static_cast<unsigned long long>(st.st_size));
    res.set_header("ETag", etag);
    std::tm tm {};
    char date[64];
    if (::gmtime_r(&st.st_mtime, &tm) && std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm))
      res.set_header("Last-Modified", date);
  }
  // Served from the disk piece by piece (ranges included), at most `connection_rate_limit` bytes a
  // second on each connection when it is set. A connection carries one reply at a time, so pacing each
  // reply from its first byte bounds the connection.
  const uint64_t rate = config["connection_rate_limit"].is_number_unsigned()
                            ? config["connection_rate_limit"].get<uint64_t>()
                            : 0;
  struct Pace {
    std::optional<std::chrono::steady_clock::time_point> start;
    uint64_t sent = 0;
  };
  auto pace = std::make_shared<Pace>();
  const std::atomic<bool>* stop = stop_;
  res.set_content_provider(
      static_cast<size_t>(size), "application/octet-stream",
      [file, pace, rate, stop](size_t offset, size_t length, httplib::DataSink& sink) {
        // At most 64 KiB a call. When paced, at most rate/50 bytes and at least 1, so 100000 B/s
        // gives pieces of 2000 bytes, about 50 a second.
        size_t chunk = std::min<size_t>(length, 64 * 1024);
        if (rate > 0) {
          using namespace std::chrono;
          const auto now = steady_clock::now();
          if (!pace->start) pace->start = now;
          // Small pieces under a low limit, so that the pace stays even.
          chunk = std::max<size_t>(1, std::min<size_t>(chunk, rate / 50));
          // A piece is due once (bytes sent + this piece) / rate seconds have passed since the
          // first piece: at 1000 B/s, the piece ending at byte 5000 waits until 5 s. Sleeps of at
          // most 50 ms let a stop end the wait.
          const auto due = *pace->start + duration_cast<steady_clock::duration>(
                                              duration<double>(static_cast<double>(pace->sent + chunk) / rate));
          while (steady_clock::now() < due) {
            if (*stop) return false;
            std::this_thread::sleep_until(std::min(due, steady_clock::now() + milliseconds(50)));
          }
        }
        std::vector<char> buffer(chunk);
        // clear resets the end-of-file and fail bits of an earlier read, so that seekg works. A
        // short read ends the response.
        file->clear();
        file->seekg(static_cast<std::streamoff>(offset));
        file->read(buffer.data(), static_cast<std::streamsize>(chunk));
        if (file->gcount() != static_cast<std::streamsize>(chunk)) return false;
        pace->sent += chunk;
        return sink.write(buffer.data(), chunk);
      });
}

// Runs after each request, given its response. Header names are lowercased, and a repeated name
// keeps only one value. Multipart bodies are logged as "multipart" plus the file size, and invalid
// UTF-8 is replaced so that dump does not throw. The lock keeps lines whole.
void Server::Log(const httplib::Request& req, const httplib::Response& res) {
  json headers = json::object();
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers[lower] = value;
  }
  json line = {{"method", req.method}, {"path", req.path}, {"target", req.target}, {"status", res.status},
               {"headers", headers}};
  if (req.is_multipart_form_data()) {
    line["body"] = "multipart";
    if (req.has_file("file")) line["file_size"] = req.get_file_value("file").content.size();
  } else {
    line["body"] = req.body;
  }
  std::lock_guard lock(log_mutex_);
  std::ofstream out(options_.root / "requests.jsonl", std::ios::app | std::ios::binary);
  out << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

// Order matters: certificates before the TLS server loads them, routes before binding, archives
// before the port file, and the port file only once the server accepts.
int Server::Run(const std::atomic<bool>& stop) {
  stop_ = &stop;
  std::error_code ec;
  fs::create_directories(options_.root / "files", ec);
  if (!EnsureCertificates(options_.root)) return 1;
  const fs::path ca_dir = options_.root / "ca";
  httplib::SSLServer server((ca_dir / "server.pem").c_str(), (ca_dir / "server.key").c_str());
  if (!server.is_valid()) {
    std::fprintf(stderr, "cannot load the server certificate\n");
    return 1;
  }
  server.Post("/v3/pcpmo_client_update", [this](const httplib::Request& q, httplib::Response& r) { ClientUpdate(q, r); });
  server.Post("/pc_pmo/pcpmo_get_downloader_policy", [this](const httplib::Request& q, httplib::Response& r) { Policy(q, r); });
  server.Post("/pc_pmo/pcpmo_get_app_detail", [this](const httplib::Request& q, httplib::Response& r) { AppDetail(q, r); });
  server.Post("/pc_pmo_client/pcpmo_get_app_detail", [this](const httplib::Request& q, httplib::Response& r) { AppDetail(q, r); });
  server.Post("/pcpmoopen/pcpmo_recall", [this](const httplib::Request& q, httplib::Response& r) { Recall(q, r); });
  server.Post("/upload/callback_log", [this](const httplib::Request& q, httplib::Response& r) { Upload(q, r); });
  server.Get(R"(/files/(.+))", [this](const httplib::Request& q, httplib::Response& r) { File(q, r); });
  server.set_logger([this](const httplib::Request& q, const httplib::Response& r) { Log(q, r); });
  // 512 MiB, the largest body accepted, uploads included.
  server.set_payload_max_length(512ull << 20);
  // Enough workers that every connection of a segmented download is served at once, beside the idle
  // keep-alive connections of the service clients.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };

  // An explicit port that cannot be bound gives -1. Port 0 takes any free port, and
  // bind_to_any_port gives a negative value on failure.
  port_ = options_.port > 0 ? (server.bind_to_port("127.0.0.1", options_.port) ? options_.port : -1)
                            : server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", options_.port);
    return 1;
  }
  // The archives are made once before the first client asks.
  Components(Config());
  std::atomic<bool> listening_ended{false};
  // Captures locals by reference; they stay alive until the join below.
  std::thread listener([&] {
    server.listen_after_bind();
    listening_ended = true;
  });
  // The server counts as running only once its thread is in its accept loop.
  while (!server.is_running() && !listening_ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!options_.port_file.empty()) WriteFileAtomic(options_.port_file, std::to_string(port_) + "\n");
  std::printf("service stand-in on %s (root %s)\n", BaseUrl().c_str(), options_.root.c_str());
  std::fflush(stdout);
  while (!stop && server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.stop();
  listener.join();
  return 0;
}

}  // namespace

// Builds a Server for one run and blocks until stop is set. It returns 1 when the certificate, the
// TLS setup or the bind fails, and 0 otherwise.
int Run(const Options& options, const std::atomic<bool>& stop) {
  Server server(options);
  return server.Run(stop);
}

}  // namespace standin
