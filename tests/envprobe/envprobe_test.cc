// Runs the built envprobe as a real process on a fake machine: PATH holds only
// a private directory of stand-in package tools whose answers each test sets,
// next to links to the real sh, awk, grep and cat. Version order is the real
// dpkg's. Every run is made twice, once with the two output streams apart and
// once with both in one stream, so the order of lines across them is checked too.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace {

namespace fs = std::filesystem;
using quorvel::testing::ChildProcess;
using quorvel::testing::environmentWith;
using namespace std::chrono_literals;

// --- What the program is expected to print ---------------------------------

enum class Stream { out, err };

// One expected output line and the stream it must appear on. The defaulted == compares both, so
// finding and replacing a line also match its stream.
struct Line {
  Stream stream;
  std::string text;
  bool operator==(const Line&) const = default;
};

// Shorthands that keep the expected transcripts readable.
Line out(std::string text) { return {Stream::out, std::move(text)}; }
Line err(std::string text) { return {Stream::err, std::move(text)}; }

using Transcript = std::vector<Line>;

// The lines of one stream, or of both in order, each ended by a newline.
std::string joined(const Transcript& transcript, std::optional<Stream> stream = std::nullopt) {
  // With no stream given, takes every line in transcript order, which is what the merged run must
  // print. For example, {out("a"), err("b")} gives "a\nb\n" merged, "a\n" for out and "b\n" for
  // err.
  std::string text;
  for (const Line& line : transcript) {
    if (!stream || line.stream == *stream) text += line.text + "\n";
  }
  return text;
}

// Replaces the one occurrence of `from` with `to`.
void replace(Transcript& transcript, const Line& from, const Transcript& to) {
  // Only the first match is replaced. An ASSERT failure here returns from replace only and leaves
  // the transcript as it was, but the failure is still recorded.
  auto at = std::find(transcript.begin(), transcript.end(), from);
  ASSERT_NE(at, transcript.end()) << "no line \"" << from.text << "\"";
  // erase returns the position after the removed line, so `to` goes in exactly where the old line
  // stood; an empty `to` simply deletes it.
  at = transcript.erase(at);
  transcript.insert(at, to.begin(), to.end());
}

