#pragma once

// What leaves a person's image before it is uploaded: its location by default, all but its
// orientation and colour profile when asked, or nothing. The person's file is never written: a
// change is made in a copy. Not safe to call from two threads at once (exiv2's XMP toolkit).

#include <filesystem>
#include <string>

#include <tessary/base/status.h>

namespace tessary {

enum class MetadataPolicy {
  stripLocation,  // Exif GPS, XMP and IPTC location fields; the default
  stripAll,       // every field but the orientation and the colour profile
  keep,           // the bytes as they are
};

struct MetadataOutcome {
  // True when `copy` was written: the source held something the policy removes.
  bool copied = false;
  // Why the source was left as it is although the policy asked otherwise (exiv2 cannot read it), a
  // sentence for -v; empty otherwise.
  std::string note;
};

// Reads `source` and, when it holds metadata that `policy` removes, writes a copy without it to
// `copy` (a new file, 0600; removed again on failure), losslessly: the image data is not encoded
// again. A file that exiv2 cannot read, or a policy of keep, leaves `copy` unwritten. An image
// whose location exiv2 finds but cannot remove is an invalidArgument, since sending it would
// publish the location.
Result<MetadataOutcome> removeMetadata(const std::filesystem::path& source, const std::filesystem::path& copy,
                                       MetadataPolicy policy);

}  // namespace tessary
