#include "history/history_store.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <unordered_map>
#include <utility>

#include <tessary/protocol/worker_records.h>
#include "base/ascii_case.h"
#include "base/unique_fd.h"
#include "base/uuid.h"
#include "base/write_all.h"
#include "files/file_lock.h"
#include "files/private_file.h"
#include "files/state_file.h"
#include "protocol/json_writer.h"

namespace tessary {

// An entry's stored line: these keys, in this order, read and written by walking this table.
// "deleted" is written for history --json alone: appends leave it out, and a deletion is read from
// a line of its own.
template <>
inline constexpr auto kFieldsOf<HistoryEntry> = std::tuple{
    requiredField("id", &HistoryEntry::id),
    requiredField("time", &HistoryEntry::time),
    optionalField("destination", &HistoryEntry::destination),
    optionalField("script", &HistoryEntry::script),
    optionalField("sxcu", &HistoryEntry::sxcu),
    requiredField("fileName", &HistoryEntry::fileName),
    requiredField("size", &HistoryEntry::size),
    optionalField("sha256", &HistoryEntry::sha256),
    requiredField("url", &HistoryEntry::url),
    optionalField("thumbnailURL", &HistoryEntry::thumbnailURL),
    optionalField("deletionURL", &HistoryEntry::deletionURL),
    optionalField("deleteWith", &HistoryEntry::deleteWith),
    optionalField("deleted", &HistoryEntry::deleted),
};
static_assert(describesEveryMember<HistoryEntry>(), "each member of HistoryEntry has its row");

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kIdDigits = 12;

// The history's lock file, used only when it is a regular file of its own (openStateFile).
struct HistoryLock {
  static Result<FileLock> take(const fs::path& file, int operation) {
    auto opened = openStateFile(file, O_RDWR | O_CREAT);
    if (!opened.ok()) return opened.status();
    return FileLock::hold(std::move(opened).value(), file, operation);
  }
};

std::optional<std::string> textMember(simdjson::dom::object object, const char* key) {
  std::string_view value;
  if (object[key].get_string().get(value) != simdjson::SUCCESS) return std::nullopt;
  return std::string(value);
}

// One line of the file: an entry, a deletion mark, or neither (a line that does not read).
struct HistoryLine {
  std::optional<HistoryEntry> entry;
  std::optional<std::pair<std::string, std::string>> deletion;  // id, time
};

// Each readMember reads a member from its key's value as every version of tessary-upload wrote
// it: false when the line cannot be an entry. A required text or number of another type spoils the
// line; an optional text of another type reads as none.
bool readMember(simdjson::dom::element value, std::string& out) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return false;
  out.assign(text);
  return true;
}

bool readMember(simdjson::dom::element value, std::int64_t& out) {
  return value.get_int64().get(out) == simdjson::SUCCESS;
}

bool readMember(simdjson::dom::element value, std::optional<std::string>& out) {
  std::string_view text;
  if (value.get_string().get(text) == simdjson::SUCCESS) out.emplace(text);
  return true;
}

// An object of texts; one that is no object reads as none, a value that is no text spoils the
// line, and a repeated name keeps its first value.
bool readMember(simdjson::dom::element value, std::optional<std::map<std::string, std::string>>& out) {
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return true;
  std::map<std::string, std::string> values;
  for (auto [key, member] : object) {
    std::string_view text;
    if (member.get_string().get(text) != simdjson::SUCCESS) return false;
    values.emplace(std::string(key), std::string(text));
  }
  out = std::move(values);
  return true;
}

// The entry an object holds, by the table of its fields: none when a required key is missing or
// spoilt, or when it names nothing that ran.
std::optional<HistoryEntry> readEntry(simdjson::dom::object object) {
  HistoryEntry entry;
  bool read = true;
  forEachField<HistoryEntry>([&](const auto& field) {
    simdjson::dom::element value;
    if (!read || object[field.name].get(value) != simdjson::SUCCESS) {
      read = read && !field.required;
      return;
    }
    read = readMember(value, entry.*field.member);
  });
  if (!read || (!entry.destination && !entry.script && !entry.sxcu)) return std::nullopt;
  // A deletion is a line of its own (a mark): what an entry's own line says of one is not read.
  entry.deleted.reset();
  return entry;
}

void writeMember(JsonObjectWriter& writer, std::string_view key, const std::string& value) { writer.text(key, value); }

void writeMember(JsonObjectWriter& writer, std::string_view key, std::int64_t value) { writer.integer(key, value); }

