// The bridge's text handling on its own: integers and quoting of the
// option parser, the escaping of log text, the option grammar, the usage
// text, request targets, and the message a request becomes.

#include <gtest/gtest.h>

#include "client/client.h"
#include "options.h"
#include "ostrel/proto/api.pb.h"
#include "quote.h"
#include "server/request_target.h"

namespace ostrel {
namespace {

// Each case pairs a text that ParseInt must accept with the int64 it yields. The cases cover an
// optional sign; decimal; 0x or 0X hex; 0o, 0O or leading-zero octal; and 0b or 0B binary. One
// underscore may stand between digits or right after a base prefix, as in "0x_1f" = 31 and "0_7" =
// 7. INT64_MIN must come out both in decimal and as "-0x8000000000000000", whose magnitude alone
// is one past INT64_MAX.
TEST(OstrelParseIntTest, AcceptsEveryIntegerForm) {
  const struct {
    const char* text;
    std::int64_t value;
  } cases[] = {
      {"8080", 8080},
      {"+7", 7},
      {"-12", -12},
      {"0x1F90", 8080},
      {"0X1f90", 8080},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"0b101", 5},
      {"0B101", 5},
      {"0", 0},
      {"00", 0},
      {"-0", 0},
      {"1_000", 1000},
      {"0x_1f", 31},
      {"0b_1", 1},
      {"0_7", 7},
      {"-1_0", -10},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-0x8000000000000000", INT64_MIN},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseInt(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.value) << c.text;
  }
}

// kSyntax covers any text outside the grammar: an empty string, a sign alone, a digit outside its
// base ("08"), a prefix with no digits, a leading, trailing or doubled underscore, spaces, or a
// doubled sign. kRange covers a well-formed number beyond int64. The last pair sets the order
// between them. 99999999999999999999 already exceeds 2^64 = 18446744073709551616 before the x is
// reached. 9223372036854775808 is 2^63, a magnitude that -9223372036854775808 needs, so reading
// continues to the x, which fails as syntax first.
TEST(OstrelParseIntTest, TellsMalformedFromOutOfRange) {
  const struct {
    const char* text;
    IntError error;
  } cases[] = {
      {"", IntError::kSyntax},
      {"abc", IntError::kSyntax},
      {"+", IntError::kSyntax},
      {"08", IntError::kSyntax},
      {"09", IntError::kSyntax},
      {"0x", IntError::kSyntax},
      {"0b", IntError::kSyntax},
      {"0o", IntError::kSyntax},
      {"0b2", IntError::kSyntax},
      {"_1", IntError::kSyntax},
      {"1_", IntError::kSyntax},
      {"1__2", IntError::kSyntax},
      {"+_1", IntError::kSyntax},
      {"0x_", IntError::kSyntax},
      {" 1", IntError::kSyntax},
      {"1 ", IntError::kSyntax},
      {"--1", IntError::kSyntax},
      {"true", IntError::kSyntax},
      {"9223372036854775808", IntError::kRange},
      {"-9223372036854775809", IntError::kRange},
      {"0x10000000000000000", IntError::kRange},
      // An overflow is reported before a later bad character is seen.
      {"99999999999999999999x", IntError::kRange},
      {"9223372036854775808x", IntError::kSyntax},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseInt(c.text);
    // gtest evaluates the streamed message only when the assertion fails, that is, only when
    // parsed holds a value, so `*parsed` there shows the unexpected result.
    ASSERT_FALSE(parsed.has_value()) << c.text << " gave " << *parsed;
    // error() is read only after ASSERT_FALSE has established that there is no value.
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(OstrelQuoteTest, EscapesWhatDoesNotPrint) {
  const struct {
    // A string_view, so that the case built with an explicit length of 4 keeps its leading NUL
    // byte.
    std::string_view text;
    const char* quoted;
  } cases[] = {
      {"abc", R"("abc")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xff"
       "b",
       R"("a\xffb")"},
      {"\xe2\x82", R"("\xe2\x82")"},          // truncated sequence, byte by byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate
      {"\xc0\x80", R"("\xc0\x80")"},          // overlong
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},   // a real U+FFFD prints
      {"\xc2\xa0", R"("\u00a0")"},            // no-break space
      {"\xc2\xad", R"("\u00ad")"},            // soft hyphen
      {"\xc2\x85", R"("\u0085")"},            // a C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // a tag character
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // a noncharacter
  };
  // The failure is labelled with the expected text, because the input may hold bytes that do not
  // print.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.text), c.quoted) << c.quoted;
}

// EscapeControls adds no quotes and leaves double quotes alone. It escapes only the backslash and
// control characters: C0, DEL, the C1 range and the line and paragraph separators. Everything else
// passes unchanged, including the no-break space and the byte-order mark that Quote escapes, and
// malformed UTF-8. A lone 0x85 is kept, because only its two-byte encoding is the C1 control.
TEST(OstrelEscapeControlsTest, EscapesControlsAndKeepsEverythingElse) {
  const struct {
    std::string_view text;
    const char* escaped;
  } cases[] = {
      // A backslash is escaped too, so that a literal "\n" cannot pass for
      // an escaped newline.
      {"a \"b\" \\n {\"c\":1}", R"(a "b" \\n {"c":1})"},
      {"\\\n", R"(\\\n)"},
      {"\a\b\f\n\r\t\v", R"(\a\b\f\n\r\t\v)"},
      {std::string_view("\x00\x01\x1b\x7f", 4), R"(\x00\x01\x1b\x7f)"},
      {"\xc2\x85\xc2\x9f\xe2\x80\xa8\xe2\x80\xa9", R"(\u0085\u009f\u2028\u2029)"},
      // Printable or merely malformed: kept as it is.
      {"caf\xc3\xa9 \xc2\xa0 \xef\xbb\xbf", "caf\xc3\xa9 \xc2\xa0 \xef\xbb\xbf"},
      {"a\xff\x85\xe2\x80", "a\xff\x85\xe2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.text), c.escaped) << c.escaped;
}

// Options are listed in name order, each as "  -name type" followed by an indented, tab-led
// description with its default; the program name appears exactly as passed.
TEST(OstrelUsageTest, ListsBothOptionsInNameOrder) {
  EXPECT_EQ(Usage("./bin/ostrel"),
            "Usage of ./bin/ostrel:\n"
            "  -addr string\n"
            "    \tgRPC server addr (default \"127.0.0.1:50051\")\n"
            "  -port int\n"
            "    \thttp server port (default 8080)\n");
}

// Either one or two dashes work, and a value is given either after "=" or as the next argument.
// Parsing stops at the first non-option, at a lone "-" or an empty string, or at "--". "0x1F90"
// reaches 8080 through ParseInt. In the second case, -port=9090 and --addr are read and "extra"
// ends parsing, so the later "-port 1" never applies.
TEST(OstrelParseOptionsTest, ReadsOptionsUntilTheFirstNonOption) {
  const struct {
    std::vector<std::string_view> args;
    std::int64_t port;
    std::string addr;
  } cases[] = {
      {{}, 8080, "127.0.0.1:50051"},
      {{"-port=9090", "--addr", "10.0.0.5:7000", "extra", "-port", "1"}, 9090, "10.0.0.5:7000"},
      {{"--port", "0x1F90"}, 8080, "127.0.0.1:50051"},
      {{"-port", "1", "-port", "2"}, 2, "127.0.0.1:50051"},  // the last value holds
      {{"-addr=a=b"}, 8080, "a=b"},                          // the value is all after the first "="
      {{"-addr="}, 8080, ""},
      {{"-addr", "-port"}, 8080, "-port"},  // the next argument, whatever it looks like
      {{"-port", "5", "--", "-port", "6"}, 5, "127.0.0.1:50051"},
      {{"-port", "5", "-", "-port", "6"}, 5, "127.0.0.1:50051"},
      {{"-port", "5", "", "-port", "6"}, 5, "127.0.0.1:50051"},
      {{"extra", "-port", "6"}, 8080, "127.0.0.1:50051"},
  };
  for (const auto& c : cases) {
    // A fresh Options each time, so that values from one case cannot carry into the next.
    Options options;
    std::string diagnostics;
    ASSERT_EQ(ParseOptions("ostrel", c.args, options, diagnostics), ParseResult::kOk) << diagnostics;
    EXPECT_EQ(options.port, c.port);
    EXPECT_EQ(options.addr, c.addr);
    // A successful parse writes nothing at all to diagnostics.
    EXPECT_EQ(diagnostics, "");
  }
}

// The four message kinds: an undefined name (matched by case, hence -Port), a value missing at the
// end of the arguments, a value ParseInt rejects, and bad syntax (three dashes or an empty name).
// The two IntError kinds map to "parse error" and "value out of range". The name is reported with
// one dash and without its value, and the bad value is shown through Quote, so the tab and 0xff
// are escaped.
TEST(OstrelParseOptionsTest, ReportsEachKindOfBadOptionWithTheUsage) {
  const struct {
    std::vector<std::string_view> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Port=1"}, "flag provided but not defined: -Port"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port", "1", "--addr"}, "flag needs an argument: -addr"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port=true"}, "invalid value \"true\" for flag -port: parse error"},
      {{"-port", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-port", "a\"\t\xff"}, "invalid value \"a\\\"\\t\\xff\" for flag -port: parse error"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=1"}, "bad flag syntax: --=1"},
  };
  for (const auto& c : cases) {
    Options options;
    std::string diagnostics;
    EXPECT_EQ(ParseOptions("./ostrel", c.args, options, diagnostics), ParseResult::kError) << c.message;
    // Every error output is the message, a newline, and then the full usage for the same program
    // name.
    EXPECT_EQ(diagnostics, c.message + "\n" + Usage("./ostrel"));
  }
}

// -h, -help or --help gives kHelp with the usage alone, whatever value it carries ("-help=no") and
// whatever bad arguments follow, because parsing ends there. An error met earlier wins instead,
// and an "-h" placed after a non-option is never read as an option.
TEST(OstrelParseOptionsTest, HelpWinsOnlyWhereItIsReached) {
  for (const std::vector<std::string_view>& args :
       {std::vector<std::string_view>{"-h"}, {"--help"}, {"-help=no"}, {"-port", "1", "-h", "-nope"}}) {
    Options options;
    std::string diagnostics;
    EXPECT_EQ(ParseOptions("ostrel", args, options, diagnostics), ParseResult::kHelp);
    EXPECT_EQ(diagnostics, Usage("ostrel"));
  }
  Options options;
  std::string diagnostics;
  EXPECT_EQ(ParseOptions("ostrel", {"-nope", "-h"}, options, diagnostics), ParseResult::kError);
  EXPECT_EQ(ParseOptions("ostrel", {"x", "-h"}, options, diagnostics), ParseResult::kOk);
}

// A cleaned path always starts with "/" and has no repeated slashes or "." segments. Each ".."
// removes the segment before it but never climbs above the root, so "/../a/.." ends as "/". A
// trailing slash survives only when the input ends in one: "/a/b/../" gives "/a/", but "/a/b/.."
// gives "/a". Names such as "..." or ".a" are ordinary segments.
TEST(OstrelRequestTargetTest, CleansPaths) {
  const struct {
    const char* path;
    const char* clean;
  } cases[] = {
      {"", "/"},       {"/", "/"},        {"/a/b", "/a/b"},   {"/a/b/", "/a/b/"},
      {"//", "/"},     {"/a//b", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/../b", "/b"},
      {"/..", "/"},    {"/../a/..", "/"}, {"/a/b/..", "/a"},  {"/a/b/../", "/a/"},
      {"/a/.", "/a"},  {"/a/./", "/a/"},  {"/...", "/..."},   {"/.a/b.", "/.a/b."},
      {"a/b", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(server::CleanPath(c.path), c.clean) << c.path;
}

// An origin form starts with "/". An absolute form starts with a scheme that begins with a letter,
// so "1http" fails. "*" is the asterisk form, and the authority form is taken only when connect is
// true. The path is percent-decoded but not cleaned, so "%2F%2F" gives "//". The query is
// everything after the first "?", kept raw even with later "?" or "#". A bad escape, a non-numeric
// port or an invalid host character rejects the target. An absolute target with no path yields "",
// not "/".
TEST(OstrelRequestTargetTest, ReadsTheFormsOfATarget) {
  using Form = server::RequestTarget::Form;
  const struct {
    const char* target;
    bool connect;
    Form form;
    // A null path marks a target that must be rejected; the form and query of such a row go
    // unchecked.
    const char* path;
    const char* query;
  } cases[] = {
      {"/api/items?x=1%202", false, Form::kOrigin, "/api/items", "x=1%202"},
      {"/a%2F%2Fb", false, Form::kOrigin, "/a//b", ""},
      {"/a?", false, Form::kOrigin, "/a", ""},
      {"/a?b?c#d", false, Form::kOrigin, "/a", "b?c#d"},
      {"/a%zz?", false, Form::kOrigin, nullptr, nullptr},
      {"/a%2", false, Form::kOrigin, nullptr, nullptr},
      {"/q?x=%zz", false, Form::kOrigin, "/q", "x=%zz"},  // the query is not decoded
      {"http://h:1/a//b?x", false, Form::kAbsolute, "/a//b", "x"},
      {"HTTP://user@h/p", false, Form::kAbsolute, "/p", ""},
      {"http://h", false, Form::kAbsolute, "", ""},
      {"http://[::1]:80/p", false, Form::kAbsolute, "/p", ""},
      {"http://h:port/p", false, Form::kAbsolute, nullptr, nullptr},
      {"http://h{/p", false, Form::kAbsolute, nullptr, nullptr},
      {"mailto:someone", false, Form::kAbsolute, "", ""},
      {"*", false, Form::kAsterisk, "", ""},
      {"abc", false, Form::kOrigin, nullptr, nullptr},
      {"1http://h/", false, Form::kOrigin, nullptr, nullptr},
      {"h:443", true, Form::kAuthority, "", ""},
      {"/x", true, Form::kOrigin, "/x", ""},
  };
  for (const auto& c : cases) {
    const auto parsed = server::ParseRequestTarget(c.target, c.connect);
    if (c.path == nullptr) {
      EXPECT_FALSE(parsed.has_value()) << c.target;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.target;
    EXPECT_EQ(parsed->form, c.form) << c.target;
    EXPECT_EQ(parsed->path, c.path) << c.target;
    EXPECT_EQ(parsed->raw_query, c.query) << c.target;
  }
}

// Space, "%", each non-ASCII byte (in uppercase hex) and the characters !*'()?# are
// percent-encoded, while "/", the unreserved characters and $&+,:;=@ pass through.
TEST(OstrelRequestTargetTest, EscapesPathsForALocation) {
  EXPECT_EQ(server::EscapePath("/a b/%/\xc3\xa9/-_.~$&+,:;=@!*'()?#"),
            "/a%20b/%25/%C3%A9/-_.~$&+,:;=@%21%2A%27%28%29%3F%23");
}

// The slices of the ByteBuffer are joined and compared byte for byte with protobuf's serialization
// of a RestRequest holding the same url and body. The third argument of Body counts releases of
// the body. An empty body is expected to be released while the message is built; any other body is
// released once, when the buffer is destroyed. The 3 MiB body, 3145728 bytes, needs a four-byte
// length varint.
TEST(OstrelRequestMessageTest, IsTheRestRequestOnTheWireWithTheBodyFreedLast) {
  const struct {
    std::string url, body;
  } cases[] = {
      {"", ""},
      {"api/items?x=1", ""},
      {"", "{\"a\":1}"},
      {"u", std::string(300, 'b')},  // a length of two varint bytes
      {std::string(200, 'u'), std::string(3 << 20, 'c')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.size());
    int freed = 0;
    std::string wire;
    {
      const grpc::ByteBuffer message = client::RequestMessage(c.url, Body(c.body, true, [&] { ++freed; }));
      std::vector<grpc::Slice> slices;
      ASSERT_TRUE(message.Dump(&slices).ok());
      for (const grpc::Slice& slice : slices)
        wire.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
      EXPECT_EQ(freed, c.body.empty() ? 1 : 0);
    }
    // After the scope the body has been released exactly once in every case, never twice.
    EXPECT_EQ(freed, 1);
    route::RestRequest request;
    request.set_url(c.url);
    request.set_body(c.body);
    // For empty url or body, the expected bytes come from the same serializer, so RequestMessage
    // must leave out whatever that serializer leaves out.
    EXPECT_EQ(wire, request.SerializeAsString());
  }
}

}  // namespace
}  // namespace ostrel
