#include "platform/registry.h"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/ascii.h"
#include "base/never_destroyed.h"
#include "base/utf.h"
#include "platform/layer_log.h"
#include "platform/object_access.h"
#include "platform/prefix.h"

namespace platform {

namespace registry_detail {
HKEY__ classes_root{1};
HKEY__ current_user{2};
HKEY__ local_machine{3};
HKEY__ users{4};
}  // namespace registry_detail

namespace {

namespace fs = std::filesystem;

constexpr int kDenyOpen = 1;
constexpr int kDenyDelete = 2;
constexpr int kDenyWrite = 4;

constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK;
constexpr REGSAM kViewFlags = KEY_WOW64_32KEY | KEY_WOW64_64KEY;
constexpr REGSAM kAllRights = KEY_ALL_ACCESS;

constexpr const char* kLocalMachine = "HKEY_LOCAL_MACHINE";
constexpr const char* kUsers = "HKEY_USERS";

// ---- names ------------------------------------------------------------------------------------------

locale_t UpcaseLocale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// The form in which names are compared: upper case (as the registry compares them).
std::string Fold(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const locale_t loc = UpcaseLocale();
  size_t i = 0;
  while (i < name.size()) {
    const auto start = i;
    const std::optional<char32_t> cp = base::DecodeUtf8(name, i);
    if (!cp) {
      out.append(name.substr(start, i - start));  // ill-formed bytes, kept as they are
    } else if (*cp < 0x80) {
      out.push_back(base::ToUpperAscii(static_cast<char>(*cp)));
    } else {
      char32_t up = *cp;
      if (loc != static_cast<locale_t>(0)) up = static_cast<char32_t>(towupper_l(static_cast<wint_t>(up), loc));
      base::AppendUtf8(out, up);
    }
  }
  return out;
}

// Length of a UTF-8 name in UTF-16 units (an ill-formed sequence counts as the one U+FFFD it becomes).
size_t Utf16Length(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    const std::optional<char32_t> cp = base::DecodeUtf8(s, i);
    n += cp && *cp >= 0x10000 ? 2 : 1;
  }
  return n;
}

// Splits a key path into its names. A leading backslash or an empty name inside the path is an error;
// one trailing backslash is allowed.
LONG SplitPath(std::string_view path, std::vector<std::string>* names) {
  names->clear();
  if (path.empty()) return ERROR_SUCCESS;
  if (path.front() == '\\') return ERROR_BAD_PATHNAME;
  if (path.back() == '\\') path.remove_suffix(1);
  size_t start = 0;
  while (true) {
    const size_t end = path.find('\\', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty()) return ERROR_BAD_PATHNAME;
    names->emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

// ---- the store ---------------------------------------------------------------------------------------

struct OpenKey {
  int64_t id = 0;
  std::vector<std::string> folded_path;  // from the hive root, e.g. {"HKEY_LOCAL_MACHINE", "SOFTWARE"}
  REGSAM access = 0;
};

class RegistryError {
 public:
  explicit RegistryError(LONG code) : code_(code) {}
  LONG code() const { return code_; }

 private:
  LONG code_;
};

// Prepared statements of the open database, kept for its life: preparing costs more than running
// the small statements of a registry call. Only used under the store's lock.
class StatementCache {
 public:
  void Reset() { statements_.clear(); }
  // The statement of `sql` (a string literal: its address is the key), reset and unbound.
  SQLite::Statement& Get(SQLite::Database& db, const char* sql) {
    auto& slot = statements_[sql];
    if (!slot) slot = std::make_unique<SQLite::Statement>(db, sql);
    slot->reset();
    slot->clearBindings();
    return *slot;
  }

 private:
  std::unordered_map<const char*, std::unique_ptr<SQLite::Statement>> statements_;
};

StatementCache& Statements() {
  static auto* cache = new StatementCache();  // used for the life of the open database
  return *cache;
}

// A cached statement for one use; resetting it when done ends its read of the database, so that it
// holds no snapshot between calls.
class Prepared {
 public:
  Prepared(SQLite::Database& db, const char* sql) : stmt_(Statements().Get(db, sql)) {}
  ~Prepared() {
    try {
      stmt_.reset();
    } catch (...) {
    }
  }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  SQLite::Statement* operator->() { return &stmt_; }
  SQLite::Statement& operator*() { return stmt_; }

 private:
  SQLite::Statement& stmt_;
};

// Told when a call took the store's write lock (defined with the store below).
void NoteWriteLockTaken();

class Transaction {
 public:
  Transaction(SQLite::Database& db, bool write) : db_(db) {
    Prepared(db_, write ? "BEGIN IMMEDIATE" : "BEGIN")->exec();
    if (write) NoteWriteLockTaken();
  }
  ~Transaction() {
    if (!done_) {
      try {
        Prepared(db_, "ROLLBACK")->exec();
      } catch (...) {
      }
    }
  }
  void Commit() {
    Prepared(db_, "COMMIT")->exec();
    done_ = true;
  }

 private:
  SQLite::Database& db_;
  bool done_ = false;
};

class Store {
 public:
  static Store& Get() {
    // Never destroyed: handles may be closed during exit.
    static base::NeverDestroyed<Store> store(base::kBuiltBy, [] { return Store(); });
    return *store;
  }

  // Runs `fn(db)` under the store's lock with the database of the current prefix. SQLite failures
  // become ERROR_REGISTRY_IO_FAILED; a RegistryError carries its own code.
  template <typename Fn>
  LONG Run(Fn&& fn) {
    std::string failure, stuck;
    LONG rc;
    {
      std::lock_guard lock(mu_);
      BeginCall();
      rc = RunLocked(std::forward<Fn>(fn), &failure);
      stuck = EndCall();
    }
    // Outside the store's lock.
    if (!failure.empty()) LayerLog(std::move(failure));
    if (!stuck.empty()) LayerLog(std::move(stuck));
    return rc;
  }

  void NoteWriteLock() { took_write_lock_ = true; }

 private:
  template <typename Fn>
  LONG RunLocked(Fn&& fn, std::string* failure) {
    try {
      if (LONG rc = EnsureOpen(); rc != ERROR_SUCCESS) return rc;
      return fn(*db_);
    } catch (const RegistryError& e) {
      return e.code();
    } catch (const std::bad_alloc&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    } catch (const SQLite::Exception& e) {
      *failure = FailureToLog(e.what(), e.getErrorCode());
      return ERROR_REGISTRY_IO_FAILED;
    } catch (const std::exception& e) {
      *failure = FailureToLog(e.what(), 0);
      return ERROR_REGISTRY_IO_FAILED;
    } catch (...) {
      return ERROR_REGISTRY_IO_FAILED;
    }
  }

 public:
  // The key a handle stands for, checked to exist. Throws RegistryError.
  // `check_exists` false: the caller finds out itself whether the key still exists.
  OpenKey Resolve(SQLite::Database& db, HKEY key, bool check_exists = true) {
    if (key == nullptr) throw RegistryError(ERROR_INVALID_HANDLE);
    if (auto root = PredefinedRoot(db, key)) return *root;
    auto it = handles_.find(reinterpret_cast<uintptr_t>(key));
    if (it == handles_.end()) throw RegistryError(ERROR_INVALID_HANDLE);
    if (check_exists && !KeyExists(db, it->second.id)) throw RegistryError(ERROR_KEY_DELETED);
    return it->second;
  }

  static bool KeyExists(SQLite::Database& db, int64_t id) {
    Prepared q(db, "SELECT 1 FROM keys WHERE id = ?");
    q->bind(1, id);
    return q->executeStep();
  }

  static bool IsPredefined(HKEY key) {
    return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE ||
           key == HKEY_USERS;
  }

  HKEY AddHandle(OpenKey key) {
    next_handle_ += 0x10;
    handles_.emplace(next_handle_, std::move(key));
    return reinterpret_cast<HKEY>(next_handle_);
  }

  LONG CloseHandle(HKEY key) {
    std::lock_guard lock(mu_);
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if (IsPredefined(key)) return ERROR_SUCCESS;
    return handles_.erase(reinterpret_cast<uintptr_t>(key)) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
  }

 private:
  Store() = default;

  // Waiting for another process's lock. A call waits at most the busy time-out for it. Once a call's
  // wait ran out, the store counts as held (by a process that hung, or that keeps a transaction
  // open for good): later calls wait only briefly, until one finds the store free again, so that a
  // run over a held store ends within about one time-out instead of waiting it out once per call.
  // Under the store's lock.
  void BeginCall() {
    ran_out_ = false;
    waited_ = false;
    took_write_lock_ = false;
    const auto limit = held_ ? kHeldStoreWait : std::chrono::milliseconds(busy_ms_);
    call_deadline_ = std::chrono::steady_clock::now() + limit;
  }

  // The line to log when the store has just been found held; empty otherwise.
  std::string EndCall() {
    if (ran_out_) {
      if (held_) return {};
      held_ = true;
      return "registry " + (PrefixDir() / "registry.db").string() + " is held by another process: a call waited " +
             std::to_string(busy_ms_) + " ms for it; until it is free, calls wait at most " +
             std::to_string(kHeldStoreWait.count()) + " ms";
    }
    if (held_ && (waited_ || took_write_lock_)) {
      held_ = false;
      return "registry " + (PrefixDir() / "registry.db").string() + " is free again";
    }
    return {};
  }

  // SQLite's busy handler: waits, in growing steps, until the call's deadline.
  static int OnBusy(void* self, int count) {
    auto* store = static_cast<Store*>(self);
    store->waited_ = true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= store->call_deadline_) {
      store->ran_out_ = true;
      return 0;
    }
    const auto step = std::chrono::milliseconds(count < 4 ? 1 : count < 8 ? 5 : 20);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, store->call_deadline_ - now));
    return 1;
  }

