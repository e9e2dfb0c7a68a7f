/*
 * Starts child programs through the platform layer and waits for them, finds processes by name,
 * reads the locale, samples CPU use, and compares and splits version text. Every wait goes through
 * WaitForExit or WaitForExitWithoutLimit, and the "process.unlimited_wait_ms" setting, read by
 * UnlimitedWaitLimit, can turn an endless wait into a bounded one that ends an overstaying
 * program. Results are exit codes, platform error codes or kStillActive, which also stands for an
 * exit code that could not be read.
 */
#include "common/process_util.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/ascii.h"
#include "common/log/install_logger.h"
#include "platform/command_line_rules.h"
#include "platform/process_list.h"
#include "platform/prefix.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A wait without limit waits in steps of this length, so that no deadline is ever computed from an
// endless duration.
constexpr std::chrono::hours kEndlessWaitStep{24};
// What a capture without limit is given: longer than any program runs, short enough for any deadline.
constexpr std::chrono::hours kEndlessCaptureLimit{24 * 365 * 10};

// Waits for a started program as the wait-and-answer functions do: its exit code, or kStillActive when
// it did not end in time. `end_on_timeout` ends (kills and reaps) a program that overstays.
uint32_t WaitForExit(platform::Process& process, std::chrono::milliseconds timeout, bool end_on_timeout) {
  // Any answer other than the signalled one, a timeout or a failed wait, counts as not ended.
  if (process.Wait(timeout) != platform::kWaitObject0) {
    if (!end_on_timeout) return platform::kStillActive;
    QLOG("process {} still runs after {} ms, ending it", process.id(), timeout.count());
    process.Terminate(platform::kStillActive);
    // The ended program is given up to 30 s to be reaped; its exit code is never read, so the
    // caller sees kStillActive.
    process.Wait(std::chrono::seconds(30));
    return platform::kStillActive;
  }
  return process.ExitCode().value_or(platform::kStillActive);
}

// The same for a wait without limit: until the program ends, or up to the limit that the setting gives.
uint32_t WaitForExitWithoutLimit(platform::Process& process) {
  if (const auto limit = UnlimitedWaitLimit()) return WaitForExit(process, *limit, true);
  uint32_t rc = platform::kWaitTimeout;
  while (rc == platform::kWaitTimeout) rc = process.Wait(kEndlessWaitStep);
  if (rc != platform::kWaitObject0) return platform::kStillActive;
  return process.ExitCode().value_or(platform::kStillActive);
}

std::string CommandLineOf(std::string_view program, std::string_view arguments) {
  // Only the program is quoted; the arguments go in as they are, so ("a b.exe", "/x") gives "\"a
  // b.exe\" /x".
  std::string line = "\"";
  line += program;
  line += "\" ";
  line += arguments;
  return line;
}

// "ll_CC.codeset@modifier", "ll-CC" or "ll": language and country; empty parts when absent.
std::pair<std::string, std::string> LocaleParts() {
  std::string locale;
  // The setting wins over the environment; then LC_ALL, LC_MESSAGES and LANG are tried in that
  // order, and the first non-empty one is used.
  if (auto s = platform::GetSetting("system.locale"); s && !s->empty()) {
    locale = *s;
  } else {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      if (const char* v = std::getenv(var); v && *v) {
        locale = v;
        break;
      }
    }
  }
  // Example: "en_US.UTF-8@euro" becomes "en_US", giving language "en" and country "US".
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale == "C" || locale == "POSIX") return {};
  const size_t sep = locale.find_first_of("_-");
  std::string language = locale.substr(0, sep);
  std::string country = sep == std::string::npos ? "" : locale.substr(sep + 1);
  auto letters = [](const std::string& s, size_t min, size_t max) {
    return s.size() >= min && s.size() <= max &&
           std::all_of(s.begin(), s.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
  };
  // Each part is checked on its own: "english_US" keeps only "US", and "zh-hans" keeps only "zh",
  // because a country must be exactly two letters.
  if (!letters(language, 2, 3)) language.clear();
  if (!letters(country, 2, 2)) country.clear();
  language = base::ToLowerAscii(language);
  country = base::ToUpperAscii(country);
  return {language, country};
}

// The number at the start of a version part: optional white space, an optional sign, decimal digits
// (read up to the first other character) that fit in 64 bits.
std::optional<uint64_t> PartNumber(const std::string& part) {
  if (part.empty()) return std::nullopt;
  size_t i = 0;
  while (i < part.size() && std::isspace(static_cast<unsigned char>(part[i]))) ++i;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) ++i;
  // These checks only make sure that a digit follows the optional blanks and sign; strtoull then
  // reads from the part's start and stops at the first non-digit, so "12abc" gives 12, and a value
  // beyond 64 bits gives no number.
  if (i >= part.size() || !std::isdigit(static_cast<unsigned char>(part[i]))) return std::nullopt;
  errno = 0;
  const unsigned long long v = std::strtoull(part.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<uint64_t>(v);
}

