#include "cli/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/text.h"

namespace morvantile::cli {
namespace {

const Error& errParse() {
  static const Error e = Error::plain("parse error");
  return e;
}
const Error& errRange() {
  static const Error e = Error::plain("value out of range");
  return e;
}

char lower(char c) {
  return static_cast<char>(c | 0x20);
}

// Underscores may only separate digits, after a base prefix or a digit.
bool underscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Result<bool> parseBool(std::string_view text) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(yes), std::end(yes), text) != std::end(yes)) return true;
  if (std::find(std::begin(no), std::end(no), text) != std::end(no)) return false;
  return fail(errParse());
}

// Integers take a base prefix: 0x, 0o, 0b, or a leading 0 for octal.
Result<uint64_t> parseUint(std::string_view s0) {
  if (s0.empty()) return fail(errParse());
  std::string_view s = s0;
  unsigned base = 10;
  bool base0 = true;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return fail(errParse());
    }
    if (d >= base) return fail(errParse());
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) return fail(errRange());
    n = n * base + d;
  }
  if (underscores && !underscoreOK(s0)) return fail(errParse());
  return n;
}

Result<int64_t> parseInt(std::string_view s) {
  if (s.empty()) return fail(errParse());
  bool negative = false;
  std::string_view digits = s;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    digits.remove_prefix(1);
  }
  auto u = parseUint(digits);
  if (!u) return fail(u.error());
  // The underscore rule looks at the sign too, as parseUint saw only the digits.
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  if (!negative && *u >= cutoff) return fail(errRange());
  if (negative && *u > cutoff) return fail(errRange());
  if (negative)
    return *u == cutoff ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*u);
  return static_cast<int64_t>(*u);
}

Result<double> parseFloat(std::string_view text) {
  if (text.empty() || text.find_first_of(" \t\n\v\f\r_") != std::string_view::npos) {
    return fail(errParse());
  }
  std::string s(text);
  std::string lowered;
  for (char c : s)
    lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lowered.find("nan(") != std::string::npos) return fail(errParse());
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return fail(errParse());
  if (errno == ERANGE && std::isinf(v)) return fail(errRange());
  return v;
}

std::string formatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
  int exponent = std::atoi(std::string(text.substr(text.find('e') + 1)).c_str());
  if (exponent < -4 || exponent >= 6) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, static_cast<size_t>(fixed.ptr - buf));
}

FlagSet::FlagSet(std::string name, std::shared_ptr<Writer> output)
    : name_(std::move(name)), output_(std::move(output)) {}

void FlagSet::add(Flag flag) {
  assert(find(flag.name) == nullptr && "flag defined twice");
  flags_.push_back(std::move(flag));
}

void FlagSet::stringVar(std::string& target, std::string name, std::string def, std::string usage) {
  target = def;
  add({std::move(name), std::move(usage), Type::String, std::move(def), &target});
}

void FlagSet::boolVar(bool& target, std::string name, bool def, std::string usage) {
  target = def;
  add({std::move(name), std::move(usage), Type::Bool, def ? "true" : "false", &target});
}

void FlagSet::intVar(int64_t& target, std::string name, int64_t def, std::string usage) {
  target = def;
  add({std::move(name), std::move(usage), Type::Int, std::to_string(def), &target});
}

void FlagSet::uintVar(uint64_t& target, std::string name, uint64_t def, std::string usage) {
  target = def;
  add({std::move(name), std::move(usage), Type::Uint, std::to_string(def), &target});
}