// The machine the fake starts as: every prerequisite and package present.
Transcript everythingPresent() {
  // The two libstdc++ lines belong, in order, to the checks for GLIBCXX_3.4.26 and GLIBC_2.29, as
  // the version-tag test shows. The blank lines are part of the expected output.
  return {
      out("开始检查依赖...."),
      out(""),
      out("检查前置依赖项..."),
      out("dpkg当前版本：1.21.22"),
      out("apt:已满足"),
      out("strings: 已满足"),
      out("ldconfig: 已满足"),
      out("当前cpu架构：x86_64"),
      out(""),
      out("前置依赖项检查完成"),
      out(""),
      out("开始检查一般依赖项..."),
      out("依赖 'ca-certificates' 已满足"),
      out("依赖 'fonts-liberation' 已满足"),
      out("依赖 'libasound2' 已满足 (版本 1.2.8-1+b1 >= 1.0.17)"),
      out("依赖 'libatk-bridge2.0-0' 已满足 (版本 2.46.0-5 >= 2.5.3)"),
      out("依赖 'libatk1.0-0' 已满足 (版本 2.46.0-5 >= 2.2.0)"),
      out("依赖 'libatspi2.0-0' 已满足 (版本 2.46.0-5 >= 2.9.90)"),
      out("依赖 'libc6' 已满足 (版本 2.36-9+deb12u4 >= 2.17)"),
      out("依赖 'libcairo2' 已满足 (版本 1.16.0-7 >= 1.6.0)"),
      out("依赖 'libcups2' 已满足 (版本 2.4.2-3+deb12u5 >= 1.6.0)"),
      out("依赖 'libdbus-1-3' 已满足 (版本 1.14.10-1~deb12u1 >= 1.9.14)"),
      out("依赖 'libdrm2' 已满足 (版本 2.4.114-1+b1 >= 2.4.75)"),
      out("依赖 'libexpat1' 已满足 (版本 2.5.0-1 >= 2.1~beta3)"),
      out("依赖 'libgbm1' 已满足 (版本 22.3.6-1+deb12u1 >= 17.1.0~rc2)"),
      out("依赖 'libglib2.0-0' 已满足 (版本 2.74.6-2 >= 2.39.4)"),
      out("依赖 'libnspr4' 已满足 (版本 2:4.35-1 >= 2:4.9-2~)"),
      out("依赖 'libnss3' 已满足 (版本 2:3.87.1-1 >= 2:3.35)"),
      out("依赖 'libpango-1.0-0' 已满足 (版本 1.50.12+ds-1 >= 1.14.0)"),
      out("依赖 'libu2f-udev' 已满足"),
      out("依赖 'libvulkan1' 已满足"),
      out("依赖 'libx11-6' 已满足 (版本 2:1.8.4-2+deb12u2 >= 2:1.4.99.1)"),
      out("依赖 'libxcb1' 已满足 (版本 1.15-1 >= 1.9.2)"),
      out("依赖 'libxcomposite1' 已满足 (版本 1:0.4.5-1 >= 1:0.4.4-1)"),
      out("依赖 'libxdamage1' 已满足 (版本 1:1.1.6-1 >= 1:1.1)"),
      out("依赖 'libxext6' 已满足"),
      out("依赖 'libxfixes3' 已满足"),
      out("依赖 'libxkbcommon0' 已满足 (版本 1.5.0-1 >= 0.5.0)"),
      out("依赖 'libxrandr2' 已满足"),
      out("依赖 'wget' 已满足"),
      out("依赖 'xdg-utils' 已满足 (版本 1.1.3-4.1 >= 1.0.2)"),
      out("依赖 'libyaml-cpp.so.0.6' 已满足"),
      out("依赖 'libstdc++' ，已满足"),
      out("依赖 'libstdc++' ，已满足"),
      out(""),
      out(""),
      out("检查以下依赖是否满足至少一项: "),
      out(""),
      out("libcurl3-gnutls | libcurl3-nss | libcurl4 | libcurl3"),
      out("依赖 'libcurl3-gnutls' 已满足"),
      out(""),
      out("libgtk-3-0 (>= 3.9.10) | libgtk-4-1"),
      out("依赖 'libgtk-3-0' 已满足 (版本 3.24.38-2~deb12u1 >= 3.9.10)"),
      out(""),
      out(""),
      out("依赖检查完成,可以安装Tamvex,按任意键退出..."),
  };
}

// The lines of a machine with everything present before `line`, then `tail`.
Transcript before(const Line& line, const Transcript& tail) {
  // Keeps every line ahead of `line`, drops `line` and all that follows, and appends `tail`.
  // EXPECT is used because the function returns a value; if `line` is missing, nothing is erased
  // and `tail` is appended to the full transcript.
  Transcript transcript = everythingPresent();
  auto at = std::find(transcript.begin(), transcript.end(), line);
  EXPECT_NE(at, transcript.end()) << "no line \"" << line.text << "\"";
  transcript.erase(at, transcript.end());
  transcript.insert(transcript.end(), tail.begin(), tail.end());
  return transcript;
}

// Ends the expected transcript with the list of what must be installed.
void listMissing(Transcript& transcript, const std::vector<std::string>& entries) {
  // The final all-clear line gives way to the heading and the entries, each indented by three
  // spaces, in the order the caller passes them.
  Transcript list = {out("依赖检查完成,以下依赖需要安装或升级: ")};
  for (const std::string& entry : entries) list.push_back(out("   " + entry));
  replace(transcript, out("依赖检查完成,可以安装Tamvex,按任意键退出..."), list);
}

// --- The fake machine ------------------------------------------------------

constexpr const char* kDebian12Dpkg =
    "Debian 'dpkg' package management program version 1.21.22 (amd64).\n"
    "This is free software; see the GNU General Public License version 2 or\n"
    "later for copying conditions. There is NO warranty.\n";

