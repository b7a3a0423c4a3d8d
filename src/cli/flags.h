// The command-line flag parser every command uses.
//
// Syntax: "-name" or "--name"; a value after "=" or as the next argument; a boolean stands
// alone (true) or takes "=value". Parsing stops at the first argument that is not a flag, at a
// lone "-" (kept as a positional argument) or after "--" (dropped). "-h" and "-help", unless
// defined, print the usage and return `ErrHelp`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/env.h"
#include "common/error.h"

namespace morvantile::cli {

// The parser's answer to "-h" or "-help": not a failure, a request for the usage.
inline constexpr ErrorKind ErrHelp{"flag: help requested"};

using Args = std::vector<std::string>;

class FlagSet {
 public:
  FlagSet(std::string name, std::shared_ptr<Writer> output);

  // Registration binds a flag to a variable, which receives the default at once. Names are
  // unique within a set.
  void stringVar(std::string& target, std::string name, std::string def, std::string usage);
  void boolVar(bool& target, std::string name, bool def, std::string usage);
  void intVar(int64_t& target, std::string name, int64_t def, std::string usage);
  void uintVar(uint64_t& target, std::string name, uint64_t def, std::string usage);
  void floatVar(double& target, std::string name, double def, std::string usage);

  // Parses `args`. A fault is printed (one line, then the usage) and returned.
  Status parse(const Args& args);
  // The arguments left after the flags.
  const Args& args() const { return rest_; }
  const std::string& name() const { return name_; }

  // Runs the usage function (by default "Usage of NAME:" and the listing).
  void usage() const;
  // Nothing when `value` is set; otherwise prints the usage and fails with "-NAME is required".
  Status require(std::string_view name, std::string_view value) const;
  // The usage function receives the set, so a set may be moved after this.
  void setUsage(std::function<void(const FlagSet&)> usage) { usage_ = std::move(usage); }
  // The listing of every flag, sorted by name.
  void printDefaults() const;
  Writer& output() const { return *output_; }

 private:
  enum class Type { String, Bool, Int, Uint, Float };
  struct Flag {
    std::string name;
    std::string usage;
    Type type;
    std::string defText;  // the default as the value's own text
    void* target;
  };

  void add(Flag flag);
  const Flag* find(std::string_view name) const;
  // Stores `text` into the flag's variable; the error is the bare reason ("parse error").
  static Status set(const Flag& flag, std::string_view text);
  Error failf(std::string message) const;

  std::string name_;
  std::shared_ptr<Writer> output_;
  std::vector<Flag> flags_;
  std::function<void(const FlagSet&)> usage_;
  Args rest_;
};

// Number and boolean texts in the parser's syntax; errors are "parse error" or
// "value out of range".
Result<bool> parseBool(std::string_view text);
Result<int64_t> parseInt(std::string_view text);
Result<uint64_t> parseUint(std::string_view text);
Result<double> parseFloat(std::string_view text);
// The shortest text that reads back as `value`, exponent form for large and small magnitudes
// ("0.5", "1e+06").
std::string formatFloat(double value);

// The parser of one command: complaints and usage on env.Stderr, usage
// "Usage: morvantile NAME SYNOPSIS" followed by the flag listing.
FlagSet newFlagSet(const Env& env, std::string_view name, std::string_view synopsis);

}  // namespace morvantile::cli
