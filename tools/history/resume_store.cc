#include "history/resume_store.h"

#include <simdjson.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "destinations/destination_store.h"
#include "history/file_digest.h"
#include "history/state_file.h"
#include "protocol/json_writer.h"
#include "protocol/messages.h"

namespace tessary {

namespace {

namespace fs = std::filesystem;

// The upload as a JSON object's members.
void writeUpload(JsonObjectWriter& writer, const ResumableUpload& upload) {
  writer.text("destination", upload.destination);
  writer.text("file", upload.file.string());
  writer.integer("size", static_cast<std::int64_t>(upload.size));
  writer.integer("modified", upload.modifiedNanoseconds);
}

// A record as written by save: its upload and what to resume it with. A record of an earlier
// version, the object of strings alone, has no upload.
struct Record {
  std::optional<ResumableUpload> upload;
  std::map<std::string, std::string> resume;
};

std::optional<Record> readRecord(std::string_view document) {
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  if (parser.parse(document.data(), document.size()).get_object().get(object) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  simdjson::dom::object resume;
  if (object["resume"].get_object().get(resume) != simdjson::SUCCESS) {
    auto plain = decodeSettings(document);
    if (!plain.ok()) return std::nullopt;
    return Record{std::nullopt, std::move(plain).value()};
  }
  Record record;
  for (auto [key, value] : resume) {
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
    record.resume.emplace(std::string(key), std::string(text));
  }
  std::string_view destination;
  std::string_view file;
  std::int64_t size = 0;
  std::int64_t modified = 0;
  if (object["destination"].get_string().get(destination) != simdjson::SUCCESS ||
      object["file"].get_string().get(file) != simdjson::SUCCESS ||
      object["size"].get_int64().get(size) != simdjson::SUCCESS || size < 0 ||
      object["modified"].get_int64().get(modified) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  record.upload =
      ResumableUpload{std::string(destination), fs::path(file), static_cast<std::uintmax_t>(size), modified};
  return record;
}

}  // namespace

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
  writeUpload(writer, upload);
  writer.close();
  return directory_ / (sha256Hex({identity}) + ".json");
}

Result<std::optional<std::map<std::string, std::string>>> ResumeStore::load(const ResumableUpload& upload) const {
  auto document = readStateFile(fileOf(upload));
  if (!document.ok()) return document.status();
  using Kept = std::optional<std::map<std::string, std::string>>;
  if (!*document) return Kept();
  std::optional<Record> record = readRecord(**document);
  if (!record || (record->upload && *record->upload != upload)) return Kept();
  return Kept(std::move(record->resume));
}

Status ResumeStore::save(const ResumableUpload& upload, const std::map<std::string, std::string>& resume) const {
  std::string document;
  JsonObjectWriter writer(document);
  writeUpload(writer, upload);
  writer.textMap("resume", resume);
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

void ResumeStore::removeStale(fs::file_time_type now) const {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory_, error)) {
    std::error_code entryError;
    if (!entry.is_regular_file(entryError) || entry.is_symlink(entryError)) continue;
    const fs::file_time_type written = entry.last_write_time(entryError);
    bool stale = !entryError && now - written > kLongestKept;
    if (!stale && entry.path().extension() == ".json") {
      auto document = readStateFile(entry.path());
      std::optional<Record> record = document.ok() && *document ? readRecord(**document) : std::nullopt;
      if (record && record->upload) {
        auto current = resumableUpload(record->upload->destination, record->upload->file);
        stale = !current.ok() || *current != *record->upload;
      }
    }
    if (stale) fs::remove(entry.path(), entryError);
  }
}

}  // namespace tessary
