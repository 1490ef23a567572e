// The scratch directory that fuzzed commands may write into, and line cutting.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "harness.h"

namespace tether_fuzz {

namespace fs = std::filesystem;

namespace {

// Null until the first sandbox() call; never deleted, so the exit handler can still read it.
std::string* g_sandbox = nullptr;

// The error_code overload keeps a failed removal from throwing during exit.
void removeSandbox() {
  if (!g_sandbox) return;
  std::error_code ec;
  fs::remove_all(*g_sandbox, ec);
}

std::string makeSandbox() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp overwrites the X's in place, so the template has to be a writable string.
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tether-fuzz-XXXXXX";
  if (!::mkdtemp(templ.data())) {
    std::perror("tether-fuzz: cannot make a scratch directory");
    std::abort();
  }
  std::error_code ec;
  // Made absolute before the chdir: a relative TMPDIR would name another place once the working
  // directory has changed.
  std::string dir = fs::canonical(templ, ec).string();
  if (ec || ::chdir(dir.c_str()) != 0) {
    std::perror("tether-fuzz: cannot enter the scratch directory");
    std::abort();
  }
  ::setenv("TMPDIR", dir.c_str(), 1);
  return dir;
}

}  // namespace

const std::string& sandbox() {
  if (!g_sandbox) {
    g_sandbox = new std::string(makeSandbox());
    std::atexit(removeSandbox);
  }
  return *g_sandbox;
}

// A failed removal is ignored and the loop moves on to the next entry, while an error in the
// listing itself ends it.
void clearSandbox() {
  std::error_code ec;
  for (fs::directory_iterator it(sandbox(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

// Compares whole components of the text and never looks at the disk: "a/../b" is refused, "a..b"
// and "a//b" pass.
bool confinedPath(const std::string& path) {
  if (path.empty()) return true;
  if (path.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part =
        std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Empty lines between LFs are kept, but a final LF adds none: "a\n\nb\n" gives "a", "" and "b",
// and empty input gives no lines.
std::vector<std::string> splitLines(std::string_view input) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < input.size()) {
    const std::size_t nl = input.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(input.substr(start));
      break;
    }
    lines.emplace_back(input.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace tether_fuzz