  // A failing registry (a damaged file, one that cannot be written, a full disk) says why in the log,
  // once for as long as the same failure repeats: the line to log, or nothing. Under the store's lock.
  std::string FailureToLog(const char* what, int sqlite_code) {
    const fs::path path = PrefixDir() / "registry.db";
    std::string text = "registry " + path.string() + " failed: " + (what ? what : "unknown error");
    if (sqlite_code != 0) text += " (SQLite error " + std::to_string(sqlite_code) + ")";
    if (text == last_failure_) return {};
    last_failure_ = text;
    return text;
  }

  LONG EnsureOpen() {
    const fs::path path = PrefixDir() / "registry.db";
    if (db_ && path == db_path_) return ERROR_SUCCESS;
    // Another prefix: the handles of the old one mean nothing there.
    Statements().Reset();
    db_.reset();
    handles_.clear();
    roots_.clear();
    // SQLite takes an int: a longer time-out waits as long as it can.
    busy_ms_ = GetSettingMs("registry.busy_timeout_ms", 30000, INT_MAX);
    if (!held_) call_deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_ms_);
    std::error_code ec;
    const bool existed = fs::exists(path, ec);
    auto db = std::make_unique<SQLite::Database>(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    sqlite3_busy_handler(db->getHandle(), &Store::OnBusy, this);
    if (!existed) {
      // The product's processes share the registry, elevated or not: the file (and the journal files
      // SQLite derives from it) gets the shared access of the prefix's objects. Best effort.
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd >= 0) {
        ApplySharedAccess(fd);
        ::close(fd);
      }
    }
    // A new file may be set up by several processes at once; WAL mode and the schema are retried while
    // another process holds the file, until the call's deadline.
    while (true) {
      try {
        db->exec("PRAGMA journal_mode=WAL");
        db->exec("PRAGMA synchronous=NORMAL");
        Transaction txn(*db, true);
        db->exec(
            "CREATE TABLE IF NOT EXISTS keys ("
            " id INTEGER PRIMARY KEY AUTOINCREMENT,"
            " parent INTEGER NOT NULL,"
            " name TEXT NOT NULL,"
            " fold TEXT NOT NULL,"
            " deny INTEGER NOT NULL DEFAULT 0,"
            " fixed INTEGER NOT NULL DEFAULT 0,"
            " UNIQUE (parent, fold));"
            "CREATE TABLE IF NOT EXISTS vals ("
            " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
            " key INTEGER NOT NULL,"
            " name TEXT NOT NULL,"
            " fold TEXT NOT NULL,"
            " type INTEGER NOT NULL,"
            " data BLOB NOT NULL,"
            " UNIQUE (key, fold));");
        // The hives and the keys that stand behind predefined roots always exist.
        const int64_t hklm = EnsureFixed(*db, 0, kLocalMachine);
        const int64_t software = EnsureFixed(*db, hklm, "SOFTWARE");
        EnsureFixed(*db, software, "Classes");
        const int64_t users = EnsureFixed(*db, 0, kUsers);
        EnsureFixed(*db, users, CurrentUserSid());
        txn.Commit();
        break;
      } catch (const SQLite::Exception& e) {
        const int code = e.getErrorCode() & 0xFF;
        if (code == SQLITE_BUSY && std::chrono::steady_clock::now() >= call_deadline_) ran_out_ = true;
        if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= call_deadline_) {
          Statements().Reset();  // prepared on the database that is given up here
          throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    db_ = std::move(db);
    db_path_ = path;
    return ERROR_SUCCESS;
  }

  static int64_t EnsureFixed(SQLite::Database& db, int64_t parent, std::string_view name) {
    const std::string fold = Fold(name);
    Prepared q(db, "SELECT id FROM keys WHERE parent = ? AND fold = ?");
    q->bind(1, parent);
    q->bind(2, fold);
    if (q->executeStep()) {
      const int64_t id = q->getColumn(0).getInt64();
      Prepared u(db, "UPDATE keys SET fixed = 1 WHERE id = ?");
      u->bind(1, id);
      u->exec();
      return id;
    }
    Prepared ins(db, "INSERT INTO keys (parent, name, fold, fixed) VALUES (?, ?, ?, 1)");
    ins->bind(1, parent);
    ins->bind(2, std::string(name));
    ins->bind(3, fold);
    ins->exec();
    return db.getLastInsertRowid();
  }

  std::optional<OpenKey> PredefinedRoot(SQLite::Database& db, HKEY key) {
    std::vector<std::string> path;
    if (key == HKEY_LOCAL_MACHINE) {
      path = {kLocalMachine};
    } else if (key == HKEY_CLASSES_ROOT) {
      path = {kLocalMachine, "SOFTWARE", "Classes"};
    } else if (key == HKEY_USERS) {
      path = {kUsers};
    } else if (key == HKEY_CURRENT_USER) {
      path = {kUsers, CurrentUserSid()};
    } else {
      return std::nullopt;
    }
    auto cached = roots_.find(key);
    if (cached != roots_.end()) return cached->second;
    OpenKey root;
    root.access = kAllRights;
    int64_t parent = 0;
    for (const auto& name : path) {
      const std::string fold = Fold(name);
      Prepared q(db, "SELECT id FROM keys WHERE parent = ? AND fold = ?");
      q->bind(1, parent);
      q->bind(2, fold);
      if (!q->executeStep()) throw RegistryError(ERROR_BADDB);
      parent = q->getColumn(0).getInt64();
      root.folded_path.push_back(fold);
    }
    root.id = parent;
    roots_.emplace(key, root);
    return root;
  }

  // How briefly a call waits for a store found held (see BeginCall).
  static constexpr std::chrono::milliseconds kHeldStoreWait{10};

  std::mutex mu_;
  long long busy_ms_ = 30000;
  std::chrono::steady_clock::time_point call_deadline_{};
  bool held_ = false;
  bool ran_out_ = false;
  bool waited_ = false;
  bool took_write_lock_ = false;
  std::unique_ptr<SQLite::Database> db_;
  fs::path db_path_;
  std::unordered_map<uintptr_t, OpenKey> handles_;
  std::unordered_map<HKEY, OpenKey> roots_;
  uintptr_t next_handle_ = 0x10000;
  std::string last_failure_;
};

void NoteWriteLockTaken() { Store::Get().NoteWriteLock(); }

// The names below `base` that `sub_key` leads to in the chosen view: with KEY_WOW64_32KEY a path into
// HKEY_LOCAL_MACHINE\Software\<X> (X other than Classes and WOW6432Node) goes through WOW6432Node.
std::vector<std::string> ApplyView(const OpenKey& base, std::vector<std::string> names, REGSAM sam) {
  if ((sam & KEY_WOW64_32KEY) == 0 || base.folded_path.empty() || base.folded_path[0] != kLocalMachine) {
    return names;
  }
  // Position of the name after SOFTWARE in the full path.
  const size_t depth = base.folded_path.size();
  if (depth > 2) return names;  // the base is already below Software\<X>
  if (depth == 1) {
    if (names.size() < 2 || Fold(names[0]) != "SOFTWARE") return names;
    const std::string next = Fold(names[1]);
    if (next == "WOW6432NODE" || next == "CLASSES") return names;
    names.insert(names.begin() + 1, "WOW6432Node");
    return names;
  }
  if (base.folded_path[1] != "SOFTWARE" || names.empty()) return names;
  const std::string next = Fold(names[0]);
  if (next == "WOW6432NODE" || next == "CLASSES") return names;
  names.insert(names.begin(), "WOW6432Node");
  return names;
}

struct KeyRow {
  int64_t id;
  int deny;
  bool fixed;
};

std::optional<KeyRow> FindChild(SQLite::Database& db, int64_t parent, const std::string& fold) {
  Prepared q(db, "SELECT id, deny, fixed FROM keys WHERE parent = ? AND fold = ?");
  q->bind(1, parent);
  q->bind(2, fold);
  if (!q->executeStep()) return std::nullopt;
  return KeyRow{q->getColumn(0).getInt64(), q->getColumn(1).getInt(), q->getColumn(2).getInt() != 0};
}

KeyRow GetRow(SQLite::Database& db, int64_t id) {
  Prepared q(db, "SELECT id, deny, fixed FROM keys WHERE id = ?");
  q->bind(1, id);
  if (!q->executeStep()) throw RegistryError(ERROR_KEY_DELETED);
  return KeyRow{q->getColumn(0).getInt64(), q->getColumn(1).getInt(), q->getColumn(2).getInt() != 0};
}

// Whether a key's access list lets it be opened with `desired`.
LONG CheckOpen(int deny, REGSAM desired) {
  if (deny & kDenyOpen) return ERROR_ACCESS_DENIED;
  if ((deny & kDenyWrite) && (desired & kWriteRights)) return ERROR_ACCESS_DENIED;
  if ((deny & kDenyDelete) && (desired & DELETE)) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// Walks `names` down from `base`. Returns the target row and its folded path, or throws
// ERROR_FILE_NOT_FOUND.
KeyRow Walk(SQLite::Database& db, const OpenKey& base, const std::vector<std::string>& names,
            std::vector<std::string>* folded_path) {
  KeyRow row = GetRow(db, base.id);
  *folded_path = base.folded_path;
  for (const auto& name : names) {
    const std::string fold = Fold(name);
    auto child = FindChild(db, row.id, fold);
    if (!child) throw RegistryError(ERROR_FILE_NOT_FOUND);
    row = *child;
    folded_path->push_back(fold);
  }
  return row;
}

void Require(const OpenKey& key, REGSAM right) {
  if ((key.access & right) != right) throw RegistryError(ERROR_ACCESS_DENIED);
}

LONG CopyOut(const std::string& bytes, BYTE* data, DWORD* data_size) {
  if (data != nullptr && data_size == nullptr) return ERROR_INVALID_PARAMETER;
  if (data_size == nullptr) return ERROR_SUCCESS;
  const DWORD size = static_cast<DWORD>(bytes.size());
  if (data == nullptr) {
    *data_size = size;
    return ERROR_SUCCESS;
  }
  if (*data_size < size) {
    *data_size = size;
    return ERROR_MORE_DATA;
  }
  if (size > 0) std::memcpy(data, bytes.data(), size);
  *data_size = size;
  return ERROR_SUCCESS;
}

LONG NameOut(const std::string& source, std::string* name, DWORD* name_length) {
  const size_t units = Utf16Length(source);
  if (name_length != nullptr) {
    if (units + 1 > *name_length) {
      *name_length = static_cast<DWORD>(units);
      return ERROR_MORE_DATA;
    }
    *name_length = static_cast<DWORD>(units);
  }
  *name = source;
  return ERROR_SUCCESS;
}

std::string BlobOf(const SQLite::Column& column) {
  const int size = column.getBytes();
  const auto* p = static_cast<const char*>(column.getBlob());
  return size > 0 && p != nullptr ? std::string(p, static_cast<size_t>(size)) : std::string();
}

}  // namespace

std::string CurrentUserSid() {
  return "S-1-5-21-1004336348-1177238915-682003330-" + std::to_string(1000 + getuid());
}

LONG RegOpenKeyEx(HKEY key, std::string_view sub_key, DWORD options, REGSAM desired, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (options != 0) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> names;
  if (LONG rc = SplitPath(sub_key, &names); rc != ERROR_SUCCESS) return rc;
  Store& store = Store::Get();
  return store.Run([&](SQLite::Database& db) -> LONG {
    Transaction txn(db, false);
    const OpenKey base = store.Resolve(db, key);
    names = ApplyView(base, std::move(names), desired);
    OpenKey opened;
    const KeyRow row = Walk(db, base, names, &opened.folded_path);
    if (LONG rc = CheckOpen(row.deny, desired); rc != ERROR_SUCCESS) return rc;
    txn.Commit();
    opened.id = row.id;
    opened.access = desired & ~kViewFlags;
    *result = store.AddHandle(std::move(opened));
    return ERROR_SUCCESS;
  });
}

LONG RegCreateKeyEx(HKEY key, std::string_view sub_key, DWORD /*reserved*/, std::string_view /*key_class*/,
                    DWORD options, REGSAM desired, const void* /*security_attributes*/, PHKEY result,
                    DWORD* disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if ((options & ~REG_OPTION_VOLATILE) != 0) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> names;
  if (LONG rc = SplitPath(sub_key, &names); rc != ERROR_SUCCESS) return rc;
  for (const auto& name : names) {
    if (Utf16Length(name) > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
  }
  Store& store = Store::Get();
  // Most calls open a key that exists: a read transaction finds it without taking the database's
  // write lock. Only when a key is missing is the walk done again in a write transaction.
  constexpr LONG kNeedsWrite = -1;
  auto run = [&](bool write) {
    return store.Run([&](SQLite::Database& db) -> LONG {
      Transaction txn(db, write);
      const OpenKey base = store.Resolve(db, key);
      const std::vector<std::string> path = ApplyView(base, names, desired);
      OpenKey opened;
      opened.folded_path = base.folded_path;
      KeyRow row = GetRow(db, base.id);
      bool created = false;
      for (const auto& name : path) {
        const std::string fold = Fold(name);
        if (auto child = FindChild(db, row.id, fold)) {
          row = *child;
        } else {
          if (!write) return kNeedsWrite;
          // Creating below the caller's handle needs the right to create subkeys on it; below a key
          // reached on the way, that key's access list decides.
          if (!created && row.id == base.id && !Store::IsPredefined(key)) Require(base, KEY_CREATE_SUB_KEY);
          if (row.deny & (kDenyWrite | kDenyOpen)) return ERROR_ACCESS_DENIED;
          Prepared ins(db, "INSERT INTO keys (parent, name, fold) VALUES (?, ?, ?)");
          ins->bind(1, row.id);
          ins->bind(2, name);
          ins->bind(3, fold);
          ins->exec();
          row = KeyRow{db.getLastInsertRowid(), 0, false};
          created = true;
        }
        opened.folded_path.push_back(fold);
      }
      if (!created) {
        if (LONG rc = CheckOpen(row.deny, desired); rc != ERROR_SUCCESS) return rc;
      }
      txn.Commit();
      opened.id = row.id;
      opened.access = desired & ~kViewFlags;
      if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
      *result = store.AddHandle(std::move(opened));
      return ERROR_SUCCESS;
    });
  };
  const LONG rc = run(false);
  return rc == kNeedsWrite ? run(true) : rc;
}

LONG RegQueryValueEx(HKEY key, std::string_view value_name, DWORD* /*reserved*/, DWORD* type, BYTE* data,
                     DWORD* data_size) {
  if (data != nullptr && data_size == nullptr) return ERROR_INVALID_PARAMETER;
  Store& store = Store::Get();
  return store.Run([&](SQLite::Database& db) -> LONG {
    // One statement, so no transaction of its own: a value that is found belongs to a key that
    // exists (deleting a key deletes its values with it); only a miss asks whether the key is gone.
    const OpenKey k = store.Resolve(db, key, false);
    Require(k, KEY_QUERY_VALUE);
    Prepared q(db, "SELECT type, data FROM vals WHERE key = ? AND fold = ?");
    q->bind(1, k.id);
    q->bind(2, Fold(value_name));
    if (!q->executeStep()) return Store::KeyExists(db, k.id) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    const DWORD value_type = static_cast<DWORD>(q->getColumn(0).getInt64());
    const std::string bytes = BlobOf(q->getColumn(1));
    if (type != nullptr) *type = value_type;
    return CopyOut(bytes, data, data_size);
  });
}

namespace {

// The RRF_RT_* flag that accepts a value type (0: only RRF_RT_ANY does).
DWORD TypeFlag(DWORD type) {
  switch (type) {
    case REG_NONE: return RRF_RT_REG_NONE;
    case REG_SZ: return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY: return RRF_RT_REG_BINARY;
    case REG_DWORD: return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD: return RRF_RT_REG_QWORD;
    default: return 0;
  }
}

}  // namespace

LONG RegGetValue(HKEY key, std::string_view sub_key, std::string_view value_name, DWORD flags, DWORD* type,
                 void* data, DWORD* data_size) {
  if (data != nullptr && data_size == nullptr) return ERROR_INVALID_PARAMETER;
  const DWORD types = flags & RRF_RT_ANY;
  if (types == 0 || (flags & ~(RRF_RT_ANY | RRF_SUBKEY_WOW6464KEY | RRF_SUBKEY_WOW6432KEY)) != 0 ||
      (flags & RRF_SUBKEY_WOW6464KEY && flags & RRF_SUBKEY_WOW6432KEY)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::vector<std::string> names;
  if (LONG rc = SplitPath(sub_key, &names); rc != ERROR_SUCCESS) return rc;
  const REGSAM view = (flags & RRF_SUBKEY_WOW6432KEY) ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
  Store& store = Store::Get();
  return store.Run([&](SQLite::Database& db) -> LONG {
    // The walk and the value in one read transaction: one snapshot, one read lock of the store.
    Transaction txn(db, false);
    const OpenKey base = store.Resolve(db, key);
    int64_t id = base.id;
    if (names.empty()) {
      Require(base, KEY_QUERY_VALUE);
    } else {
      names = ApplyView(base, std::move(names), view);
      std::vector<std::string> path;
      const KeyRow row = Walk(db, base, names, &path);
      if (LONG rc = CheckOpen(row.deny, KEY_QUERY_VALUE); rc != ERROR_SUCCESS) return rc;
      id = row.id;
    }
    DWORD value_type = REG_NONE;
    std::string bytes;
    {
      Prepared q(db, "SELECT type, data FROM vals WHERE key = ? AND fold = ?");
      q->bind(1, id);
      q->bind(2, Fold(value_name));
      if (!q->executeStep()) return ERROR_FILE_NOT_FOUND;
      value_type = static_cast<DWORD>(q->getColumn(0).getInt64());
      bytes = BlobOf(q->getColumn(1));
    }
    txn.Commit();
    if (types != RRF_RT_ANY && (TypeFlag(value_type) & types) == 0) return ERROR_UNSUPPORTED_TYPE;
    if (type != nullptr) *type = value_type;
    return CopyOut(bytes, static_cast<BYTE*>(data), data_size);
  });
}

LONG RegSetValueEx(HKEY key, std::string_view value_name, DWORD /*reserved*/, DWORD type, const void* data,
                   DWORD size) {
  if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
  if (Utf16Length(value_name) > kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
  Store& store = Store::Get();
  return store.Run([&](SQLite::Database& db) -> LONG {
    Transaction txn(db, true);
    const OpenKey k = store.Resolve(db, key);
    Require(k, KEY_SET_VALUE);
    if (Store::IsPredefined(key) && (GetRow(db, k.id).deny & kDenyWrite)) return ERROR_ACCESS_DENIED;
    Prepared up(db, "INSERT INTO vals (key, name, fold, type, data) VALUES (?, ?, ?, ?, ?) "
                         "ON CONFLICT (key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
    up->bind(1, k.id);
    up->bind(2, std::string(value_name));
    up->bind(3, Fold(value_name));
    up->bind(4, static_cast<int64_t>(type));
    up->bind(5, size == 0 ? "" : data, static_cast<int>(size));
    up->exec();
    txn.Commit();
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteValue(HKEY key, std::string_view value_name) {
  Store& store = Store::Get();
  return store.Run([&](SQLite::Database& db) -> LONG {
    Transaction txn(db, true);
    const OpenKey k = store.Resolve(db, key);
    Require(k, KEY_SET_VALUE);
    if (Store::IsPredefined(key) && (GetRow(db, k.id).deny & kDenyWrite)) return ERROR_ACCESS_DENIED;
    Prepared del(db, "DELETE FROM vals WHERE key = ? AND fold = ?");
    del->bind(1, k.id);
    del->bind(2, Fold(value_name));
    if (del->exec() == 0) return ERROR_FILE_NOT_FOUND;
    txn.Commit();
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteKeyEx(HKEY key, std::string_view sub_key, REGSAM desired, DWORD /*reserved*/) {
  std::vector<std::string> names;
  if (LONG rc = SplitPath(sub_key, &names); rc != ERROR_SUCCESS) return rc;
  Store& store = Store::Get();
  return store.Run([&](SQLite::Database& db) -> LONG {
    Transaction txn(db, true);
    const OpenKey base = store.Resolve(db, key);
    names = ApplyView(base, std::move(names), desired);
    std::vector<std::string> path;
    const KeyRow row = Walk(db, base, names, &path);
    if (names.empty() && !Store::IsPredefined(key)) Require(base, DELETE);
    if (row.fixed || row.deny & (kDenyDelete | kDenyOpen)) return ERROR_ACCESS_DENIED;
    Prepared children(db, "SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
    children->bind(1, row.id);
    if (children->executeStep()) return ERROR_ACCESS_DENIED;
    Prepared del_values(db, "DELETE FROM vals WHERE key = ?");
    del_values->bind(1, row.id);
    del_values->exec();
    Prepared del_key(db, "DELETE FROM keys WHERE id = ?");
    del_key->bind(1, row.id);
    del_key->exec();
    txn.Commit();
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteKey(HKEY key, std::string_view sub_key) { return RegDeleteKeyEx(key, sub_key, KEY_WOW64_64KEY, 0); }

LONG RegEnumKeyEx(HKEY key, DWORD index, std::string* name, DWORD* name_length) {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  Store& store = Store::Get();
  return store.Run([&](SQLite::Database& db) -> LONG {
    Transaction txn(db, false);
    const OpenKey k = store.Resolve(db, key);
    Require(k, KEY_ENUMERATE_SUB_KEYS);
    Prepared q(db, "SELECT name FROM keys WHERE parent = ? ORDER BY fold LIMIT 1 OFFSET ?");
    q->bind(1, k.id);
    q->bind(2, static_cast<int64_t>(index));
    if (!q->executeStep()) return ERROR_NO_MORE_ITEMS;
    return NameOut(q->getColumn(0).getString(), name, name_length);
  });
}

LONG RegEnumValue(HKEY key, DWORD index, std::string* name, DWORD* name_length, DWORD* /*reserved*/,
                  DWORD* type, BYTE* data, DWORD* data_size) {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  if (data != nullptr && data_size == nullptr) return ERROR_INVALID_PARAMETER;
  Store& store = Store::Get();
  return store.Run([&](SQLite::Database& db) -> LONG {
    Transaction txn(db, false);
    const OpenKey k = store.Resolve(db, key);
    Require(k, KEY_QUERY_VALUE);
    Prepared q(db, "SELECT name, type, data FROM vals WHERE key = ? ORDER BY seq LIMIT 1 OFFSET ?");
    q->bind(1, k.id);
    q->bind(2, static_cast<int64_t>(index));
    if (!q->executeStep()) return ERROR_NO_MORE_ITEMS;
    if (LONG rc = NameOut(q->getColumn(0).getString(), name, name_length); rc != ERROR_SUCCESS) return rc;
    if (type != nullptr) *type = static_cast<DWORD>(q->getColumn(1).getInt64());
    return CopyOut(BlobOf(q->getColumn(2)), data, data_size);
  });
}

LONG RegQueryInfoKey(HKEY key, DWORD* sub_keys, DWORD* max_sub_key_length, DWORD* values,
                     DWORD* max_value_name_length, DWORD* max_value_length) {
  Store& store = Store::Get();
  return store.Run([&](SQLite::Database& db) -> LONG {
    Transaction txn(db, false);
    const OpenKey k = store.Resolve(db, key);
    Require(k, KEY_QUERY_VALUE);
    DWORD n_keys = 0, n_values = 0, max_key = 0, max_name = 0, max_data = 0;
    Prepared qk(db, "SELECT name FROM keys WHERE parent = ?");
    qk->bind(1, k.id);
    while (qk->executeStep()) {
      ++n_keys;
      max_key = std::max<DWORD>(max_key, static_cast<DWORD>(Utf16Length(qk->getColumn(0).getString())));
    }
    Prepared qv(db, "SELECT name, length(data) FROM vals WHERE key = ?");
    qv->bind(1, k.id);
    while (qv->executeStep()) {
      ++n_values;
      max_name = std::max<DWORD>(max_name, static_cast<DWORD>(Utf16Length(qv->getColumn(0).getString())));
      max_data = std::max<DWORD>(max_data, static_cast<DWORD>(qv->getColumn(1).getInt64()));
    }
    if (sub_keys) *sub_keys = n_keys;
    if (max_sub_key_length) *max_sub_key_length = max_key;
    if (values) *values = n_values;
    if (max_value_name_length) *max_value_name_length = max_name;
    if (max_value_length) *max_value_length = max_data;
    return ERROR_SUCCESS;
  });
}

LONG RegCloseKey(HKEY key) { return Store::Get().CloseHandle(key); }

LONG RegSetKeyDenied(HKEY root, std::string_view sub_key, bool deny_open, bool deny_delete, bool deny_write) {
  std::vector<std::string> names;
  if (LONG rc = SplitPath(sub_key, &names); rc != ERROR_SUCCESS) return rc;
  Store& store = Store::Get();
  return store.Run([&](SQLite::Database& db) -> LONG {
    Transaction txn(db, true);
    const OpenKey base = store.Resolve(db, root);
    std::vector<std::string> path;
    const KeyRow row = Walk(db, base, names, &path);
    Prepared up(db, "UPDATE keys SET deny = ? WHERE id = ?");
    up->bind(1, (deny_open ? kDenyOpen : 0) | (deny_delete ? kDenyDelete : 0) | (deny_write ? kDenyWrite : 0));
    up->bind(2, row.id);
    up->exec();
    txn.Commit();
    return ERROR_SUCCESS;
  });
}

}  // namespace platform
