// The baseline for command round trips: reads lines and writes each back at
// once, one write per line, the least a line-protocol process can do.
#include <unistd.h>

#include <string>

int main() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(0, chunk, sizeof(chunk));
    if (n <= 0) return 0;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0, nl;
    while ((nl = buf.find('\n', start)) != std::string::npos) {
      if (::write(1, buf.data() + start, nl + 1 - start) < 0) return 1;
      start = nl + 1;
    }
    buf.erase(0, start);
  }
}
