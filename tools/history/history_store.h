#pragma once

// The history of tessary-upload's uploads: history.jsonl in the state directory, one JSON object per
// line, readable by the owner alone. An upload is one line; its deletion is a later line naming it
// ({"id": ID, "deleted": TIME}), folded into the entry when read. Every write takes the lock file
// beside it, so that runs at the same time never interleave: an append is one whole line, synced
// before the lock is released, and forgetting rewrites the file atomically, every other line kept
// byte for byte. A line that does not read (the torn end of a write a crash cut short) is skipped
// and counted, and stays in the file. Nothing but what HistoryEntry names is written: settings never
// are. Used from one thread; any number of processes may share the file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tessary/base/status.h>

namespace tessary {

// One upload as its line holds it, read and written by one table of its fields
// (kFieldsOf<HistoryEntry> in history_store.cc), in the order of the keys written.
struct HistoryEntry {
  std::string id;    // short and random: 12 lower-case hexadecimal digits
  std::string time;  // when the upload finished, UTC, as 2026-12-30T16:20:05Z
  // What ran, one of the three: a named destination, or an explicit SCRIPT.js or --sxcu CONFIG
  // (an absolute path).
  std::optional<std::string> destination;
  std::optional<std::string> script;
  std::optional<std::string> sxcu;
  std::string fileName;
  std::int64_t size = 0;
  std::optional<std::string> sha256;  // lower-case hexadecimal; none when the file could not be read
  std::string url;
  std::optional<std::string> thumbnailURL;
  std::optional<std::string> deletionURL;
  std::optional<std::map<std::string, std::string>> deleteWith;
  std::optional<std::string> deleted;  // when it was deleted, from a later line

  // What the upload went through: the destination's name, or the path of the SCRIPT.js or
  // CONFIG.sxcu that ran.
  const std::string& uploadedThrough() const;
};

struct HistoryRead {
  std::vector<HistoryEntry> entries;  // oldest first
  std::size_t skippedLines = 0;       // lines that did not read
};

// A new entry's id.
std::string newHistoryId();

// `time` as UTC ISO 8601 to the second: 2026-12-30T16:20:05Z.
std::string utcTimestamp(std::chrono::system_clock::time_point time);

// The entry as one JSON object, without a line feed: the stored form, with "deleted" when set.
std::string encodeHistoryEntry(const HistoryEntry& entry);

// What a reading of the history passes over unread: a line whose own text cannot hold `text` (in
// any ASCII letter case with `anyCase`) cannot be an entry with a field that holds it. A line with a
// backslash escape is read all the same, as is every deletion mark.
struct HistoryLineFilter {
  std::string text;
  bool anyCase = false;
};

class HistoryStore {
 public:
  // The store in `directory` (the state directory), made 0700 on the first write.
  explicit HistoryStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

  std::filesystem::path file() const { return directory_ / "history.jsonl"; }

  // Appends the entry (its `deleted` is not written).
  Status append(const HistoryEntry& entry);
  // Appends the deletion mark of the entry `id`.
  Status markDeleted(std::string_view id, std::chrono::system_clock::time_point time);
  // Every entry, its deletion folded in; none when there is no history yet.
  Result<HistoryRead> read() const;
  // Gives `visit` the entries newest first, each with its deletion folded in, until it answers
  // false; the lines that `filter` passes over are not read. The file is read from its end in
  // blocks, so that what it costs is what the lines read cost, and the memory it takes is a block
  // and the longest line, whatever the file holds. What is read is the file as it was when the
  // reading began: the lock is held only while it is opened. Answers the number of lines read
  // that did not read as an entry or a mark.
  Result<std::size_t> visitNewestFirst(const std::function<bool(HistoryEntry&&)>& visit,
                                       const std::optional<HistoryLineFilter>& filter = std::nullopt) const;
  // Removes the entry `id` and its deletion mark from the file; an invalidArgument when there is
  // no such entry.
  Status forget(std::string_view id);

 private:
  std::filesystem::path lockFile() const { return directory_ / "history.lock"; }
  Status appendLine(std::string line);

  std::filesystem::path directory_;
};

}  // namespace tessary
