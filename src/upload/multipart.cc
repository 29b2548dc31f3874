/*
 * Assembles the framing by plain string concatenation. multipartHead chains the field parts and
 * ends with the file part header, the file's bytes follow, and multipartTail closes the body. Head
 * and tail must be given the same boundary, or a parser never finds the end of the file.
 */
#include "upload/multipart.h"

#include "base/uuid.h"

namespace tessary {

namespace {

// Opens with the CR LF that ends the delimiter line and stops inside an open quotation mark, which
// each user closes after the escaped name.
constexpr std::string_view kDispositionStart = "\r\nContent-Disposition: form-data; name=\"";

// Adds no line break in front: a field part already ends with one, and multipartTail puts its own
// before the delimiter.
void appendDelimiter(std::string& out, std::string_view boundary) {
  out += "--";
  out += boundary;
}

}  // namespace

std::string makeBoundary() { return std::string(kBoundaryPrefix) + randomUuidText(); }

std::string headerSafeMimeType(std::string_view mimeType) {
  std::string safe;
  safe.reserve(mimeType.size());
  for (char c : mimeType) {
    if (c != '\r' && c != '\n') {
      safe += c;
    }
  }
  return safe;
}

std::string fieldPart(std::string_view boundary, std::string_view name, std::string_view value) {
  std::string part;
  appendDelimiter(part, boundary);
  part += kDispositionStart;
  part += escapeDispositionParameter(name);
  part += "\"\r\n\r\n";
  part += value;
  part += "\r\n";
  return part;
}

std::string filePartHeader(std::string_view boundary, std::string_view field, std::string_view fileName,
                           std::string_view mimeType) {
  std::string header;
  appendDelimiter(header, boundary);
  header += kDispositionStart;
  header += escapeDispositionParameter(field);
  header += "\"; filename=\"";
  header += escapeDispositionParameter(fileName);
  header += "\"\r\nContent-Type: ";
  header += headerSafeMimeType(mimeType);
  header += "\r\n\r\n";
  return header;
}

std::string multipartHead(std::string_view boundary, const MultipartFields& fields, std::string_view field,
                          std::string_view fileName, std::string_view mimeType) {
  std::string head;
  for (const auto& [name, value] : fields) {
    head += fieldPart(boundary, name, value);
  }
  head += filePartHeader(boundary, field, fileName, mimeType);
  return head;
}

std::string multipartTail(std::string_view boundary) {
  // A parser counts this CR LF as part of the delimiter, so the file keeps exactly its own bytes.
  std::string tail = "\r\n";
  appendDelimiter(tail, boundary);
  tail += "--\r\n";
  return tail;
}

}  // namespace tessary
