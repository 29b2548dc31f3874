#include "history/resume_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/file_text.h"
#include "base/utf8.h"
#include "destinations/destination_store.h"
#include "history/file_digest.h"
#include "protocol/json_writer.h"
#include "protocol/messages.h"

namespace tessary {

namespace fs = std::filesystem;

Result<ResumableUpload> resumableUpload(std::string destination, const fs::path& file) {
  struct stat status {};
  if (stat(file.c_str(), &status) != 0) {
    return fileSystemError("read", file);
  }
  const std::int64_t modified = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 +
                                static_cast<std::int64_t>(status.st_mtim.tv_nsec);
  return ResumableUpload{std::move(destination), file, static_cast<std::uintmax_t>(status.st_size), modified};
}

fs::path ResumeStore::fileOf(const ResumableUpload& upload) const {
  // As a JSON object, so that no two uploads write the same text, whatever their names hold.
  std::string identity;
  JsonObjectWriter writer(identity);
  writer.text("destination", upload.destination);
  writer.text("file", upload.file.string());
  writer.integer("size", static_cast<std::int64_t>(upload.size));
  writer.integer("modified", upload.modifiedNanoseconds);
  writer.close();
  // JSON writes each byte of a path that is not UTF-8 as U+FFFD: the path's own bytes follow, so
  // that two such names keep two records (a UTF-8 path keeps the record it always had).
  const std::string& path = upload.file.native();
  return directory_ /
         (sha256Hex(isValidUtf8(path) ? std::vector<std::string>{identity} : std::vector<std::string>{identity, path}) +
          ".json");
}

std::optional<std::map<std::string, std::string>> ResumeStore::load(const ResumableUpload& upload) const {
  auto document = readWholeFile(fileOf(upload));
  if (!document.ok()) return std::nullopt;
  auto resume = decodeSettings(*document);
  if (!resume.ok()) return std::nullopt;
  return std::move(resume).value();
}

Status ResumeStore::save(const ResumableUpload& upload, const std::map<std::string, std::string>& resume) const {
  std::string document;
  JsonObjectWriter writer(document);
  for (const auto& [name, value] : resume) writer.text(name, value);
  writer.close();
  document.push_back('\n');
  return writePrivateFile(fileOf(upload), document);
}

Status ResumeStore::forget(const ResumableUpload& upload) const {
  const fs::path file = fileOf(upload);
  std::error_code error;
  fs::remove(file, error);
  if (error) return Status::ioError("cannot remove " + file.string() + ": " + error.message());
  return {};
}

}  // namespace tessary
