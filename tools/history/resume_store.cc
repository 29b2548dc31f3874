/*
 * Keeps what an interrupted upload needs to resume, one JSON record per upload, in files named by
 * a digest of its destination, path, size and modification time. resumableUpload takes that
 * identity from the file on disk; save, load and forget all derive the record's name from it
 * through fileOf. A file that changes therefore gets another name, and its old record is no longer
 * found. removeStale clears such leftovers by building the identity again from what a record holds
 * and comparing the two.
 */
#include "history/resume_store.h"

#include <simdjson.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <tessary/protocol/messages.h>
#include "base/utf8.h"
#include "files/private_file.h"
#include "files/state_file.h"
#include "history/file_digest.h"
#include "protocol/json_writer.h"

namespace tessary {

namespace {

namespace fs = std::filesystem;

// The upload as a JSON object's members.
void writeUpload(JsonObjectWriter& writer, const ResumableUpload& upload) {
  // These keys and their order also go into the digest in fileOf, so changing either renames the
  // records and those already on disk are no longer found.
  writer.text("destination", upload.destination);
  writer.text("file", upload.file.string());
  writer.integer("size", static_cast<std::int64_t>(upload.size));
  writer.integer("modified", upload.modifiedNanoseconds);
}

// A path that is not UTF-8 cannot be told from JSON's "file", which has U+FFFD for its stray bytes:
// the record holds its bytes too, in hexadecimal.
constexpr char kHexDigits[] = "0123456789abcdef";

std::string hexOf(std::string_view bytes) {
  std::string hex;
  for (const char c : bytes) {
    // The cast keeps a byte above 0x7F from becoming a negative index where char is signed: 0xE9
    // gives 14 and 9, written "e9".
    hex += kHexDigits[static_cast<unsigned char>(c) >> 4];
    hex += kHexDigits[static_cast<unsigned char>(c) & 0xF];
  }
  return hex;
}

std::optional<std::string> bytesOfHex(std::string_view hex) {
  auto digit = [](char c) -> int {
    const char* found = std::strchr(kHexDigits, c);
    // strchr also finds the terminating NUL, which would pass as digit 16 without the first test.
    // Upper-case digits are refused, since hexOf writes none.
    return c != '\0' && found != nullptr ? static_cast<int>(found - kHexDigits) : -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

// A record as written by save: its upload and what to resume it with. A record of an earlier
// version, the object of strings alone, has no upload.
struct Record {
  // None for a record of the earlier form: load then goes by the file name alone, and removeStale
  // by age alone.
  std::optional<ResumableUpload> upload;
  std::map<std::string, std::string> resume;
};

std::optional<Record> readRecord(std::string_view document) {
  // The parser owns the text that the string views below point into, so whatever is returned is
  // copied out first.
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  if (parser.parse(document.data(), document.size()).get_object().get(object) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  simdjson::dom::object resume;
  // Without an object under "resume", the whole document is tried as the earlier form.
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
  // A negative size is refused here, before the cast below would turn it into a huge unsigned one.
  if (object["destination"].get_string().get(destination) != simdjson::SUCCESS ||
      object["file"].get_string().get(file) != simdjson::SUCCESS ||
      object["size"].get_int64().get(size) != simdjson::SUCCESS || size < 0 ||
      object["modified"].get_int64().get(modified) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  std::string path(file);
  std::string_view fileBytes;
  // When present, the exact bytes replace the path from "file", so that the record compares equal
  // to the upload it was saved for.
  if (object["fileBytes"].get_string().get(fileBytes) == simdjson::SUCCESS) {
    std::optional<std::string> bytes = bytesOfHex(fileBytes);
    if (!bytes) return std::nullopt;
    path = std::move(*bytes);
  }
  record.upload =
      ResumableUpload{std::string(destination), fs::path(std::move(path)), static_cast<std::uintmax_t>(size), modified};
  return record;
}

}  // namespace

// The path is kept as given: the same file named by a relative and by an absolute path has two
// identities. stat follows links, so size and time are the target's.
Result<ResumableUpload> resumableUpload(std::string destination, const fs::path& file) {
  struct stat status {};
  if (stat(file.c_str(), &status) != 0) {
    return fileSystemError("read", file);
  }
  // Seconds and nanoseconds in one number: 5 s and 7 ns give 5000000007.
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
  // JSON writes each byte of a path that is not UTF-8 as U+FFFD: the path's own bytes follow, so
  // that two such names keep two records (a UTF-8 path keeps the record it always had).
  const std::string& path = upload.file.native();
  return directory_ /
         (sha256Hex(isValidUtf8(path) ? std::vector<std::string>{identity} : std::vector<std::string>{identity, path}) +
          ".json");
}

Result<std::optional<std::map<std::string, std::string>>> ResumeStore::load(const ResumableUpload& upload) const {
  auto document = readStateFile(fileOf(upload));
  if (!document.ok()) return document.status();
  using Kept = std::optional<std::map<std::string, std::string>>;
  // No record is an empty answer, not an error; only a failed read gives a status.
  if (!*document) return Kept();
  std::optional<Record> record = readRecord(**document);
  // An unreadable record, or one that names another upload, counts as none, so the caller starts
  // afresh.
  if (!record || (record->upload && *record->upload != upload)) return Kept();
  return Kept(std::move(record->resume));
}

Status ResumeStore::save(const ResumableUpload& upload, const std::map<std::string, std::string>& resume) const {
  std::string document;
  JsonObjectWriter writer(document);
  writeUpload(writer, upload);
  if (!isValidUtf8(upload.file.native())) writer.text("fileBytes", hexOf(upload.file.native()));
  writer.textMap("resume", resume);
  writer.close();
  document.push_back('\n');
  return writePrivateFile(fileOf(upload), document);
}

Status ResumeStore::forget(const ResumableUpload& upload) const {
  const fs::path file = fileOf(upload);
  std::error_code error;
  // Removing a file that does not exist sets no error, so forgetting twice succeeds.
  fs::remove(file, error);
  if (error) return Status::ioError("cannot remove " + file.string() + ": " + error.message());
  return {};
}

void ResumeStore::removeStale(fs::file_time_type now) const {
  std::error_code error;
  // If the directory cannot be opened, the iterator is at its end and the loop does nothing.
  for (const fs::directory_entry& entry : fs::directory_iterator(directory_, error)) {
    std::error_code entryError;
    // is_regular_file follows links, hence the second test: links are left alone.
    if (!entry.is_regular_file(entryError) || entry.is_symlink(entryError)) continue;
    const fs::file_time_type written = entry.last_write_time(entryError);
    // Age applies to a file of any extension. When the time cannot be read, the error is tested
    // before the subtraction, which would otherwise use a meaningless time.
    bool stale = !entryError && now - written > kLongestKept;
    if (!stale && entry.path().extension() == ".json") {
      auto document = readStateFile(entry.path());
      std::optional<Record> record = document.ok() && *document ? readRecord(**document) : std::nullopt;
      if (record && record->upload) {
        auto current = resumableUpload(record->upload->destination, record->upload->file);
        // Stale when the uploaded file can no longer be examined or has changed, say from 42 bytes
        // to 43. A record that does not read stays until its age removes it.
        stale = !current.ok() || *current != *record->upload;
      }
    }
    if (stale) fs::remove(entry.path(), entryError);
  }
}

}  // namespace tessary
