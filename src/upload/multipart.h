#pragma once

// The multipart/form-data framing of an upload body: text field parts, the file part header, and
// the closing delimiter. The file's bytes go between head and tail and are never built here.
// Every text goes in as its UTF-8 bytes. All functions are pure and safe from any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/form_data_names.h"  // kBoundaryPrefix, escapeDispositionParameter

namespace tessary {

// Extra text fields of a form, sent before the file part in list order.
using MultipartFields = std::vector<std::pair<std::string, std::string>>;

// "TessaryBoundary-" and a fresh random UUID in upper case: 52 ASCII characters.
std::string makeBoundary();

// The mimeType as it may stand in the part's Content-Type line: CR and LF removed, so that it
// cannot add part headers of its own; everything else (a quotation mark too) unchanged.
std::string headerSafeMimeType(std::string_view mimeType);

// "--B\r\nContent-Disposition: form-data; name=\"<escaped name>\"\r\n\r\n<value>\r\n".
std::string fieldPart(std::string_view boundary, std::string_view name, std::string_view value);

// "--B\r\nContent-Disposition: form-data; name=\"<escaped field>\"; filename=\"<escaped fileName>\"
// \r\nContent-Type: <mimeType>\r\n\r\n".
std::string filePartHeader(std::string_view boundary, std::string_view field, std::string_view fileName,
                           std::string_view mimeType);

// Every field part in list order, then the file part header.
std::string multipartHead(std::string_view boundary, const MultipartFields& fields, std::string_view field,
                          std::string_view fileName, std::string_view mimeType);

// "\r\n--B--\r\n": 60 bytes for a boundary of ours.
std::string multipartTail(std::string_view boundary);

}  // namespace tessary
