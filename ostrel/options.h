// The command-line options and their parser.
#ifndef OSTREL_OPTIONS_H_
#define OSTREL_OPTIONS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace ostrel {

// The bridge's two command-line options. Written once by ParseOptions,
// before serving starts; only read afterwards.
struct Options {
  std::int64_t port = 8080;              // HTTP port, served on every interface
  std::string addr = "127.0.0.1:50051";  // gRPC target of the local server
};

enum class IntError { kSyntax, kRange };

// Reads a signed 64-bit integer: an optional sign, then decimal digits, or
// a "0x", "0o" or "0b" prefix (any case) for bases 16, 8 and 2, or a bare
// leading "0" for octal; single underscores may separate digits (and follow
// a prefix). No blanks. kRange when the value does not fit, kSyntax for
// everything else that is not such an integer.
tl::expected<std::int64_t, IntError> ParseInt(std::string_view text);

// The usage text: "Usage of <program>:" and one entry per option.
std::string Usage(std::string_view program);

enum class ParseResult {
  kOk,     // options set; serve
  kHelp,   // -h or -help asked for; end with status 0
  kError,  // a bad option; end with status 2
};

// Parses the arguments that follow the program path into `options`. An
// option is "-name" or "--name" with its value after "=" or as the next
// argument; parsing stops at the first argument that is not an option
// ("-" alone or anything not starting with "-") and after "--"; the rest
// is ignored. On kHelp and kError, `diagnostics` holds what goes to
// standard error: the error line (kError only) and the usage text.
ParseResult ParseOptions(std::string_view program, const std::vector<std::string_view>& args,
                         Options& options, std::string& diagnostics);

}  // namespace ostrel

#endif  // OSTREL_OPTIONS_H_