// Each version is written as the whole content of packages/<name>, with no newline. dpkg -s only
// checks that the file exists, and dpkg-query prints its content. The other members of the
// alternative groups, such as libcurl4 and libgtk-4-1, are absent.
const std::pair<const char*, const char*> kInstalledPackages[] = {
    {"ca-certificates", "20230311"},
    {"fonts-liberation", "1:1.07.4-11"},
    {"libasound2", "1.2.8-1+b1"},
    {"libatk-bridge2.0-0", "2.46.0-5"},
    {"libatk1.0-0", "2.46.0-5"},
    {"libatspi2.0-0", "2.46.0-5"},
    {"libc6", "2.36-9+deb12u4"},
    {"libcairo2", "1.16.0-7"},
    {"libcups2", "2.4.2-3+deb12u5"},
    {"libdbus-1-3", "1.14.10-1~deb12u1"},
    {"libdrm2", "2.4.114-1+b1"},
    {"libexpat1", "2.5.0-1"},
    {"libgbm1", "22.3.6-1+deb12u1"},
    {"libglib2.0-0", "2.74.6-2"},
    {"libnspr4", "2:4.35-1"},
    {"libnss3", "2:3.87.1-1"},
    {"libpango-1.0-0", "1.50.12+ds-1"},
    {"libu2f-udev", "1.1.10-3"},
    {"libvulkan1", "1.3.239.0-1"},
    {"libx11-6", "2:1.8.4-2+deb12u2"},
    {"libxcb1", "1.15-1"},
    {"libxcomposite1", "1:0.4.5-1"},
    {"libxdamage1", "1:1.1.6-1"},
    {"libxext6", "2:1.3.4-1+b1"},
    {"libxfixes3", "1:6.0.0-2"},
    {"libxkbcommon0", "1.5.0-1"},
    {"libxrandr2", "2:1.5.2-2+b1"},
    {"wget", "1.21.3-1+b2"},
    {"xdg-utils", "1.1.3-4.1"},
    {"libcurl3-gnutls", "7.88.1-10+deb12u5"},
    {"libgtk-3-0", "3.24.38-2~deb12u1"},
};

// The stand-ins answer from files under ROOT and fail loudly (status 99, a
// line on standard error) when called in a way the program should not.
constexpr const char* kStandIns[][2] = {
    {"dpkg",
     "case \"$1\" in\n"
     "  --version) [ $# -eq 1 ] && exec cat \"ROOT/dpkg-version\" ;;\n"
     "  -s) [ $# -eq 2 ] && { [ -f \"ROOT/packages/$2\" ]; exit; } ;;\n"
     "  --compare-versions) exec /usr/bin/dpkg \"$@\" ;;\n"
     "esac\n"},
    {"dpkg-query",
     "if [ $# -eq 3 ] && [ \"$1\" = -W ] && [ \"$2\" = '-f=${Version}' ]; then\n"
     "  [ -f \"ROOT/packages/$3\" ] && exec cat \"ROOT/packages/$3\"\n"
     "  echo \"dpkg-query: no packages found matching $3\" >&2\n"
     "  exit 1\n"
     "fi\n"},
    {"strings",
     "[ $# -eq 1 ] && [ \"$1\" = /usr/lib/x86_64-linux-gnu/libstdc++.so.6 ] && "
     "exec cat \"ROOT/tags\"\n"},
    {"ldconfig", "[ $# -eq 1 ] && [ \"$1\" = -p ] && exec cat \"ROOT/ldcache\"\n"},
    {"uname", "[ $# -eq 1 ] && [ \"$1\" = -m ] && exec cat \"ROOT/arch\"\n"},
    {"apt", ""},  // Only its presence is tested.
};

// Takes the first executable found in /usr/bin, then /bin. If there is none, the failure is
// recorded and the bare name returned, so setup goes on.
std::string realTool(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    if (access((dir + name).c_str(), X_OK) == 0) return dir + name;
  }
  ADD_FAILURE() << "no " << name << " on this machine";
  return name;
}

// Binary mode and trunc write the text byte for byte in place of any earlier content; no newline
// is added.
void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  ASSERT_TRUE(file.good()) << path;
}

