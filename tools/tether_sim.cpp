// tether-sim: a command-line client for the simulated cameras' control socket.
//
//   tether-sim [--socket PATH] <op> [name=value ...]
//
// Each name=value pair becomes a member of the request. A value that reads as
// JSON (a number, true/false, an object) is sent as such; "@file" sends the
// JSON in that file; anything else is sent as a string. The answer is printed
// on standard output; a failure goes to standard error with status 1.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// Printed in two cases: on standard output with status 0 for -h or --help, and on standard error
// with status 2 when no op is given. Its op list is separate from kOps, so a new op has to be
// entered in both.
const char* kUsage =
    "usage: tether-sim [--socket PATH] <op> [name=value ...]\n"
    "\n"
    "Talks to the simulated cameras of a helper started with TETHER_SIM_CONTROL=PATH\n"
    "(the socket defaults to $TETHER_SIM_CONTROL).\n"
    "\n"
    "ops:\n"
    "  shutter   [port=|id=]                 press the body's own shutter button\n"
    "  unplug    [port=|id=]                 pull the USB cable\n"
    "  plug      body=@body.json             plug a body in (a body object as in a world file)\n"
    "  powerOff  [port=]                     switch a Canon body off\n"
    "  set       prop=0x402 value=0x58       change a property (Canon ISO 0x402, quality 0x100;\n"
    "                                        Sony ISO 0x104, file format 0x106)\n"
    "  state     event=0x301 data=0          raw Canon state event\n"
    "  object    event=0x204 path=DCIM/...   raw Canon object event for a card file\n"
    "  warning   code=0x20002                Sony OnWarning\n"
    "  error     code=0x8201                 Sony OnError\n"
    "  fail      call=EdsDownload code=0xC1 [times=1]\n"
    "                                        make the next SDK call(s) of that name fail\n"
    "  stats                                 handle accounting and call counts\n"
    "\n"
    "With one body of the maker, the body name (port= or id=) may be left out.\n"
    "Example: tether-sim fail call=EdsDownload code=0xC1\n";

// Checked before any connection is made, so a mistyped op fails here without reaching the helper.
const std::set<std::string> kOps = {"plug",    "unplug",  "shutter", "set",  "powerOff", "state",
                                    "object",  "warning", "error",   "fail", "stats"};

// Returns the exit status instead of exiting, so callers in main must write "return die(...)" to
// stop.
int die(const std::string& msg) {
  std::cerr << "tether-sim: " << msg << "\n";
  return 1;
}

// *out is left untouched when the file cannot be opened.
bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

// Parses name=value into the request; false with a reason on a bad pair.
bool addField(nlohmann::json& req, const std::string& arg, std::string* why) {
  // Only the first '=' splits the pair, so a value may contain more: "path=a=b" gives the name
  // "path" and the value "a=b". An empty name is refused, an empty value is not.
  auto eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) {
    *why = "expected name=value, got '" + arg + "'";
    return false;
  }
  std::string name = arg.substr(0, eq), value = arg.substr(eq + 1);
  if (!value.empty() && value[0] == '@') {
    std::string text;
    if (!readFile(value.substr(1), &text)) {
      *why = "cannot read " + value.substr(1) + ": " + std::strerror(errno);
      return false;
    }
    // With exceptions turned off, bad input comes back as a discarded value, which has to be
    // tested before use.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) {
      *why = value.substr(1) + " is not valid JSON";
      return false;
    }
    // A name given twice keeps the last value.
    req[name] = j;
    return true;
  }
  // Hexadecimal stays a string: the simulation reads "0x.." itself.
  auto j = nlohmann::json::parse(value, nullptr, false);
  // "times=2" is sent as the number 2, while "code=0xC1" fails to parse and goes out as the string
  // "0xC1". A value typed with its own JSON quotes parses as a string, which is not in this list,
  // so it is sent with the quotes as part of the text.
  if (!j.is_discarded() && (j.is_number() || j.is_boolean() || j.is_object() || j.is_array() || j.is_null()))
    req[name] = j;
  else
    req[name] = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath;
  // Read before the arguments, so that --socket overrides the environment.
  if (const char* e = std::getenv("TETHER_SIM_CONTROL")) socketPath = e;
  int i = 1;
  // Options count only ahead of the op. The first other argument ends the loop with i still
  // pointing at it.
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "--socket") {
      if (i + 1 >= argc) return die("--socket needs a path");
      socketPath = argv[++i];
      continue;
    }
    break;
  }
  if (i >= argc) {
    std::cerr << kUsage;
    return 2;
  }
  std::string op = argv[i++];
  if (!kOps.count(op)) return die("unknown op '" + op + "' (try --help)");
  if (socketPath.empty()) return die("no control socket: pass --socket PATH or set TETHER_SIM_CONTROL");

  nlohmann::json req = {{"op", op}};
  // All pairs are parsed before the socket is opened, so a bad one means nothing is sent.
  for (; i < argc; ++i) {
    std::string why;
    if (!addField(req, argv[i], &why)) return die(why);
  }

  sockaddr_un addr{};
  // The >= keeps one byte for the terminating NUL, which the memcpy below copies through its
  // size() + 1.
  if (socketPath.size() >= sizeof(addr.sun_path)) return die("socket path too long: " + socketPath);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return die(std::string("socket: ") + std::strerror(errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    return die("cannot reach a helper at " + socketPath + ": " + std::strerror(errno) +
               " (is it running with TETHER_SIM_CONTROL set to that path?)");

  // dump() without an indent escapes newlines inside strings, so the one added here is the only
  // one and marks the end of the request.
  std::string line = req.dump() + "\n";
  // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
  // would kill the process before it could report.
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
    return die(std::string("cannot send: ") + std::strerror(errno));

  std::string buf;
  char chunk[4096];
  // A stream socket may deliver the answer in pieces, so chunks are gathered until a newline
  // arrives. The 10000 ms limit applies to each wait and starts again after every chunk.
  while (buf.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return die("no answer from " + socketPath + " within 10 s");
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    // Zero means the peer closed the connection; a partial line received before that is dropped.
    if (n <= 0) return die("the helper closed the connection without answering");
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Anything after the first newline is ignored.
  std::string answerText = buf.substr(0, buf.find('\n'));
  auto answer = nlohmann::json::parse(answerText, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return die("unreadable answer: " + answerText);
  // An answer without "ok" counts as a failure.
  if (!answer.value("ok", false)) return die(op + " failed: " + answer.value("error", std::string("unknown error")));
  // Prints the text as received, not a new dump of the parsed object, which would reorder the
  // members by name.
  std::cout << answerText << "\n";
  return 0;
}
