// The installer's option parser.
//
// Options are long names given as "--name=value" in one word or as "--name" followed by the value as the
// next word; every option takes a value. Parsing never stops at a problem: each one becomes an error
// text and parsing goes on with the next word. Words that are not options are kept in `rest()`.
//
//   cmdline::parser p;
//   p.add_option<int32_t>("install-action", "");
//   p.add_option<std::string>("app-id", "", "");
//   p.parse(argc, argv);
//   if (p.is_given("install-action")) action = *p.get_value<int32_t>("install-action");
//
// Value types: int32_t ("int"), uint64_t ("unsigned __int64") and UTF-8 std::string ("string").
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace cmdline {

// Reads a value from its text; no value when the text is not one.
// Integers: optional leading white space, an optional sign and decimal digits that fill the whole
// text, within the type's range ("12", " 12", "+12"; not "12 ", "12abc", "0x10", "", a negative
// number for the unsigned type). Strings: the text itself.
template <typename T>
struct default_reader {
  std::optional<T> operator()(const std::string& text) const;
};
template <>
struct default_reader<int32_t> {
  std::optional<int32_t> operator()(const std::string& text) const;
};
template <>
struct default_reader<uint64_t> {
  std::optional<uint64_t> operator()(const std::string& text) const;
};
template <>
struct default_reader<std::string> {
  std::optional<std::string> operator()(const std::string& text) const { return text; }
};

// The readable name of a value type: "int", "unsigned __int64", "string".
template <typename T>
std::string readable_type_name();
template <>
inline std::string readable_type_name<int32_t>() { return "int"; }
template <>
inline std::string readable_type_name<uint64_t>() { return "unsigned __int64"; }
template <>
inline std::string readable_type_name<std::string>() { return "string"; }

template <typename T>
std::string value_text(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return value;
  } else {
    return std::to_string(value);
  }
}

class parser {
 public:
  class option_base {
   public:
    virtual ~option_base() = default;
    virtual bool takes_value() const = 0;
    virtual bool set_value(const std::string& text) = 0;
    virtual bool set_flag() = 0;
    virtual bool is_set() const = 0;
    virtual bool is_valid() const = 0;
    virtual bool is_required() const = 0;
    virtual const std::string& long_name() const = 0;
    virtual char short_name() const = 0;
    virtual const std::string& description() const = 0;
    virtual std::string usage_text() const = 0;
  };

  template <typename T>
  class option_with_value : public option_base {
   public:
    option_with_value(std::string name, char short_name, bool required, const std::string& description,
                      const T& default_value)
        : name_(std::move(name)),
          short_name_(short_name),
          required_(required),
          description_(description + " (" + readable_type_name<T>() +
                       (required ? "" : " [=" + value_text(default_value) + "]") + ")"),
          default_(default_value),
          value_(default_value) {}

    bool takes_value() const override { return true; }
    bool set_value(const std::string& text) override {
      std::optional<T> v = read(text);
      if (!v) return false;
      value_ = std::move(*v);
      given_ = true;
      return true;
    }
    bool set_flag() override { return false; }
    bool is_set() const override { return given_; }
    bool is_valid() const override { return !required_ || given_; }
    bool is_required() const override { return required_; }
    const std::string& long_name() const override { return name_; }
    char short_name() const override { return short_name_; }
    const std::string& description() const override { return description_; }
    std::string usage_text() const override { return "--" + name_ + "=" + readable_type_name<T>(); }

    const T& value() const { return value_; }
    const T& default_value() const { return default_; }

   protected:
    virtual std::optional<T> read(const std::string& text) const = 0;

   private:
    std::string name_;
    char short_name_;
    bool required_;
    std::string description_;
    bool given_ = false;
    T default_;
    T value_;
  };

  template <typename T, typename Reader>
  class option_with_value_with_reader : public option_with_value<T> {
   public:
    using option_with_value<T>::option_with_value;

   protected:
    std::optional<T> read(const std::string& text) const override { return Reader()(text); }
  };

  parser() = default;
  parser(const parser&) = delete;
  parser& operator=(const parser&) = delete;

  // Registers a required option without a short name. False, and nothing registered, when the name is
  // taken.
  template <typename T>
  bool add_option(const std::string& name, const std::string& description, const T& default_value = T()) {
    return add_option<T>(name, '\0', description, default_value);
  }
  // The same with a short name (a single character after one dash; '\0' for none).
  template <typename T>
  bool add_option(const std::string& name, char short_name, const std::string& description,
                  const T& default_value = T()) {
    static_assert(std::is_same_v<T, int32_t> || std::is_same_v<T, uint64_t> || std::is_same_v<T, std::string>,
                  "option values are int32_t, uint64_t or std::string");
    if (options_.count(name)) return false;
    auto option = std::make_unique<option_with_value_with_reader<T, default_reader<T>>>(
        name, short_name, true, description, default_value);
    ordered_.push_back(option.get());
    options_.emplace(name, std::move(option));
    return true;
  }

  // Parses the words; the first is the program's and is skipped. True when no error was found.
  bool parse(int argc, const char* const argv[]);
  bool parse(const std::vector<std::string>& words);

  bool is_given(const std::string& name) const;

  // The option's value (its default when it was not given); no value for an unknown name or another
  // value type.
  template <typename T>
  std::optional<T> get_value(const std::string& name) const {
    auto it = options_.find(name);
    if (it == options_.end()) return std::nullopt;
    auto* typed = dynamic_cast<const option_with_value<T>*>(it->second.get());
    if (!typed) return std::nullopt;
    return typed->value();
  }

  // Applies one option as parse does (recording an error text when it fails).
  void set_option(const std::string& name, const std::string& value);
  void set_option(const std::string& name);

  const std::vector<std::string>& errors() const { return errors_; }
  // The error texts, one per line.
  std::string error_full() const;
  const std::vector<std::string>& rest() const { return others_; }
  // Registered options in registration order.
  const std::vector<option_base*>& options() const { return ordered_; }

 private:
  std::map<std::string, std::unique_ptr<option_base>> options_;
  std::vector<option_base*> ordered_;
  std::vector<std::string> others_;
  std::vector<std::string> errors_;
};

}  // namespace cmdline
