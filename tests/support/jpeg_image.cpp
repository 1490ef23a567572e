#include "jpeg_image.h"

#include <csetjmp>
#include <cstdio>
#include <memory>

#include <jpeglib.h>

namespace testsupport {

namespace {

// libjpeg reports fatal errors through a callback that must not return.
struct ErrorJump {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  bool warned = false;
};

void onError(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorJump*>(info->err)->jump, 1); }
// A damaged picture decodes with warnings; for a test that is no picture.
void onMessage(j_common_ptr info, int level) {
  if (level < 0) reinterpret_cast<ErrorJump*>(info->err)->warned = true;
}

}  // namespace

std::optional<Image> decodeJpeg(const std::string& bytes) {
  if (bytes.empty()) return std::nullopt;
  jpeg_decompress_struct info{};
  ErrorJump errors{};
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = onError;
  errors.manager.emit_message = onMessage;
  // Filled between setjmp and a possible longjmp, so kept off the stack.
  const auto image = std::make_unique<Image>();
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  image->width = static_cast<int>(info.output_width);
  image->height = static_cast<int>(info.output_height);
  image->rgb.resize(static_cast<std::size_t>(image->width) * image->height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = &image->rgb[static_cast<std::size_t>(info.output_scanline) * image->width * 3];
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  if (errors.warned) return std::nullopt;
  return std::move(*image);
}

}  // namespace testsupport
