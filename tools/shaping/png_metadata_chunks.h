#pragma once

// Whether a PNG held in memory, in pieces as a screenshot is read, may carry metadata: a quick look
// at its chunks' headers, so that a screenshot without any is sent without being written anywhere.

#include <span>
#include <string>

namespace tessary {

// True when the PNG in `pieces` (in order) has a chunk that can carry metadata (eXIf, tEXt, zTXt,
// iTXt) before its end, or is cut short or malformed, so that exiv2 should look at it; false
// when its chunks hold only the image and how to draw it.
bool pngMayHoldMetadata(std::span<const std::string> pieces);

}  // namespace tessary
