// What tessary-upload does to an image before it goes, alone, for the benchmark: a photo's location
// removed (`strip SOURCE COPY`) or an image converted to WebP (`webp SOURCE OUTPUT`), through the
// library tessary-upload uses, so that each is timed from spawn to exit as its reference is.

#include <cstdio>
#include <cstring>
#include <string>

#include "shaping/image_conversion.h"
#include "shaping/image_metadata.h"

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "strip") != 0 && std::strcmp(argv[1], "webp") != 0)) {
    std::fputs("usage: tessary-bench-shaping strip|webp SOURCE OUTPUT\n", stderr);
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "strip") {
    auto removed = tessary::removeMetadata(argv[2], argv[3], tessary::MetadataPolicy::stripLocation);
    if (!removed.ok() || !removed->copied) {
      std::fprintf(stderr, "tessary-bench-shaping: no location removed: %s\n",
                   removed.ok() ? removed->note.c_str() : removed.status().message().c_str());
      return 1;
    }
    return 0;
  }
  auto converted = tessary::convertImage(argv[2], argv[3], tessary::ImageFormat::webp, {});
  if (!converted.ok()) {
    std::fprintf(stderr, "tessary-bench-shaping: %s\n", converted.status().message().c_str());
    return 1;
  }
  return 0;
}