void writeMember(JsonObjectWriter& writer, std::string_view key, const std::optional<std::string>& value) {
  writer.optionalText(key, value);
}

void writeMember(JsonObjectWriter& writer, std::string_view key,
                 const std::optional<std::map<std::string, std::string>>& value) {
  if (value) writer.textMap(key, *value);
}

HistoryLine readLine(simdjson::dom::parser& parser, std::string_view line) {
  HistoryLine read;
  simdjson::dom::object object;
  if (parser.parse(line.data(), line.size()).get_object().get(object) != simdjson::SUCCESS) return read;
  auto id = textMember(object, "id");
  if (!id) return read;
  if (auto deleted = textMember(object, "deleted"); deleted && !textMember(object, "url")) {
    read.deletion.emplace(std::move(*id), std::move(*deleted));
    return read;
  }
  read.entry = readEntry(object);
  return read;
}

// The file's lines, each with its line feed (the last one may have none).
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, next - start));
    start = next;
  }
  return lines;
}

// Whether anything is at `path`, a link that leads nowhere included, so that it is refused
// rather than taken for no history.
bool holdsAFile(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

std::string_view withoutLineFeed(std::string_view line) {
  return line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
}

// How much of the file one read takes, from its end.
constexpr off_t kReadBlockBytes = 1 << 18;

// Looks a string_view up in a map keyed by strings without making a string of it.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// A HistoryLineFilter applied to the text of whole lines.
class LineFilter {
 public:
  explicit LineFilter(const std::optional<HistoryLineFilter>& filter) {
    if (!filter || filter->text.empty()) return;
    // A text a line would escape cannot be looked for in its stored form.
    for (const char c : filter->text) {
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return;
    }
    anyCase_ = filter->anyCase;
    text_ = anyCase_ ? asciiLowered(filter->text) : filter->text;
    // Boyer-Moore-Horspool over the bytes as folded: how far the last byte of a window lets the
    // window move.
    skip_.fill(text_.size());
    for (std::size_t i = 0; i + 1 < text_.size(); ++i) {
      const auto byte = static_cast<unsigned char>(text_[i]);
      skip_[byte] = text_.size() - 1 - i;
      if (anyCase_ && byte >= 'a' && byte <= 'z') skip_[byte - 'a' + 'A'] = text_.size() - 1 - i;
    }
  }

  bool filters() const { return !text_.empty(); }

  // The offsets in `lines` (whole lines, the line feeds between them) of what makes a line worth
  // reading: the text, a backslash (an escape the text may hide behind) and a deletion mark's key.
  // Ascending.
  void findReasons(std::string_view lines, std::vector<std::size_t>& found) const {
    found.clear();
    const std::size_t length = text_.size();
    for (std::size_t at = 0; at + length <= lines.size();) {
      const char last = lines[at + length - 1];
      if (folded(last) == text_[length - 1] && matchesAt(lines, at)) {
        found.push_back(at);
        at += length;
      } else {
        at += skip_[static_cast<unsigned char>(last)];
      }
    }
    for (const char* at = lines.data();
         (at = static_cast<const char*>(std::memchr(at, '\\', lines.size() - (at - lines.data())))) != nullptr; ++at) {
      found.push_back(static_cast<std::size_t>(at - lines.data()));
    }
    for (const char* at = lines.data();
         (at = static_cast<const char*>(
              ::memmem(at, lines.size() - (at - lines.data()), kMarkKey.data(), kMarkKey.size()))) != nullptr;
         ++at) {
      found.push_back(static_cast<std::size_t>(at - lines.data()));
    }
    std::sort(found.begin(), found.end());
  }

 private:
  static constexpr std::string_view kMarkKey = "\"deleted\"";

  char folded(char c) const { return anyCase_ ? asciiLower(c) : c; }
  bool matchesAt(std::string_view lines, std::size_t at) const {
    for (std::size_t i = 0; i < text_.size(); ++i) {
      if (folded(lines[at + i]) != text_[i]) return false;
    }
    return true;
  }

  std::string text_;
  bool anyCase_ = false;
  std::array<std::size_t, 256> skip_{};
};

}  // namespace

const std::string& HistoryEntry::uploadedThrough() const {
  if (destination) return *destination;
  return script ? *script : sxcu.value();
}

std::string newHistoryId() {
  const std::string uuid = randomUuidText();  // 8 random digits, '-', 4 more
  return asciiLowered(uuid.substr(0, 8) + uuid.substr(9, kIdDigits - 8));
}