template <typename Char>
std::vector<std::basic_string<Char>> SplitT(std::basic_string_view<Char> text, std::basic_string_view<Char> delimiter) {
  std::vector<std::basic_string<Char>> out;
  // Empty text gives no parts, and an empty delimiter gives the whole text as one part.
  if (text.empty()) return out;
  if (delimiter.empty()) {
    out.emplace_back(text);
    return out;
  }
  size_t pos = 0;
  for (;;) {
    const size_t found = text.find(delimiter, pos);
    if (found == std::basic_string_view<Char>::npos) {
      out.emplace_back(text.substr(pos));
      return out;
    }
    // Adjacent delimiters give empty parts, and a trailing one gives a final empty part: "1..2."
    // split at "." is "1", "", "2", "".
    out.emplace_back(text.substr(pos, found - pos));
    pos = found + delimiter.size();
  }
}

uint64_t SteadyTickMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

}  // namespace

std::optional<std::chrono::milliseconds> UnlimitedWaitLimit() {
  // A limit as long as the endless capture's is no limit; a larger one would overflow a deadline.
  const long long endless = std::chrono::duration_cast<std::chrono::milliseconds>(kEndlessCaptureLimit).count();
  const long long ms = platform::GetSettingMs("process.unlimited_wait_ms", 0, endless);
  // Zero, a negative value, or ten years or more leaves the waits endless.
  if (ms <= 0 || ms >= endless) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

std::vector<platform::Process> OpenProcessesByName(std::string_view exe_name) {
  std::vector<platform::Process> out;
  // An empty name finds nothing, without asking the platform.
  if (exe_name.empty()) return out;
  for (uint32_t pid : platform::FindProcessesByName(exe_name)) {
    // Processes that cannot be opened, for example ones that have ended meanwhile, are skipped
    // without a log line.
    if (auto p = platform::Process::Open(pid)) out.push_back(std::move(*p));
  }
  return out;
}

uint32_t FindProcessIdByName(std::string_view exe_name) {
  const auto pids = platform::FindProcessesByName(exe_name);
  // 0 when none is found; with several, the first in the platform's order.
  return pids.empty() ? 0 : pids.front();
}


std::string ExeFileStemOf(std::string_view path) {
  const size_t slash = path.find_last_of("\\/");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // Only the last dot is cut: "C:\\x\\setup.v2.exe" gives "setup.v2", a name without a dot stays
  // whole, and ".exe" gives an empty stem.
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

std::string GetExeFileStem() {
  auto image = platform::ProcessImagePath(platform::CurrentProcessId());
  return image ? ExeFileStemOf(image->string()) : std::string();
}

uint32_t ShellExecuteAndWait(std::string_view file, std::string_view parameters, bool wait,
                             std::string_view directory, int /*show_command*/, uint32_t timeout_ms) {
  platform::StartResult started = platform::ShellOpen(file, parameters, directory);
  if (started.error != platform::kErrorSuccess) {
    QLOG("shell open of {} failed: {}", file, started.error);
    // On failure the platform's error code is the result; on success the result is 0 or the
    // program's exit code.
    return started.error;
  }
  // Without a wait, or without a process handle to wait on, the result is 0 at once.
  if (!wait || !started.process.valid()) return 0;
  // kInfiniteWait goes to the stepped wait, so it is never added to the clock as a deadline.
  if (timeout_ms == kInfiniteWait) return WaitForExitWithoutLimit(started.process);
  // A program that overstays keeps running, because end_on_timeout is false, and the result is
  // kStillActive.
  return WaitForExit(started.process, std::chrono::milliseconds(timeout_ms), false);
}

uint32_t ShellExecuteShowAndWait(std::string_view file, std::string_view parameters, std::string_view directory) {
  return ShellExecuteAndWait(file, parameters, true, directory, platform::kSwShowNormal, 5000);
}

uint32_t RunAsStandardUser(std::string_view program, std::string_view arguments, uint32_t* exit_code) {
  auto host = platform::ToHostPath(program);
  std::error_code ec;
  // The file's existence is checked on the host first, so a missing program gives
  // kErrorFileNotFound without any start attempt.
  if (!host || !fs::exists(*host, ec)) return platform::kErrorFileNotFound;
  platform::StartOptions options;
  options.drop_elevation = true;
  platform::StartResult started = platform::StartProgram(program, CommandLineOf(program, arguments), options);
  if (started.error != platform::kErrorSuccess) return started.error;
  // After a start the function itself returns 0; the exit code, or kStillActive after 5 s, reaches
  // the caller only through exit_code, which may be null.
  const uint32_t code = WaitForExit(started.process, std::chrono::milliseconds(5000), false);
  if (exit_code) *exit_code = code;
  return 0;
}

std::optional<platform::Process> StartProcess(std::string_view program, std::string_view arguments) {
  platform::StartResult started = platform::StartProgram(program, CommandLineOf(program, arguments));
  if (started.error != platform::kErrorSuccess) {
    QLOG("start of {} failed: {}", program, started.error);
    return std::nullopt;
  }
  return std::move(started.process);
}

int RunRegsvr32(std::string_view library_path) {
  const std::string tool =
      platform::JoinWindowsPath(platform::KnownFolderPath(platform::KnownFolder::kSystem), "regsvr32.exe");
  // The tool runs from its full path in the system folder, while the command line names it
  // plainly; the library path is quoted as one argument.
  const std::string line = "regsvr32 /s " + platform::QuoteCommandLineArg(library_path);
  platform::StartResult started = platform::StartProgram(tool, line);
  // -1 means the start failed; otherwise the result is the exit code as an int, kStillActive
  // included.
  if (started.error != platform::kErrorSuccess) return -1;
  return static_cast<int>(WaitForExitWithoutLimit(started.process));
}

std::string RunCommandCapture(std::string_view command_line) {
  const auto limit = UnlimitedWaitLimit();
  platform::CaptureResult r = platform::RunAndCapture(
      command_line, limit ? *limit : std::chrono::duration_cast<std::chrono::milliseconds>(kEndlessCaptureLimit));
  if (r.timed_out) QLOG("command did not end in time and was ended: {}", command_line);
  // The output is returned also when the command was ended for running too long.
  return std::move(r.output);
}

CpuUsageSampler::CpuUsageSampler(uint32_t process_id, std::function<uint64_t()> tick_ms)
    : process_id_(process_id), tick_ms_(tick_ms ? std::move(tick_ms) : std::function<uint64_t()>(SteadyTickMs)) {}

int32_t CpuUsageSampler::Sample() {
  int32_t result = usage_.load();
  // busy_ works as a try-lock: a caller that arrives while another samples gets the last stored
  // usage instead of waiting.
  if (busy_.fetch_add(1) != 0) {
    busy_.fetch_sub(1);
    return result;
  }
  const uint64_t now = tick_ms_();
  // A new sample is taken only when more than 250 ms have passed since the last one; the first one
  // only stores the baselines, so the value returned then is whatever usage_ already held.
  if (sample_tick_ == 0 || now - sample_tick_ > 250) {
    auto machine = platform::GetMachineTimes();
    auto process = platform::GetProcessTimes(process_id_);
    if (machine && process) {
      if (sample_tick_ != 0) {
        const uint64_t system_delta = (machine->kernel + machine->user) - (system_kernel_ + system_user_);
        if (system_delta != 0) {
          const uint64_t process_delta = (process->kernel + process->user) - (process_kernel_ + process_user_);
          // Example: machine time grew by 4000 units and the process's by 1000, so the usage is
          // 1000 x 100 / 4000 = 25.
          const double usage = static_cast<double>(process_delta) * 100.0 / static_cast<double>(system_delta);
          // A value outside the int32 range is stored as INT32_MIN.
          usage_.store(usage >= -2147483648.0 && usage < 2147483648.0 ? static_cast<int32_t>(usage) : INT32_MIN);
        }
      }
      system_kernel_ = machine->kernel;
      system_user_ = machine->user;
      process_kernel_ = process->kernel;
      process_user_ = process->user;
      sample_tick_ = tick_ms_();
      // A tick of 0 would make the next call take the sampler for one that has never sampled, so
      // it becomes 1.
      if (sample_tick_ == 0) sample_tick_ = 1;  // 0 means "never sampled"
      result = usage_.load();
    }
  }
  busy_.fetch_sub(1);
  return result;
}

std::string GetLocaleCountryName() {
  auto [language, country] = LocaleParts();
  return country.empty() ? "DEFAULT_VALUE" : country;
}

std::string GetLocaleName() {
  auto [language, country] = LocaleParts();
  // Example: a known language with no country gives "fr-DEFAULT_VALUE".
  return (language.empty() ? "DEFAULT_VALUE" : language) + "-" + (country.empty() ? "DEFAULT_VALUE" : country);
}

int CompareVersion(std::string_view first, std::string_view second) {
  const auto a = SplitString(first, ".");
  const auto b = SplitString(second, ".");
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const std::optional<uint64_t> x = i < a.size() ? PartNumber(a[i]) : std::optional<uint64_t>(0);
    const std::optional<uint64_t> y = i < b.size() ? PartNumber(b[i]) : std::optional<uint64_t>(0);
    // Missing parts count as 0, so "1.2" equals "1.2.0"; two unreadable parts are equal and the
    // comparison goes on.
    if (x == y) continue;
    if (x && y) return *x > *y ? 1 : -1;
    // An unreadable part ranks below any number: "1.x" is lower than "1.0".
    return x ? 1 : -1;
  }
  return 0;
}

std::vector<std::string> SplitString(std::string_view text, std::string_view delimiter) {
  return SplitT(text, delimiter);
}

std::vector<std::u16string> SplitString(std::u16string_view text, std::u16string_view delimiter) {
  return SplitT(text, delimiter);
}

bool RetryUntil(const std::function<bool()>& test, int count, int delay_ms) {
  if (!test) return false;
  // A count of zero or less gives false without calling the test; the delay also follows the last
  // failed try.
  for (int i = 0; i < count; ++i) {
    if (test()) return true;
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  }
  return false;
}
