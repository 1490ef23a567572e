/*
 * Draws a made-up camera picture and compresses it in memory with libjpeg. makeJpeg() paints a
 * gradient, optional grain and an optional moving ball on an RGB canvas, writes body, frame and
 * time over it, encodes the rows and pads the result if it is still below the wanted size. fitTo()
 * prepares a spec for a wanted byte count and so has to run before makeJpeg(). The picture depends
 * on the spec alone, not on a clock or on earlier calls.
 */
#include "sim/jpeg.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <vector>

#include <jpeglib.h>

namespace sim {

namespace {

// 5x7 glyphs, one string of 7 rows per character, '#' = ink.
const std::map<char, const char*>& font() {
  // The 7 rows of 5 are joined without separators, so row 2, column 3 is character 2 * 5 + 3 = 13.
  // Spaces at the end of a row matter: losing one shifts the rows after it.
  static const std::map<char, const char*> glyphs = {
      {'0', " ### #   ##  ### # ###  ##   # ### "}, {'1', "  #   ##    #    #    #    #   ### "},
      {'2', " ### #   #    #   #   #   #   #####"}, {'3', "#####   #   #     #     ##   # ### "},
      {'4', "   #   ##  # # #  # #####   #    # "}, {'5', "######    ####     #    ##   # ### "},
      {'6', "  ##  #   #    #### #   ##   # ### "}, {'7', "#####    #   #   #   #    #    #   "},
      {'8', " ### #   ##   # ### #   ##   # ### "}, {'9', " ### #   ##   # ####    #   #  ##  "},
      {'A', " ### #   ##   #######   ##   ##   #"}, {'B', "#### #   ##   ##### #   ##   ##### "},
      {'C', " ### #   ##    #    #    #   # ### "}, {'D', "#### #   ##   ##   ##   ##   ##### "},
      {'E', "######    #    #### #    #    #####"}, {'F', "######    #    #### #    #    #    "},
      {'G', " ### #   ##    # ####   ##   # ####"}, {'H', "#   ##   ##   #######   ##   ##   #"},
      {'I', " ###   #    #    #    #    #   ### "}, {'J', "  ###   #    #    #    # #  #  ##  "},
      {'K', "#   ##  # # #  ##   # #  #  # #   #"}, {'L', "#    #    #    #    #    #    #####"},
      {'M', "#   ### ### # ##   ##   ##   ##   #"}, {'N', "#   ##   ###  ## # ##  ###   ##   #"},
      {'O', " ### #   ##   ##   ##   ##   # ### "}, {'P', "#### #   ##   ##### #    #    #    "},
      {'Q', " ### #   ##   ##   ## # ##  #  ## #"}, {'R', "#### #   ##   ##### # #  #  # #   #"},
      {'S', " #####    #     ###     #    ##### "}, {'T', "#####  #    #    #    #    #    #  "},
      {'U', "#   ##   ##   ##   ##   ##   # ### "}, {'V', "#   ##   ##   ##   ##   # # #   #  "},
      {'W', "#   ##   ##   ## # ## # ## # # # # "}, {'X', "#   ##   # # #   #   # # #   ##   #"},
      {'Y', "#   ##   # # #   #    #    #    #  "}, {'Z', "#####    #   #   #   #   #    #####"},
      {':', "       ##   ##        ##   ##      "}, {'-', "               #####               "},
      {'.', "                          ##   ##  "}, {'/', "    #    #   #   #   #   #    #    "},
      {'#', " # #  # # ##### # # ##### # #  # # "}, {' ', "                                   "},
  };
  return glyphs;
}

// Pixels lie row by row, three bytes each, and rgb must be sized to w * h * 3 before anything is
// drawn.
struct Canvas {
  int w, h;
  std::vector<unsigned char> rgb;
  void set(int x, int y, unsigned char r, unsigned char g, unsigned char b) {
    // Clipping here lets text and the ball run over the edges without checks of their own.
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    // On a canvas 640 wide, pixel (2, 1) starts at byte (640 + 2) * 3 = 1926. The cast keeps the
    // product from overflowing an int.
    auto* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
    p[0] = r;
    p[1] = g;
    p[2] = b;
  }
  void text(int x, int y, const std::string& s, int scale) {
    for (char c : s) {
      char up = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
      auto it = font().find(up);
      // A character without a glyph is drawn as a blank but still takes its full width.
      const char* g = it == font().end() ? font().at(' ') : it->second;
      std::size_t len = std::strlen(g);
      for (int row = 0; row < 7; ++row)
        for (int col = 0; col < 5; ++col) {
          std::size_t i = static_cast<std::size_t>(row * 5 + col);
          if (i < len && g[i] == '#')
            for (int dy = 0; dy < scale; ++dy)
              for (int dx = 0; dx < scale; ++dx) set(x + col * scale + dx, y + row * scale + dy, 255, 255, 255);
        }
      // Five columns of ink and one empty column between characters.
      x += 6 * scale;
    }
  }
};

// Formats in UTC whatever the local time zone; gmtime_r() fills a local struct, so threads do not
// share a result.
std::string isoTime(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::string makeJpeg(const JpegSpec& spec) {
  // Sizes below 16, zero and negative ones included, are raised to 16, which keeps the divisions
  // by width and height valid.
  Canvas c{spec.width > 16 ? spec.width : 16, spec.height > 16 ? spec.height : 16, {}};
  c.rgb.resize(static_cast<std::size_t>(c.w) * c.h * 3);
  // A soft gradient whose hue follows the frame number, so consecutive frames differ at a glance.
  unsigned hue = static_cast<unsigned>(spec.frame * 47u);
  // The seed comes from the frame number, so the same frame gets the same grain each time.
  std::uint32_t noise = static_cast<std::uint32_t>(spec.frame * 2654435761u + 12345u);
  bool grain = spec.minBytes > 0;
  for (int y = 0; y < c.h; ++y)
    for (int x = 0; x < c.w; ++x) {
      // Two gradients crossing, tinted by the frame number; no wrap-around seams.
      int tint = static_cast<int>(hue % 128);
      int r = 64 + (x * 191) / c.w - tint / 4;
      int g = 40 + (y * 160) / c.h + tint / 3;
      int b = 96 + ((c.w - x) * 100) / c.w + tint / 2;
      if (grain) {  // film grain: makes big pictures big the honest way
        noise = noise * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat quickly. The result
        // runs from -24 to 23: a top byte of 100 gives 100 % 48 - 24 = -20.
        int n = static_cast<int>((noise >> 24) % 48) - 24;
        r = std::min(255, std::max(0, r + n));
        g = std::min(255, std::max(0, g + n));
        b = std::min(255, std::max(0, b + n));
      }
      // Halving keeps the background dark behind the white text and makes the values fit a byte:
      // without grain, blue can reach 96 + 100 + 63 = 259, which becomes 129.
      c.set(x, y, static_cast<unsigned char>(r / 2), static_cast<unsigned char>(g / 2), static_cast<unsigned char>(b / 2));
    }
  if (spec.scene) {
    // A ball rolling across the lower half, one step a frame.
    const int r = std::max(4, c.h / 10);
    const int span = c.w + 2 * r;
    // The centre runs from -r to just under w + r, so the ball enters and leaves fully out of
    // sight. At 1200 x 800, r is 80, the span 1360 and the step 10: frame 100 puts the centre at
    // 920, and frame 136 wraps to -80.
    const int cx = static_cast<int>((spec.frame * static_cast<std::uint64_t>(std::max(2, c.w / 120))) % static_cast<std::uint64_t>(span)) - r;
    const int cy = c.h * 2 / 3;
    for (int y = cy - r; y <= cy + r; ++y)
      for (int x = cx - r; x <= cx + r; ++x)
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) c.set(x, y, 240, 200, 60);
  }
  // Text grows with the width: at 640 the scale is 4, so lines start at y 16, 56 and 96 and are 28
  // pixels high.
  int scale = std::max(1, c.w / 160);
  c.text(scale * 4, scale * 4, spec.body.empty() ? std::string("CAMERA") : spec.body, scale);
  c.text(scale * 4, scale * 14, "FRAME " + std::to_string(spec.frame), scale);
  c.text(scale * 4, scale * 24, isoTime(spec.time) + " UTC", scale);

  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  // Given a null buffer, jpeg_mem_dest() lets the library allocate and grow one; it belongs to the
  // caller afterwards, hence the free() below.
  unsigned char* mem = nullptr;
  unsigned long memSize = 0;
  jpeg_mem_dest(&cinfo, &mem, &memSize);
  cinfo.image_width = static_cast<JDIMENSION>(c.w);
  cinfo.image_height = static_cast<JDIMENSION>(c.h);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, grain ? 98 : 85, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::string comment = "body=" + spec.body + ";frame=" + std::to_string(spec.frame) + ";time=" + std::to_string(spec.time);
  // The same facts as the drawn text, in a form a program can read back. libjpeg wants markers
  // after the start of compression and before the first row.
  jpeg_write_marker(&cinfo, JPEG_COM, reinterpret_cast<const JOCTET*>(comment.data()),
                    static_cast<unsigned int>(comment.size()));
  std::vector<unsigned char> row(static_cast<std::size_t>(c.w) * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rp = &c.rgb[static_cast<std::size_t>(cinfo.next_scanline) * c.w * 3];
    jpeg_write_scanlines(&cinfo, &rp, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(mem), memSize);
  std::free(mem);
  // Still short of the asked size: application segments right after the
  // start-of-image marker, which every decoder skips.
  if (out.size() < spec.minBytes) {
    std::size_t deficit = spec.minBytes - out.size();
    std::string segments;
    while (segments.size() < deficit) {
      // A segment is a two-byte marker, a two-byte length that counts itself, and the body, so
      // 65533 is the largest body a 16-bit length allows. A deficit of 100 gives a body of 98 and
      // 102 bytes in all; a remainder of 1 is raised to 4 and gives 6. The result may therefore
      // pass minBytes slightly but does not fall short.
      std::size_t body = std::min<std::size_t>(65533, std::max<std::size_t>(deficit - segments.size(), 4) - 2);
      segments += '\xFF';
      segments += '\xEF';
      segments += static_cast<char>(((body + 2) >> 8) & 0xFF);
      segments += static_cast<char>((body + 2) & 0xFF);
      segments.append(body, '\0');
    }
    out.insert(2, segments);
  }
  return out;
}

void fitTo(JpegSpec& spec, std::size_t bytes) {
  // A grainy picture at high quality takes roughly 1.5 bytes a pixel.
  double pixels = static_cast<double>(bytes) / 1.5;
  // Width for a 3:2 picture, cut to a multiple of 16. For 6000000 bytes: 4000000 pixels, a root of
  // 2449, width 2448 and height 1632.
  int w = static_cast<int>(std::sqrt(pixels * 3.0 / 2.0));
  spec.width = std::clamp(w - w % 16, 640, 6000);
  spec.height = spec.width * 2 / 3;
  // This also switches on grain and the higher quality in makeJpeg(), and the padding there makes
  // up what the estimate misses.
  spec.minBytes = bytes;
}

}  // namespace sim
