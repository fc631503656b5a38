/*
 * Parses the bridge's command-line flags into Options and builds their usage text from the same
 * table. ParseOptions walks the arguments, splits each flag into name and value, looks the name up
 * in kOptionTable and calls that entry's setter. The port value goes through ParseInt, which
 * strips a sign, lets ParseUnsigned read the magnitude in one of four bases and check underscores
 * with UnderscoresOk, then fits the result into 64 signed bits.
 */
#include "options.h"

#include <limits>

#include <fmt/format.h>

#include "quote.h"

namespace ostrel {
namespace {

// Sets the ASCII case bit 0x20, so 'X' becomes 'x' and digits stay as they are; only letters land
// between 'a' and 'z'.
constexpr char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only stand between digits, or between a base prefix and a
// digit; the bare octal "0" counts as a digit.
bool UnderscoresOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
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
  // Traced: "1_000" ends on a digit and passes; "_1" fails at once, "1__0" on the second
  // underscore, and "1_" at the end.
  return saw != '_';
}

// The unsigned part of ParseInt. An overflow is reported as soon as it
// happens, before later characters are looked at.
tl::expected<std::uint64_t, IntError> ParseUnsigned(std::string_view s) {
  if (s.empty()) return tl::unexpected(IntError::kSyntax);
  const std::string_view whole = s;
  unsigned base = 10;
  // A letter prefix needs a digit after it (size at least 3), so "0x" alone falls to the octal
  // branch and fails on 'x'; "0" alone leaves nothing to read and yields 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cutoff = kMax / base + 1;  // smallest n with n * base > kMax
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : s) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      digit = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return tl::unexpected(IntError::kSyntax);
    }
    if (digit >= base) return tl::unexpected(IntError::kSyntax);
    if (n >= cutoff) return tl::unexpected(IntError::kRange);
    n *= base;
    const std::uint64_t next = n + digit;
    // With base 10 the cutoff is 1844674407370955162: n = 1844674407370955161 passes it and
    // becomes 18446744073709551610, where a final 5 gives the maximum and a 6 wraps below n.
    if (next < n) return tl::unexpected(IntError::kRange);
    n = next;
  }
  // Underscores are checked on the whole text, prefix included, only after every digit is read, so
  // an overflow is reported before a misplaced underscore.
  if (underscores && !UnderscoresOk(whole)) return tl::unexpected(IntError::kSyntax);
  return n;
}

// One entry of the option table.
struct OptionSpec {
  std::string_view name;
  std::string_view kind;
  std::string_view usage;
  std::string (*default_text)();
  // Stores `value`; on failure returns the reason ("parse error", ...).
  tl::expected<void, std::string_view> (*set)(Options&, std::string_view value);
};

// In ascending name order, as the usage lists them.
const OptionSpec kOptionTable[] = {
    {"addr", "string", "gRPC server addr", [] { return fmt::format(" (default {})", Quote(Options{}.addr)); },
     [](Options& o, std::string_view v) -> tl::expected<void, std::string_view> {
       o.addr = std::string(v);
       return {};
     }},
    {"port", "int", "http server port", [] { return fmt::format(" (default {})", Options{}.port); },
     [](Options& o, std::string_view v) -> tl::expected<void, std::string_view> {
       const auto n = ParseInt(v);
       if (!n) return tl::unexpected(n.error() == IntError::kRange ? "value out of range" : "parse error");
       o.port = *n;
       return {};
     }},
};

const OptionSpec* FindOption(std::string_view name) {
  for (const OptionSpec& spec : kOptionTable) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

}  // namespace

tl::expected<std::int64_t, IntError> ParseInt(std::string_view text) {
  if (text.empty()) return tl::unexpected(IntError::kSyntax);
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const auto magnitude = ParseUnsigned(text);
  if (!magnitude && magnitude.error() == IntError::kSyntax) return tl::unexpected(IntError::kSyntax);
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  // Positives must stay below 2^63 and negatives may reach it: "9223372036854775808" is kRange,
  // "-9223372036854775808" is accepted. An overflow inside ParseUnsigned also ends here as kRange.
  if (!magnitude || (!negative && *magnitude >= kLimit) || (negative && *magnitude > kLimit)) {
    return tl::unexpected(IntError::kRange);
  }
  // The negation is done in unsigned arithmetic, modulo 2^64, so a magnitude of 2^63 converts to
  // the smallest int64 without a signed overflow.
  return negative ? static_cast<std::int64_t>(0 - *magnitude) : static_cast<std::int64_t>(*magnitude);
}

std::string Usage(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const OptionSpec& spec : kOptionTable) {
    out += fmt::format("  -{} {}\n    \t{}{}\n", spec.name, spec.kind, spec.usage, spec.default_text());
  }
  return out;
}

ParseResult ParseOptions(std::string_view program, const std::vector<std::string_view>& args,
                         Options& options, std::string& diagnostics) {
  const auto fail = [&](const std::string& message) {
    // Every error message is followed by the usage text; diagnostics is written only on kHelp and
    // kError.
    diagnostics = message + "\n" + Usage(program);
    return ParseResult::kError;
  };
  for (std::size_t i = 0; i < args.size();) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", arg));
    }
    ++i;
    std::string_view value;
    bool has_value = false;
    // "-port=80" splits into port and 80; "-addr=" gives an empty value, which is still taken,
    // unlike a missing one.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const OptionSpec* spec = FindOption(name);
    if (spec == nullptr) {
      // Help is looked for only after the table lookup misses and after the split on '=', so
      // "-help=x" also asks for help.
      if (name == "h" || name == "help") {
        diagnostics = Usage(program);
        return ParseResult::kHelp;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (!has_value) {
      if (i == args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken as the value even when it starts with '-': "-addr -port" sets
      // addr to "-port".
      value = args[i++];
    }
    // Flags take effect as they are read, so a repeated flag overwrites the earlier one, and on an
    // error the flags before it have already changed options.
    if (const auto set = spec->set(options, value); !set) {
      return fail(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, set.error()));
    }
  }
  return ParseResult::kOk;
}

}  // namespace ostrel
