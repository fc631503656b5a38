// envprobe: checks, before installation, that a Debian-family x86-64 machine
// has what the product's browser needs, and tells the user in Chinese what is
// missing. Everything it learns comes from the package tools and a few
// standard commands.

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

// Every message is one line, flushed at once. Standard output is flushed
// before anything reaches standard error, so a shared console shows the
// messages in program order.
void outLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void errLine(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Waits for one character; end of input ends the wait as well.
void waitForKey() { std::getchar(); }

// Runs `command` through the shell and returns what it wrote to standard
// output. Its standard error stays ours; its exit status is not looked at.
std::string exec(const char* command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command, "r"), pclose);
  if (!pipe) throw std::runtime_error("popen() failed!");
  std::string result;
  char buffer[128];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) result += buffer;
  return result;
}

// A shell that cannot be run counts as a failed command.
bool succeeds(const std::string& command) { return std::system(command.c_str()) == 0; }

// Runs `command`; when it fails, tells the user `message`, waits for a key
// and ends the program.
void checkCommand(const std::string& command, const std::string& message) {
  if (succeeds(command)) return;
  errLine(message);
  outLine("按任意键退出");
  waitForKey();
  std::exit(1);
}

// True when `version` is at least `minimum` in Debian version order.
// `version` comes from outside (what dpkg prints), so dpkg is started
// directly with an argument vector: no shell ever parses the text, and "--"
// keeps a version that starts with a dash from being read as an option.
// dpkg's own complaints go to our standard error.
bool versionAtLeast(const std::string& version, const std::string& minimum) {
  const char* argv[] = {"dpkg", "--compare-versions", "--", version.c_str(), "ge", minimum.c_str(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "dpkg", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    return false;
  }
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Compares the installed version of `package` with `minimum` and says how it
// stands; never records anything, never ends the program.
void checkVersion(const std::string& package, const std::string& minimum) {
  std::string version = exec(("dpkg-query -W -f='${Version}' " + package + " 2>/dev/null").c_str());
  if (version.empty()) {
    errLine("警告：依赖 '" + package + "' 未安装");
    return;
  }
  version.erase(version.find_last_not_of(" \n\r\t") + 1);
  if (versionAtLeast(version, minimum)) {
    outLine("依赖 '" + package + "' 已满足 (版本 " + version + " >= " + minimum + ")");
  } else {
    errLine("警告：依赖 '" + package + "' 版本不满足 (需要 >= " + minimum + ", 已安装 " + version + ")");
  }
}

bool packageInstalled(const std::string& package) {
  return succeeds("dpkg -s " + package + " > /dev/null 2>&1");
}

struct Prerequisite {
  const char* name;
  const char* confirmation;  // Empty for dpkg: its version line confirms it.
};

constexpr Prerequisite prerequisiteCommands[] = {
    {"dpkg", ""},
    {"apt", "apt:已满足"},
    {"strings", "strings: 已满足"},
    {"ldconfig", "ldconfig: 已满足"},
};

void checkPrerequisite(const Prerequisite& command) {
  const std::string name = command.name;
  checkCommand("command -v " + name + " > /dev/null 2>&1", name + "命令未找到，请确保" + name + "已安装.");
}

// dpkg names its version after the word "version" on the first line of
// `dpkg --version`.
constexpr const char* dpkgVersionCommand =
    "dpkg --version | awk 'NR==1{for(i=1;i<NF;i++)if($i==\"version\"){print $(i+1);break}}'";

void checkDpkgVersion() {
  std::string version = exec(dpkgVersionCommand);
  if (!version.empty() && version.back() == '\n') version.pop_back();
  outLine("dpkg当前版本：" + version);
  if (!versionAtLeast(version, "1.14")) errLine("dpkg版本小于1.14,请升级dpkg版本");
}

// Ends the program at once when the processor is not x86-64.
void checkProcessor() {
  std::fputs("当前cpu架构：", stdout);
  std::fflush(stdout);
  const std::string arch = exec("uname -m");
  std::fputs(arch.c_str(), stdout);
  std::fflush(stdout);
  if (arch.find("x86_64") == std::string::npos) {
    errLine("当前系统架构不是64位x86");
    std::exit(1);
  }
}

struct Requirement {
  const char* name;
  const char* minimum;  // Empty: any installed version will do.
};

constexpr Requirement packageRequirements[] = {
    {"ca-certificates", ""},
    {"fonts-liberation", ""},
    {"libasound2", "1.0.17"},
    {"libatk-bridge2.0-0", "2.5.3"},
    {"libatk1.0-0", "2.2.0"},
    {"libatspi2.0-0", "2.9.90"},
    {"libc6", "2.17"},
    {"libcairo2", "1.6.0"},
    {"libcups2", "1.6.0"},
    {"libdbus-1-3", "1.9.14"},
    {"libdrm2", "2.4.75"},
    {"libexpat1", "2.1~beta3"},
    {"libgbm1", "17.1.0~rc2"},
    {"libglib2.0-0", "2.39.4"},
    {"libnspr4", "2:4.9-2~"},
    {"libnss3", "2:3.35"},
    {"libpango-1.0-0", "1.14.0"},
    {"libu2f-udev", ""},
    {"libvulkan1", ""},
    {"libx11-6", "2:1.4.99.1"},
    {"libxcb1", "1.9.2"},
    {"libxcomposite1", "1:0.4.4-1"},
    {"libxdamage1", "1:1.1"},
    {"libxext6", ""},
    {"libxfixes3", ""},
    {"libxkbcommon0", "0.5.0"},
    {"libxrandr2", ""},
    {"wget", ""},
    {"xdg-utils", "1.0.2"},
};

// Packages without a minimum are recorded when missing; the others only warn.
void checkPackages(std::vector<std::string>& missingDependencies) {
  for (const Requirement& requirement : packageRequirements) {
    const std::string name = requirement.name;
    if (*requirement.minimum != '\0') {
      checkVersion(name, requirement.minimum);
    } else if (packageInstalled(name)) {
      outLine("依赖 '" + name + "' 已满足");
    } else {
      errLine("警告：依赖 '" + name + "' 未安装");
      missingDependencies.push_back(name);
    }
  }
}

void checkYamlCpp(std::vector<std::string>& missingDependencies) {
  if (succeeds("ldconfig -p | grep -q libyaml-cpp.so.0.6")) {
    outLine("依赖 'libyaml-cpp.so.0.6' 已满足");
  } else {
    errLine("依赖 'libyaml-cpp.so.0.6' 未找到，请安装'libyaml-cpp.so.0.6'后重试 ");
    missingDependencies.push_back("libyaml-cpp.so.0.6");
  }
}

constexpr const char* libstdcxxPath = "/usr/lib/x86_64-linux-gnu/libstdc++.so.6";

struct VersionTag {
  const char* tag;
  const char* family;  // The pattern the user can search for instead.
};

constexpr VersionTag libstdcxxTags[] = {
    {"GLIBCXX_3.4.26", "GLIBCXX_*"},
    {"GLIBC_2.29", "GLIBC_*"},
};

// A missing tag stops the program from running at all; the hint tells the
// user how to see which tags the library has.
void checkLibstdcxxTags(std::vector<std::string>& missingDependencies) {
  for (const VersionTag& tag : libstdcxxTags) {
    const std::string strings = std::string("strings ") + libstdcxxPath;
    if (succeeds(strings + " | grep -q " + tag.tag)) {
      outLine("依赖 'libstdc++' ，已满足");
    } else {
      outLine(std::string("Error 依赖 'libstdc++'库:未找到版本 ") + tag.tag +
              "，无法正常运行程序。请联系It人员支持");
      outLine("运行 " + strings + " | grep -q " + tag.family + "  查看当前系统存在版本");
      missingDependencies.push_back(tag.tag);
    }
  }
}

constexpr const char* curlAlternatives[] = {"libcurl3-gnutls", "libcurl3-nss", "libcurl4", "libcurl3"};

void checkCurl(std::vector<std::string>& missingDependencies) {
  std::string group = curlAlternatives[0];
  for (const char* name : std::span(curlAlternatives).subspan(1)) group += std::string(" | ") + name;
  outLine("\n\n检查以下依赖是否满足至少一项: \n\n" + group);
  for (const std::string name : curlAlternatives) {
    if (packageInstalled(name)) {
      outLine("依赖 '" + name + "' 已满足");
      return;
    }
    errLine("依赖 '" + name + "' 未安装");
  }
  errLine("以上依赖未满足安装至少一项");
  missingDependencies.push_back(group);
}

void checkGtk() {
  outLine("\nlibgtk-3-0 (>= 3.9.10) | libgtk-4-1");
  if (packageInstalled("libgtk-4-1")) {
    outLine("依赖 'libgtk-4-1' 已满足");
  } else {
    checkVersion("libgtk-3-0", "3.9.10");
  }
}

int run() {
  outLine("开始检查依赖....");
  outLine("\n检查前置依赖项...");
  // dpkg comes first: its version is checked before the other commands.
  checkPrerequisite(prerequisiteCommands[0]);
  checkDpkgVersion();
  for (const Prerequisite& command : std::span(prerequisiteCommands).subspan(1)) {
    checkPrerequisite(command);
    outLine(command.confirmation);
  }
  checkProcessor();
  outLine("\n前置依赖项检查完成");
  outLine("\n开始检查一般依赖项...");

  std::vector<std::string> missingDependencies;
  checkPackages(missingDependencies);
  checkYamlCpp(missingDependencies);
  checkLibstdcxxTags(missingDependencies);
  checkCurl(missingDependencies);
  checkGtk();

  if (missingDependencies.empty()) {
    outLine("\n\n依赖检查完成,可以安装Tamvex,按任意键退出...");
  } else {
    outLine("\n\n依赖检查完成,以下依赖需要安装或升级: ");
    while (!missingDependencies.empty()) {
      outLine("   " + missingDependencies.back());
      missingDependencies.pop_back();
    }
  }
  waitForKey();
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    // A command that cannot be started at all leaves nothing sound to check.
    errLine(e.what());
    return 1;
  }
}