std::string utcTimestamp(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text, length);
}

std::string encodeHistoryEntry(const HistoryEntry& entry) {
  std::string line;
  JsonObjectWriter writer(line);
  forEachField<HistoryEntry>([&](const auto& field) { writeMember(writer, field.name, entry.*field.member); });
  writer.close();
  return line;
}

Status HistoryStore::appendLine(std::string line) {
  line.push_back('\n');
  if (Status made = makePrivateDirectories(directory_); !made.ok()) return made;
  auto lock = HistoryLock::take(lockFile(), LOCK_EX);
  if (!lock.ok()) return lock.status();
  const fs::path history = file();
  auto opened = openStateFile(history, O_RDWR | O_APPEND | O_CREAT);
  if (!opened.ok()) return opened.status();
  UniqueFd fd = std::move(opened).value();
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return fileSystemError("read", history);
  // After a torn last line the new one starts on a line of its own; the torn one stays as it is.
  char last = '\n';
  if (status.st_size > 0 && ::pread(fd.get(), &last, 1, status.st_size - 1) != 1)
    return fileSystemError("read", history);
  if (last != '\n') line.insert(line.begin(), '\n');
  if (std::error_code written = writeAll(fd.get(), line)) return fileSystemError("write", history, written.value());
  if (::fsync(fd.get()) != 0) return fileSystemError("sync", history);
  if (status.st_size == 0) {
    // A new file lasts once its directory is synced.
    if (UniqueFd directory(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); directory.valid()) {
      ::fsync(directory.get());
    }
  }
  return {};
}

Status HistoryStore::append(const HistoryEntry& entry) {
  HistoryEntry stored = entry;
  stored.deleted.reset();
  return appendLine(encodeHistoryEntry(stored));
}

Status HistoryStore::markDeleted(std::string_view id, std::chrono::system_clock::time_point time) {
  std::string line;
  JsonObjectWriter writer(line);
  writer.text("id", id);
  writer.text("deleted", utcTimestamp(time));
  writer.close();
  return appendLine(std::move(line));
}

Result<HistoryRead> HistoryStore::read() const {
  HistoryRead read;
  auto skipped = visitNewestFirst([&read](HistoryEntry&& entry) {
    read.entries.push_back(std::move(entry));
    return true;
  });
  if (!skipped.ok()) return skipped.status();
  read.skippedLines = *skipped;
  std::reverse(read.entries.begin(), read.entries.end());
  return read;
}

