// One line of the openvpn daemon's management session, parsed by its prefix.
//
// Real-time messages start with '>' and a type keyword (">STATE:",
// ">LOG:", ...); everything else answers a command ("SUCCESS: ...",
// "ERROR: ...") or is part of a multi-line answer. Parsing never fails: a line
// that does not have the shape its prefix promises comes back as a Notice of
// kind Other with the whole line as text. The one multi-line answer the
// engine reads, that of "status", is assembled by StatusReply.
#ifndef OPENVPN_ENGINE_DAEMON_MANAGEMENT_LINE_H_
#define OPENVPN_ENGINE_DAEMON_MANAGEMENT_LINE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace openvpn::engine::daemon {

// ">STATE:time,name,detail,vpn-ipv4,remote-ip,remote-port,local-ip,local-port,vpn-ipv6"
struct StateLine {
  std::string name;
  std::string detail;
  std::string vpnIp4;
  std::string remoteIp;
  std::string remotePort;
  std::string localIp;
  std::string localPort;
  std::string vpnIp6;
};

// ">LOG:time,flags,text"; flags is a set of letters (I, F, N, W, D).
struct LogLine {
  std::string flags;
  std::string text;
};

// ">BYTECOUNT:in,out", the totals since the daemon started.
struct ByteCountLine {
  int64_t bytesIn = 0;
  int64_t bytesOut = 0;
};

// ">HOLD:Waiting for hold release:N": the daemon waits for "hold release";
// N is the back-off it would have slept on its own.
struct HoldLine {
  int seconds = 0;
};

// ">UPDOWN:UP", ">UPDOWN:DOWN", ">UPDOWN:ENV,name=value", ">UPDOWN:ENV,END".
struct UpDownLine {
  enum class Kind { Up, Down, Env, End };
  Kind kind = Kind::Up;
  std::string name;
  std::string value;
};

// Every other line, with what follows its prefix.
struct Notice {
  enum class Kind {
    Password,  // ">PASSWORD:"
    Fatal,     // ">FATAL:"
    InfoMsg,   // ">INFOMSG:"
    Echo,      // ">ECHO:", text without the leading time
    Notify,    // ">NOTIFY:"
    Info,      // ">INFO:", the session's greeting
    Success,   // "SUCCESS: "
    Error,     // "ERROR: "
    Other,     // anything else, the whole line
  };
  Kind kind = Kind::Other;
  std::string text;
};

using ManagementLine = std::variant<StateLine, LogLine, ByteCountLine, HoldLine, UpDownLine, Notice>;

// `line` without its line end.
ManagementLine parseManagementLine(std::string_view line);

// The transport bytes of the daemon's current connection, which it counts
// from 0 again after every restart.
struct ConnectionTraffic {
  int64_t bytesIn = 0;   // "TCP/UDP read bytes"
  int64_t bytesOut = 0;  // "TCP/UDP write bytes"
};

// Assembles the answer to "status", from "OpenVPN STATISTICS" to "END" with
// one "name,value" line per figure in between. Real-time messages may come
// between its lines; they are not part of it and are not given here.
class StatusReply {
 public:
  enum class Step {
    NotPart,     // the line belongs to no status answer
    Part,        // taken; the answer goes on
    Complete,    // its "END": traffic() holds the answer's figures
    Unreadable,  // its "END", but the answer lacked a figure or had a bad one
  };

  // Takes a line that is not a real-time message.
  Step take(std::string_view line);
  const ConnectionTraffic& traffic() const { return traffic_; }

 private:
  bool open_ = false;
  bool badValue_ = false;
  bool haveIn_ = false;
  bool haveOut_ = false;
  ConnectionTraffic traffic_;
};

}  // namespace openvpn::engine::daemon

#endif  // OPENVPN_ENGINE_DAEMON_MANAGEMENT_LINE_H_
