// Fuzz harnesses: each one runs an input through a real entry point of a
// helper and checks what must hold for every input. The libFuzzer targets
// (fuzz/targets) and the replay tests (tests/fuzz) share them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tether_fuzz {

// What one input produced.
struct Outcome {
  // Every protocol line written, without its LF.
  std::vector<std::string> lines;
  // Empty when every check held; otherwise what went wrong.
  std::string problem;
};

// Ebbrin's command intake: the input is what the host writes on standard
// input. It is cut into lines as Ebbrin's reader cuts it; a run of non-empty
// lines is one batch, queued at once and taken up by one pump of a started
// CanonAdapter (stand-in world with one body, fake clock), and an empty line
// ends a batch. The adapter's timers then run out and it is torn down.
// Checks: a batch gets exactly one result or one "unparseable command line"
// record per line; every message is written, and every line is a JSON object
// with a known "type"; no SDK handle left live and no bad release after
// teardown.
Outcome runEbbrinCommands(std::string_view input);

// Dwellan's command loop: the input is cut at LF as Dwellan's loop cuts it
// and each line goes to handleLine, with the SDK up and no camera on the bus.
// Checks: an empty line writes nothing; every other line gets exactly one
// result or one "unparseable command line" record; every line written is a
// JSON object (bytes from 0x80 up aside) with a known "type"; jsonEscape of
// the input reads back as the input; no handle left after teardown.
Outcome runDwellanLines(std::string_view input);

// Ebbrin's options: the input is an argument list, each argument ended by a
// NUL byte (a last one without it counts too), read by parseArguments.
// Checks: every standard-error line is one of the two warnings (a missing
// value only as the last); every millisecond setting is finite; a number is
// never read from text that begins with white space.
Outcome runEbbrinOptions(std::string_view input);

// The live-view server's request handling: the input goes as raw bytes over
// one loopback connection to a running server (every "TOKEN" in it replaced
// by the server's path token), and the sending side is then closed; what
// comes back until a pause is judged.
// Checks: every status line is well formed with a status the server may
// give; nothing is served with 200 unless the request carried the token
// (plainly or escaped); every 16th input, the server still serves a
// well-formed frame request within a few seconds.
Outcome runLiveViewRequest(std::string_view input);

// The PTP body engine as a host reaches it over PTP/IP: the input is what
// the host writes on a command connection, sent as it is over a fresh
// loopback connection to a running PTP/IP server with one Canon EOS body,
// whose sending side is then closed.
// Checks: the server ends the link rather than going silent; every packet it
// sends is whole, of a type a body sends, the first one an Init Command Ack
// or Fail; a data phase delivers exactly what its Start Data announced, with
// no response in its middle; every 16th input, a well-formed session is still
// served.
Outcome runPtpIpPackets(std::string_view input);

// ---- Shared by the harnesses ----

// A private scratch directory, made once per process, which becomes the
// working directory (so relative paths that commands name land inside it).
// TMPDIR is pointed at it too. Returns its absolute path.
const std::string& sandbox();
// Removes everything inside the sandbox.
void clearSandbox();
// Whether a destination directory named by fuzzed input stays inside the
// sandbox: empty, or relative with no ".." component.
bool confinedPath(const std::string& path);
// Cuts `input` at LF. A last piece without LF counts as a line.
std::vector<std::string> splitLines(std::string_view input);

// The libgphoto2 layer's reading of an event text (GP_EVENT_UNKNOWN, which
// carries camera-supplied values): the input is the text.
// Checks: a property is named only by a text that starts with the fixed
// prefix, whose four digits are the code in lower-case hexadecimal and are
// followed by " changed" at the end or before a comma; the SDK property a
// code maps to is one of the eleven the layer reports.
Outcome runGphoto2EventText(std::string_view input);

}  // namespace tether_fuzz