Result<std::size_t> HistoryStore::visitNewestFirst(const std::function<bool(HistoryEntry&&)>& visit,
                                                   const std::optional<HistoryLineFilter>& filter) const {
  if (!holdsAFile(file())) return std::size_t{0};
  UniqueFd fd;
  off_t size = 0;
  {
    // Appends are whole lines under the lock, and forgetting renames a new file over this one, so
    // the file as opened here, to the size it has now, stays whole after the lock is let go.
    auto lock = HistoryLock::take(lockFile(), LOCK_SH);
    if (!lock.ok()) return lock.status();
    auto opened = openStateFile(file(), O_RDONLY);
    if (!opened.ok()) return opened.status();
    fd = std::move(opened).value();
    if (!fd.valid()) return std::size_t{0};
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return fileSystemError("read", file());
    size = status.st_size;
  }
  if (size == 0) return std::size_t{0};

  const LineFilter lineFilter(filter);
  simdjson::dom::parser parser;
  // The marks read so far (they follow their entry), each waiting for its entry: the newest mark.
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> marks;
  std::size_t skipped = 0;
  bool visiting = true;
  auto handle = [&](std::string_view line) {
    HistoryLine parsed = readLine(parser, line);
    if (parsed.entry) {
      // A mark of an entry that is not there (written over a forgotten one) marks nothing.
      if (auto mark = marks.find(parsed.entry->id); mark != marks.end()) {
        parsed.entry->deleted = std::move(mark->second);
        marks.erase(mark);
      }
      visiting = visit(std::move(*parsed.entry));
    } else if (parsed.deletion) {
      marks.try_emplace(std::move(parsed.deletion->first), std::move(parsed.deletion->second));
    } else {
      ++skipped;
    }
  };
  // The entries of the lines a filter passes over are not given, so their marks wait for nothing:
  // dropped as the lines go by (read by the "id" they begin with, as written), memory stays flat.
  auto forgetMarksOfLinesPassedOver = [&](std::string_view passed) {
    static constexpr std::string_view kIdStart = "{\"id\":\"";
    for (std::size_t start = 0; !marks.empty() && start < passed.size();) {
      const std::size_t end = std::min(passed.find('\n', start), passed.size());
      const std::string_view line = passed.substr(start, end - start);
      if (line.starts_with(kIdStart)) {
        const std::size_t close = line.find('"', kIdStart.size());
        if (close != std::string_view::npos) {
          if (auto mark = marks.find(line.substr(kIdStart.size(), close - kIdStart.size())); mark != marks.end()) {
            marks.erase(mark);
          }
        }
      }
      start = end + 1;
    }
  };
  // Whole lines, newest first; with a filter only those it finds a reason to read.
  std::vector<std::size_t> reasons;
  auto handleLines = [&](std::string_view lines) {
    if (!lineFilter.filters()) {
      for (std::size_t end = lines.size(); visiting;) {
        const void* feed = end == 0 ? nullptr : ::memrchr(lines.data(), '\n', end);
        const std::size_t start =
            feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - lines.data()) + 1 : 0;
        handle(lines.substr(start, end - start));
        if (start == 0) break;
        end = start - 1;
      }
      return;
    }
    lineFilter.findReasons(lines, reasons);
    std::size_t before = lines.size() + 1;  // the start of the line handled last
    for (auto reason = reasons.rbegin(); reason != reasons.rend() && visiting; ++reason) {
      if (*reason >= before) continue;
      const void* feed = *reason == 0 ? nullptr : ::memrchr(lines.data(), '\n', *reason);
      const std::size_t start = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - lines.data()) + 1 : 0;
      const std::size_t end = std::min(lines.find('\n', *reason), lines.size());
      forgetMarksOfLinesPassedOver(
          lines.substr(std::min(end + 1, lines.size()), before - 1 - std::min(end + 1, before - 1)));
      handle(lines.substr(start, end - start));
      before = start;
    }
    if (visiting && before > 0) forgetMarksOfLinesPassedOver(lines.substr(0, before - 1));
  };

  // The lines end with a line feed; the last one may have none (the torn end of a write).
  char last = 0;
  if (::pread(fd.get(), &last, 1, size - 1) != 1) return fileSystemError("read", file());
  off_t unread = last == '\n' ? size - 1 : size;  // the bytes before it are not read yet
  std::string buffer;                             // a block read, then the start of the earliest line not handled yet
  std::string rest;
  while (visiting) {
    const off_t blockStart = std::max<off_t>(0, unread - kReadBlockBytes);
    const auto blockBytes = static_cast<std::size_t>(unread - blockStart);
    buffer.resize(blockBytes);
    for (std::size_t got = 0; got < blockBytes;) {
      const ssize_t n = ::pread(fd.get(), buffer.data() + got, blockBytes - got, blockStart + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fileSystemError("read", file(), n < 0 ? errno : EIO);
      got += static_cast<std::size_t>(n);
    }
    buffer += rest;
    unread = blockStart;
    // Before the first line feed is the end of a line that starts in a block not read yet.
    const std::size_t firstFeed = unread == 0 ? std::string::npos : buffer.find('\n');
    if (firstFeed == std::string::npos && unread > 0) {
      rest.swap(buffer);
      continue;
    }
    const std::size_t linesStart = firstFeed == std::string::npos ? 0 : firstFeed + 1;
    handleLines(std::string_view(buffer).substr(linesStart));
    if (unread == 0) break;
    rest.assign(buffer, 0, firstFeed);
  }
  return skipped;
}

Status HistoryStore::forget(std::string_view id) {
  const Status noSuchUpload = Status::invalidArgument("the history holds no upload " + std::string(id));
  if (!holdsAFile(file())) return noSuchUpload;
  auto lock = HistoryLock::take(lockFile(), LOCK_EX);
  if (!lock.ok()) return lock.status();
  auto text = readStateFile(file());
  if (!text.ok()) return text.status();
  if (!*text) return noSuchUpload;
  simdjson::dom::parser parser;
  std::string kept;
  kept.reserve((*text)->size());
  bool found = false;
  for (std::string_view line : splitLines(**text)) {
    HistoryLine parsed = readLine(parser, withoutLineFeed(line));
    const bool entry = parsed.entry && parsed.entry->id == id;
    const bool mark = parsed.deletion && parsed.deletion->first == id;
    found = found || entry;
    if (!entry && !mark) kept += line;
  }
  if (!found) return noSuchUpload;
  return writePrivateFile(file(), kept);
}

}  // namespace tessary