// Each instance owns a fresh temporary directory with bin/, packages/ and the answer files the
// scripted tools read. The destructor removes the directory, which is why copying is deleted.
class FakeMachine {
 public:
  FakeMachine() {
    // mkdtemp replaces the XXXXXX in place inside the string's buffer, so pattern then holds the
    // real directory name.
    std::string pattern = (fs::temp_directory_path() / "envprobe-test-XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directory(root_ / "bin");
    fs::create_directory(root_ / "packages");
    for (const auto& [name, body] : kStandIns) {
      // The case body runs first. When none of its branches execs or exits, control falls through
      // to the complaint on standard error and exit 99; apt's body is empty, so any call to it
      // ends that way.
      std::string script = std::string("#!/bin/sh\n") + body + "echo \"" + name +
                           " stand-in: unexpected call: $*\" >&2\nexit 99\n";
      // Every ROOT placeholder becomes the absolute directory path, so the scripts work whatever
      // the current directory is.
      for (size_t at; (at = script.find("ROOT")) != std::string::npos;) {
        script.replace(at, 4, root_.string());
      }
      writeFile(root_ / "bin" / name, script);
      // owner_all gives the owner read, write and execute, which the kernel needs to run the
      // script through its #! line.
      fs::permissions(root_ / "bin" / name, fs::perms::owner_all);
    }
    // The fake bin directory is the whole PATH, so the shell and the text tools the scripts and
    // the program call must be linked in.
    for (const char* tool : {"sh", "awk", "grep", "cat"}) {
      fs::create_symlink(realTool(tool), root_ / "bin" / tool);
    }
    for (const auto& [name, version] : kInstalledPackages) install(name, version);
    setDpkgVersion(kDebian12Dpkg);
    setArchitecture("x86_64\n");
    // The cache lists libyaml-cpp.so.0.6, which the program looks for; the libz entry is extra
    // text it must skip.
    setLinkerCache(
        "193 libs found in cache `/etc/ld.so.cache'\n"
        "\tlibyaml-cpp.so.0.6 (libc6,x86-64) => /lib/x86_64-linux-gnu/libyaml-cpp.so.0.6\n"
        "\tlibz.so.1 (libc6,x86-64) => /lib/x86_64-linux-gnu/libz.so.1\n");
    // GLIBCXX_3.4.26 and GLIBC_2.29 are the tags checked on the two libstdc++ lines; the older
    // tags are extra.
    setVersionTags("GLIBCXX_3.4.25\nGLIBCXX_3.4.26\nGLIBC_2.28\nGLIBC_2.29\n");
  }
  ~FakeMachine() { fs::remove_all(root_); }
  FakeMachine(const FakeMachine&) = delete;
  FakeMachine& operator=(const FakeMachine&) = delete;

  // `version` is exactly what dpkg-query prints for the package.
  void install(const std::string& package, const std::string& version) {
    // Installing again overwrites the version file, which is how tests change a version.
    writeFile(root_ / "packages" / package, version);
  }
  // Removing a package that is not there returns false and is not an error.
  void uninstall(const std::string& package) { fs::remove(root_ / "packages" / package); }
  // Deleting the script or link makes that command name unknown on PATH.
  void removeCommand(const std::string& name) { fs::remove(root_ / "bin" / name); }
  void setDpkgVersion(const std::string& text) { writeFile(root_ / "dpkg-version", text); }
  void setArchitecture(const std::string& text) { writeFile(root_ / "arch", text); }
  void setLinkerCache(const std::string& text) { writeFile(root_ / "ldcache", text); }
  void setVersionTags(const std::string& text) { writeFile(root_ / "tags", text); }

  const fs::path& root() const { return root_; }

  // This process's environment with PATH pointing only at the fake tools.
  std::vector<std::string> environment() const {
    return environmentWith({{"PATH", (root_ / "bin").string()}});
  }

 private:
  fs::path root_;
};

// --- Running the program ---------------------------------------------------

constexpr auto kDeadline = 60s;

// One envprobe process with its standard input on a pipe; standard output
// and error go apart, or into one stream when `merged`.
ChildProcess startProbe(const std::vector<std::string>& env, bool merged) {
  // inputPipe keeps the child's standard input on a pipe, so a test controls whether and when a
  // key arrives.
  return ChildProcess(
      {.argv = {ENVPROBE_PATH}, .environment = env, .mergeErrors = merged, .inputPipe = true});
}

struct Outcome {
  int status;
  std::string out, err;
};

// Runs the program to its end with `input` and then end of input.
Outcome run(const std::vector<std::string>& env, bool merged, const std::string& input = "") {
  // The input is sent and then closed, so a program waiting for a key gets either it or end of
  // input and goes on.
  ChildProcess probe = startProbe(env, merged);
  probe.send(input);
  probe.closeInput();
  std::optional<int> status = probe.wait(kDeadline);
  // On a timeout the status becomes -1 and the test fails, while the output read so far is still
  // returned.
  EXPECT_TRUE(status) << "envprobe did not end";
  return {status.value_or(-1), probe.output(), probe.errors()};
}

// Runs the program apart and merged and compares with `expected` line by line.
void expectRun(const FakeMachine& machine, const Transcript& expected, int status) {
  // The separate run checks each stream's text and the exit status. The merged run has nothing of
  // its own on standard error, so only its combined output and status are compared.
  Outcome apart = run(machine.environment(), false);
  EXPECT_EQ(apart.out, joined(expected, Stream::out));
  EXPECT_EQ(apart.err, joined(expected, Stream::err));
  EXPECT_EQ(apart.status, status);
  Outcome merged = run(machine.environment(), true);
  EXPECT_EQ(merged.out, joined(expected)) << "lines out of order across the two streams";
  EXPECT_EQ(merged.status, status);
}

// --- Tests -----------------------------------------------------------------

TEST(Envprobe, EverythingPresent) {
  FakeMachine machine;
  expectRun(machine, everythingPresent(), 0);
}

// With any one of these commands gone, the output stops where its check would print, adds an error
// and the key prompt, and the status is 1. The empty, closed input ends the key wait.
TEST(Envprobe, MissingCommandEndsAfterAKey) {
  const std::pair<const char*, Line> cases[] = {
      {"dpkg", out("dpkg当前版本：1.21.22")},
      {"apt", out("apt:已满足")},
      {"strings", out("strings: 已满足")},
      {"ldconfig", out("ldconfig: 已满足")},
  };
  for (const auto& [command, checkedAt] : cases) {
    SCOPED_TRACE(command);
    FakeMachine machine;
    machine.removeCommand(command);
    const std::string name = command;
    expectRun(machine,
              before(checkedAt, {err(name + "命令未找到，请确保" + name + "已安装."), out("按任意键退出")}),
              1);
  }
}

// The architecture line shows the value read from uname and is followed by an error; there is no
// key prompt, and the status is 1.
TEST(Envprobe, OtherProcessorEndsAtOnce) {
  FakeMachine machine;
  machine.setArchitecture("aarch64\n");
  expectRun(machine,
            before(out("当前cpu架构：x86_64"), {out("当前cpu架构：aarch64"), err("当前系统架构不是64位x86")}),
            1);
}

// Runs the program with standard input left open, to tell whether it waits for a key after its
// last line or ends by itself.
TEST(Envprobe, WaitsForAKeyWhereItShould) {
  struct Case {
    const char* name;
    void (*setUp)(FakeMachine&);
    std::string lastLine;
    bool waits;
    int status;
  };
  const Case cases[] = {
      {"everything present", [](FakeMachine&) {}, "依赖检查完成,可以安装Tamvex,按任意键退出...\n", true, 0},
      {"something to install", [](FakeMachine& m) { m.uninstall("wget"); }, "   wget\n", true, 0},
      {"apt missing", [](FakeMachine& m) { m.removeCommand("apt"); }, "按任意键退出\n", true, 1},
      {"aarch64", [](FakeMachine& m) { m.setArchitecture("aarch64\n"); }, "当前cpu架构：aarch64\n", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine machine;
    c.setUp(machine);
    ChildProcess probe = startProbe(machine.environment(), false);
    // Waits until the case's last expected line has appeared.
    ASSERT_TRUE(probe.awaitOutput(c.lastLine, kDeadline)) << probe.output();
    if (c.waits) {
      // The pause gives a program that would not wait time to exit before running() is checked.
      std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(probe.running()) << "ended without waiting for a key";
      // One byte without a newline is enough to end the wait.
      probe.send("x");
    }
    // Standard input stays open: a program that waited here would not end.
    EXPECT_EQ(probe.wait(kDeadline), c.status) << "still waiting";
    // Nothing may be printed after the key is read.
    EXPECT_TRUE(probe.output().ends_with(c.lastLine)) << probe.output();
  }
}

// wget is checked before libyaml-cpp.so.0.6, but the list names them the other way round.
TEST(Envprobe, MissingItemsAreListedLastAddedFirst) {
  FakeMachine machine;
  machine.uninstall("wget");
  // Only libyaml-cpp.so.0.7 is cached, and it does not count for 0.6.
  machine.setLinkerCache(
      "1 libs found in cache `/etc/ld.so.cache'\n"
      "\tlibyaml-cpp.so.0.7 (libc6,x86-64) => /lib/libyaml-cpp.so.0.7\n");
  Transcript expected = everythingPresent();
  replace(expected, out("依赖 'wget' 已满足"), {err("警告：依赖 'wget' 未安装")});
  replace(expected, out("依赖 'libyaml-cpp.so.0.6' 已满足"),
          {err("依赖 'libyaml-cpp.so.0.6' 未找到，请安装'libyaml-cpp.so.0.6'后重试 ")});
  listMissing(expected, {"libyaml-cpp.so.0.6", "wget"});
  expectRun(machine, expected, 0);
}

// Packages tested against a minimum follow Debian version order and only
// warn: nothing of theirs reaches the final list.
TEST(Envprobe, PackagesWithAMinimumOnlyWarn) {
  // Cases follow dpkg version order. Trailing whitespace is dropped; a blank answer reads as an
  // empty version and fails; 2:4.10-1 beats 2:4.9-2~ because 10 > 9; ~ sorts before anything, so
  // 17.1.0 >= 17.1.0~rc2; 1.1.6-1 has epoch 0 and loses to 1:1.1; equal versions pass.
  struct Case {
    const char* package;
    std::optional<std::string> installed;  // What dpkg-query prints; none: not installed.
    Line line;
  };
  const Case cases[] = {
      {"libnss3", std::nullopt, err("警告：依赖 'libnss3' 未安装")},
      {"libc6", "2.16-1", err("警告：依赖 'libc6' 版本不满足 (需要 >= 2.17, 已安装 2.16-1)")},
      {"libasound2", "1.2.3-1\n \t\r", out("依赖 'libasound2' 已满足 (版本 1.2.3-1 >= 1.0.17)")},
      {"libcairo2", " \n", err("警告：依赖 'libcairo2' 版本不满足 (需要 >= 1.6.0, 已安装 )")},
      {"libnspr4", "2:4.10-1", out("依赖 'libnspr4' 已满足 (版本 2:4.10-1 >= 2:4.9-2~)")},
      {"libexpat1", "2.1~beta2",
       err("警告：依赖 'libexpat1' 版本不满足 (需要 >= 2.1~beta3, 已安装 2.1~beta2)")},
      {"libgbm1", "17.1.0", out("依赖 'libgbm1' 已满足 (版本 17.1.0 >= 17.1.0~rc2)")},
      {"libxdamage1", "1.1.6-1", err("警告：依赖 'libxdamage1' 版本不满足 (需要 >= 1:1.1, 已安装 1.1.6-1)")},
      {"libx11-6", "2:1.4.99.1", out("依赖 'libx11-6' 已满足 (版本 2:1.4.99.1 >= 2:1.4.99.1)")},
  };
  FakeMachine machine;
  Transcript expected = everythingPresent();
  // Each case changes the machine and the one matching expected line; the closing quote in the
  // prefix stops a name from matching a longer one.
  for (const Case& c : cases) {
    if (c.installed) {
      machine.install(c.package, *c.installed);
    } else {
      machine.uninstall(c.package);
    }
    auto at = std::find_if(expected.begin(), expected.end(), [&](const Line& line) {
      return line.text.starts_with(std::string("依赖 '") + c.package + "' ");
    });
    ASSERT_NE(at, expected.end()) << c.package;
    *at = c.line;
  }
  // Every change only warns or passes, so the run still ends with the all-clear and status 0.
  expectRun(machine, expected, 0);
}

// The version is taken from the first line after the word "version"; later lines do not matter,
// and the backquote form still parses. 1.14 itself passes, while an empty text gives an empty
// version and the warning. Either way, the run continues with status 0.
TEST(Envprobe, DpkgVersionIsReadFromItsFirstLine) {
  const std::pair<const char*, Transcript> cases[] = {
      {"Debian 'dpkg' package management program version 1.14 (amd64).\n", {out("dpkg当前版本：1.14")}},
      {"Debian `dpkg' package management program version 1.13.26 (i386).\n"
       "This is free software; see the GNU General Public License version 2 or\n",
       {out("dpkg当前版本：1.13.26"), err("dpkg版本小于1.14,请升级dpkg版本")}},
      {"", {out("dpkg当前版本："), err("dpkg版本小于1.14,请升级dpkg版本")}},
  };
  for (const auto& [text, lines] : cases) {
    SCOPED_TRACE(text);
    FakeMachine machine;
    machine.setDpkgVersion(text);
    Transcript expected = everythingPresent();
    replace(expected, out("dpkg当前版本：1.21.22"), lines);
    expectRun(machine, expected, 0);
  }
}

// The alternatives are tried in order until one is present. With libcurl4, the third, present,
// libcurl3 is never tried. Absent ones are reported on standard error without the warning prefix.
TEST(Envprobe, OneLibcurlPackageIsEnough) {
  {
    SCOPED_TRACE("libcurl4 only");
    FakeMachine machine;
    machine.uninstall("libcurl3-gnutls");
    machine.install("libcurl4", "7.88.1-10+deb12u5");
    Transcript expected = everythingPresent();
    replace(expected, out("依赖 'libcurl3-gnutls' 已满足"),
            {err("依赖 'libcurl3-gnutls' 未安装"), err("依赖 'libcurl3-nss' 未安装"),
             out("依赖 'libcurl4' 已满足")});
    expectRun(machine, expected, 0);
  }
  {
    SCOPED_TRACE("none");
    FakeMachine machine;
    machine.uninstall("libcurl3-gnutls");
    Transcript expected = everythingPresent();
    // With none present, all four are reported, then a summary line, and the whole alternative
    // line goes to the final list.
    replace(
        expected, out("依赖 'libcurl3-gnutls' 已满足"),
        {err("依赖 'libcurl3-gnutls' 未安装"), err("依赖 'libcurl3-nss' 未安装"),
         err("依赖 'libcurl4' 未安装"), err("依赖 'libcurl3' 未安装"), err("以上依赖未满足安装至少一项")});
    listMissing(expected, {"libcurl3-gnutls | libcurl3-nss | libcurl4 | libcurl3"});
    expectRun(machine, expected, 0);
  }
}

// libgtk-4-1 is tried first. When it is present, libgtk-3-0 is not looked at, and when both are
// absent, only a warning follows and nothing is listed.
TEST(Envprobe, Gtk4OrGtk3) {
  const Line gtk3 = out("依赖 'libgtk-3-0' 已满足 (版本 3.24.38-2~deb12u1 >= 3.9.10)");
  {
    SCOPED_TRACE("GTK 4 present, GTK 3 not examined");
    FakeMachine machine;
    machine.install("libgtk-4-1", "4.8.3+ds-2+deb12u1");
    machine.uninstall("libgtk-3-0");
    Transcript expected = everythingPresent();
    replace(expected, gtk3, {out("依赖 'libgtk-4-1' 已满足")});
    expectRun(machine, expected, 0);
  }
  {
    SCOPED_TRACE("neither: a warning, nothing listed");
    FakeMachine machine;
    machine.uninstall("libgtk-3-0");
    Transcript expected = everythingPresent();
    replace(expected, gtk3, {err("警告：依赖 'libgtk-3-0' 未安装")});
    expectRun(machine, expected, 0);
  }
}

// Both missing tags are reported on standard output, not on standard error, and listed
// last-found-first: GLIBC_2.29 ahead of GLIBCXX_3.4.26.
TEST(Envprobe, MissingVersionTagsAreReportedOnStandardOutput) {
  FakeMachine machine;
  machine.setVersionTags("GLIBCXX_3.4.25\nGLIBC_2.28\n");
  Transcript expected = everythingPresent();
  // The two lines are alike: each replace takes the first one left.
  replace(expected, out("依赖 'libstdc++' ，已满足"),
          {out("Error 依赖 'libstdc++'库:未找到版本 "
               "GLIBCXX_3.4.26，无法正常运行程序。请联系It人员支持"),
           out("运行 strings /usr/lib/x86_64-linux-gnu/libstdc++.so.6 | grep -q GLIBCXX_*  "
               "查看当前系统存在版本")});
  replace(expected, out("依赖 'libstdc++' ，已满足"),
          {out("Error 依赖 'libstdc++'库:未找到版本 GLIBC_2.29，无法正常运行程序。请联系It人员支持"),
           out("运行 strings /usr/lib/x86_64-linux-gnu/libstdc++.so.6 | grep -q GLIBC_*  "
               "查看当前系统存在版本")});
  listMissing(expected, {"GLIBC_2.29", "GLIBCXX_3.4.26"});
  expectRun(machine, expected, 0);
}

// Installed versions and dpkg's own version come from outside the program:
// shell syntax in them must stay text.
TEST(Envprobe, VersionTextsNeverReachAShell) {
  FakeMachine machine;
  // A command substitution that would create the file "ran" if any shell evaluated it; ${IFS}
  // expands to whitespace, so the text needs no literal space.
  const std::string payload = "\"$(touch${IFS}" + (machine.root() / "ran").string() + ")\"";
  machine.install("libc6", "2.36" + payload);
  // A version shaped like a dpkg option must reach dpkg as a version to compare, not as an option.
  machine.install("libcairo2", "--admindir=" + machine.root().string());
  machine.setDpkgVersion("Debian 'dpkg' package management program version 1.21" + payload + " (amd64).\n");
  // Merged, so dpkg's warnings on standard error appear in the output that is searched.
  Outcome outcome = run(machine.environment(), true);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_FALSE(fs::exists(machine.root() / "ran")) << "a version text ran a command";
  // The texts arrive as they are; dpkg warns about their syntax and compares
  // what it can read.
  for (const std::string& shown : std::vector<std::string>{
           "dpkg当前版本：1.21" + payload + "\n", "'libc6' 已满足 (版本 2.36" + payload + " >= 2.17)\n",
           "dpkg: warning: version '--admindir="}) {
    EXPECT_NE(outcome.out.find(shown), std::string::npos) << shown << "\n" << outcome.out;
  }
}

TEST(Envprobe, CommandThatCannotStartEndsWithStatus1) {
  FakeMachine machine;
  // Any ASAN_OPTIONS already set are kept, with the extra option appended after a colon.
  std::string asanOptions = "verify_asan_link_order=0";  // The shim is loaded ahead of ASan.
  if (const char* given = std::getenv("ASAN_OPTIONS")) asanOptions = std::string(given) + ":" + asanOptions;
  // The preloaded library makes the program's first command fail to start; output stops before the
  // dpkg version line, the error goes to standard error, and the status is 1.
  Outcome outcome = run(environmentWith({{"PATH", (machine.root() / "bin").string()},
                                         {"ASAN_OPTIONS", asanOptions},
                                         {"LD_PRELOAD", POPEN_FAILS_PATH}}),
                        false);
  EXPECT_EQ(outcome.out, joined(before(out("dpkg当前版本：1.21.22"), {})));
  EXPECT_EQ(outcome.err, "popen() failed!\n");
  EXPECT_EQ(outcome.status, 1);
}

// Reads the command's output in chunks of up to 255 bytes until end of file; if popen fails,
// returns an empty string.
std::string shellOutput(const char* command) {
  std::string text;
  if (FILE* pipe = popen(command, "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    pclose(pipe);
  }
  return text;
}

// This machine as it is: the run completes, names dpkg's installed version
// without a warning, and ends with either the all-clear or the list.
TEST(Envprobe, RunsOnThisMachine) {
  // The unchanged environment and the machine's real tools; only the shape of the output is
  // checked.
  Outcome outcome = run(environmentWith(), false);
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  const std::string dpkg = shellOutput("dpkg-query -W -f='${Version}' dpkg");
  ASSERT_FALSE(dpkg.empty());
  EXPECT_NE(outcome.out.find("\ndpkg当前版本：" + dpkg + "\n"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.err.find("dpkg版本小于1.14"), std::string::npos) << outcome.err;
  const std::string done = "\n\n\n依赖检查完成,可以安装Tamvex,按任意键退出...\n";
  const std::string list = "\n\n\n依赖检查完成,以下依赖需要安装或升级: \n";
  // If the run does not end with the all-clear, the list must be present with at least one entry.
  if (!outcome.out.ends_with(done)) {
    size_t at = outcome.out.find(list);
    ASSERT_NE(at, std::string::npos) << outcome.out;
    std::string rest = outcome.out.substr(at + list.size());
    ASSERT_FALSE(rest.empty());
    // Steps from line to line; the output ends in a newline, so the last step sets line to
    // rest.size() and the loop ends.
    for (size_t line = 0; line < rest.size(); line = rest.find('\n', line) + 1) {
      EXPECT_EQ(rest.compare(line, 3, "   "), 0) << rest;
      // Each entry has at least one character after its three-space indent.
      EXPECT_GT(rest.find('\n', line), line + 3) << rest;
    }
  }
}

}  // namespace
