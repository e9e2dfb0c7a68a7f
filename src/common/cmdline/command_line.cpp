/*
 * Turns argument words into option values. Parse maps short letters to option names, then walks
 * the words after the first, routing `--name=value`, `--name [value]`, clustered `-abc` and bare
 * words to set_option or others_. Errors are collected rather than stopping, except for an empty
 * word list or two options sharing a letter, and each option's is_valid is checked at the end. The
 * default readers parse integers through ReadDecimal, which returns sign and magnitude so each
 * type applies its own range.
 */
#include "common/cmdline/command_line.h"

#include <limits>

namespace cmdline {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Optional leading white space, an optional sign, at least one decimal digit, nothing after.
// The magnitude is returned with its sign; no value when it is not that or exceeds `limit`.
std::optional<std::pair<bool, uint64_t>> ReadDecimal(const std::string& text, uint64_t limit) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t digits = i;
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t d = static_cast<uint64_t>(text[i] - '0');
    // Checks before multiplying so the value never overflows; with limit 2^31, "2147483649" fails
    // at its last digit since 214748364 exceeds (2147483648 - 9) / 10, while a final 8 is
    // accepted.
    if (value > (limit - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  // Rejects a word with no digits, such as "-", and anything after the digits, such as "12a" or
  // trailing spaces.
  if (i == digits || i != text.size()) return std::nullopt;
  return std::make_pair(negative, value);
}

// The characters of a UTF-8 word, each as its bytes.
std::vector<std::string> Characters(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0xF0) {
      len = 4;
    } else if (c >= 0xE0) {
      len = 3;
    } else if (c >= 0xC0) {
      len = 2;
    }
    // The length comes from the lead byte, is cut to what remains, and then ends at the first byte
    // that is not a continuation; "a\xC3\xA9" gives "a" and "\xC3\xA9", and a stray byte stands
    // alone.
    len = std::min(len, s.size() - i);
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        len = k;
        break;
      }
    }
    out.emplace_back(s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

std::optional<int32_t> default_reader<int32_t>::operator()(const std::string& text) const {
  auto v = ReadDecimal(text, uint64_t{1} << 31);
  if (!v) return std::nullopt;
  // The limit of 2^31 lets "-2147483648" through, while the next line holds positive values to
  // 2147483647.
  if (v->first) return static_cast<int32_t>(-static_cast<int64_t>(v->second));
  if (v->second > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  return static_cast<int32_t>(v->second);
}

std::optional<uint64_t> default_reader<uint64_t>::operator()(const std::string& text) const {
  auto v = ReadDecimal(text, std::numeric_limits<uint64_t>::max());
  if (!v) return std::nullopt;
  // "-0" is accepted as 0.
  if (v->first && v->second != 0) return std::nullopt;  // below the type's range
  return v->second;
}

bool parser::parse(int argc, const char* const argv[]) {
  std::vector<std::string> words;
  // A null entry becomes an empty word.
  for (int i = 0; i < argc; ++i) words.emplace_back(argv[i] ? argv[i] : "");
  if (argc < 1) words.clear();
  return parse(words);
}

bool parser::parse(const std::vector<std::string>& words) {
  // Both lists are cleared so that a parser can parse again without carrying old errors or words.
  errors_.clear();
  others_.clear();
  if (words.empty()) {
    errors_.push_back("argument number must be longer than 0");
    return false;
  }
  std::map<char, std::string> short_names;
  for (const auto& [name, option] : options_) {
    const char s = option->short_name();
    if (name.empty() || s == '\0') continue;
    if (short_names.count(s)) {
      errors_.push_back(std::string("short option '") + s + "' is ambiguous");
      return false;
    }
    short_names.emplace(s, name);
  }
  auto short_option = [&](const std::string& ch) -> const std::string* {
    if (ch.size() != 1) return nullptr;
    auto it = short_names.find(ch[0]);
    return it == short_names.end() ? nullptr : &it->second;
  };

  // The first word is taken as the program name and skipped.
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.compare(0, 2, "--") == 0) {
      const size_t eq = word.find('=', 2);
      if (eq != std::string::npos) {
        // The text after "=" is the value even when empty, and an unknown name is reported by
        // set_option.
        set_option(word.substr(2, eq - 2), word.substr(eq + 1));
        continue;
      }
      const std::string name = word.substr(2);
      auto it = options_.find(name);
      if (it == options_.end()) {
        errors_.push_back("undefined option: --" + name);
        continue;
      }
      if (it->second->takes_value()) {
        if (i + 1 >= words.size()) {
          errors_.push_back("option needs value: --" + name);
          continue;
        }
        // The next word is consumed as the value even when it begins with "-".
        ++i;
        set_option(name, words[i]);
      } else {
        set_option(name);
      }
    } else if (word.compare(0, 1, "-") == 0) {
      // A lone "-" is skipped and does not reach others_.
      if (word.size() == 1) continue;
      const std::vector<std::string> chars = Characters(std::string_view(word).substr(1));
      // Every letter but the last is set as a flag; with "-vo out" where o takes a value, v is set
      // and o gets "out".
      for (size_t k = 0; k + 1 < chars.size(); ++k) {
        const std::string* name = short_option(chars[k]);
        if (!name) {
          errors_.push_back("undefined short option: -" + chars[k]);
        } else {
          set_option(*name);
        }
      }
      const std::string* name = short_option(chars.back());
      if (!name) {
        errors_.push_back("undefined short option: -" + chars.back());
        continue;
      }
      // The last letter takes the next word only when its option takes a value and a word is left;
      // otherwise it is set without a value.
      if (i + 1 < words.size() && options_.at(*name)->takes_value()) {
        ++i;
        set_option(*name, words[i]);
      } else {
        set_option(*name);
      }
    } else {
      others_.push_back(word);
    }
  }
  for (const auto& [name, option] : options_) {
    // Each option reports through is_valid whether it is satisfied; each that is not adds a "need
    // option" error.
    if (!option->is_valid()) errors_.push_back("need option: --" + name);
  }
  return errors_.empty();
}

bool parser::is_given(const std::string& name) const {
  auto it = options_.find(name);
  return it != options_.end() && it->second->is_set();
}

void parser::set_option(const std::string& name, const std::string& value) {
  auto it = options_.find(name);
  if (it == options_.end()) {
    errors_.push_back("undefined option: --" + name);
    return;
  }
  if (!it->second->set_value(value)) errors_.push_back("option value is invalid: --" + name + "=" + value);
}

void parser::set_option(const std::string& name) {
  auto it = options_.find(name);
  if (it == options_.end()) {
    errors_.push_back("undefined option: --" + name);
    return;
  }
  if (!it->second->set_flag()) errors_.push_back("option needs value: --" + name);
}

std::string parser::error_full() const {
  std::string out;
  for (const auto& e : errors_) out += e + "\n";
  return out;
}

}  // namespace cmdline