void FlagSet::floatVar(double& target, std::string name, double def, std::string usage) {
  target = def;
  add({std::move(name), std::move(usage), Type::Float, formatFloat(def), &target});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Status FlagSet::set(const Flag& flag, std::string_view text) {
  switch (flag.type) {
    case Type::String:
      *static_cast<std::string*>(flag.target) = std::string(text);
      return {};
    case Type::Bool: {
      auto v = parseBool(text);
      if (!v) return fail(v.error());
      *static_cast<bool*>(flag.target) = *v;
      return {};
    }
    case Type::Int: {
      auto v = parseInt(text);
      if (!v) return fail(v.error());
      *static_cast<int64_t*>(flag.target) = *v;
      return {};
    }
    case Type::Uint: {
      auto v = parseUint(text);
      if (!v) return fail(v.error());
      *static_cast<uint64_t*>(flag.target) = *v;
      return {};
    }
    case Type::Float: {
      auto v = parseFloat(text);
      if (!v) return fail(v.error());
      *static_cast<double*>(flag.target) = *v;
      return {};
    }
  }
  return {};
}

Error FlagSet::failf(std::string message) const {
  output_->write(message);
  output_->write("\n");
  usage();
  return Error::plain(std::move(message));
}

Status FlagSet::require(std::string_view name, std::string_view value) const {
  if (!value.empty()) return {};
  usage();
  return fail(Error::plain(fmt::format("-{} is required", name)));
}

void FlagSet::usage() const {
  if (usage_) {
    usage_(*this);
    return;
  }
  if (name_.empty()) {
    output_->write("Usage:\n");
  } else {
    print(*output_, "Usage of {}:\n", name_);
  }
  printDefaults();
}

void FlagSet::printDefaults() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    // A name in back quotes inside the help text replaces the type word.
    std::string usage = f->usage;
    std::string typeWord;
    if (auto open = usage.find('`'); open != std::string::npos) {
      if (auto close = usage.find('`', open + 1); close != std::string::npos) {
        typeWord = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + typeWord + usage.substr(close + 1);
      }
    }
    if (typeWord.empty()) {
      switch (f->type) {
        case Type::String:
          typeWord = "string";
          break;
        case Type::Bool:
          break;
        case Type::Int:
          typeWord = "int";
          break;
        case Type::Uint:
          typeWord = "uint";
          break;
        case Type::Float:
          typeWord = "float";
          break;
      }
    }
    if (!typeWord.empty()) line += " " + typeWord;
    line += "\n    \t";
    for (char c : usage) {
      line.push_back(c);
      if (c == '\n') line += "    \t";
    }
    bool zero = false;
    switch (f->type) {
      case Type::String:
        zero = f->defText.empty();
        break;
      case Type::Bool:
        zero = f->defText == "false";
        break;
      case Type::Int:
      case Type::Uint:
      case Type::Float:
        zero = f->defText == "0";
        break;
    }
    if (!zero) {
      line += f->type == Type::String ? " (default " + quote(f->defText) + ")"
                                      : " (default " + f->defText + ")";
    }
    line += "\n";
    output_->write(line);
  }
}

Status FlagSet::parse(const Args& args) {
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail(failf("bad flag syntax: " + s));
    ++i;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    const Flag* flag = find(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") {
        usage();
        return fail(ErrHelp);
      }
      return fail(failf("flag provided but not defined: -" + name));
    }
    if (flag->type == Type::Bool) {
      if (hasValue) {
        if (auto st = set(*flag, value); !st) {
          return fail(failf("invalid boolean value " + quote(value) + " for -" + name + ": " +
                            st.error().text()));
        }
      } else {
        (void)set(*flag, "true");
      }
      continue;
    }
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail(failf("flag needs an argument: -" + name));
    if (auto st = set(*flag, value); !st) {
      return fail(
          failf("invalid value " + quote(value) + " for flag -" + name + ": " + st.error().text()));
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

FlagSet newFlagSet(const Env& env, std::string_view name, std::string_view synopsis) {
  FlagSet fs{std::string(name), env.Stderr};
  fs.setUsage([command = std::string(name), synopsis = std::string(synopsis)](const FlagSet& set) {
    print(set.output(), "Usage: morvantile {} {}\n\n", command, synopsis);
    set.printDefaults();
  });
  return fs;
}

}  // namespace morvantile::cli
