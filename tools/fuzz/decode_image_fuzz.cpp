// libFuzzer entry for picture decoding: any bytes either decode to a picture
// that the patcher accepts, or fail with std::invalid_argument or
// std::bad_alloc. Crashes, leaks and other exceptions are findings.
#include "brain/gemma/image_patches.h"
#include "brain/gemma/rgb_image.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorin::RgbImage image;
  try {
    image = quorin::decode_image(data, size);
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (image.width < 1 || image.height < 1 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3) {
    __builtin_trap();
  }
  // Small pictures also go through the patcher (large ones only cost time).
  if (static_cast<std::int64_t>(image.width) * image.height <= 1000000) {
    quorin::patchify_image(image.pixels.data(), image.pixels.size(), image.width, image.height);
  }
  return 0;
}
