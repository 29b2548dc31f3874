/*
 * Builds history entries from finished uploads and holds the helpers for reading them back.
 * recordUpload first tests the script's answer for secret values, then finds the state directory,
 * fills an entry from the options, the uploaded file and the answer, and appends it. The other
 * functions open the store for reading, match an entry against a search text and report skipped
 * lines.
 */
#include "upload_command/history_record.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/ascii_case.h"
#include "base/secret_matcher.h"
#include "base/terminal_text.h"
#include "files/user_directories.h"
#include "upload_command/reporter.h"

namespace tessary {

namespace fs = std::filesystem;

Result<HistoryStore> openHistory() {
  auto directory = stateDirectory();
  // Reading treats a missing state directory as an ioError, whereas recordUpload takes the same
  // case as success with nothing written.
  if (!directory.ok()) return Status::ioError("cannot find the state directory: " + directory.status().message());
  return HistoryStore(*directory);
}

void sayLinesSkipped(const HistoryStore& store, std::size_t skippedLines, Reporter& reporter) {
  if (skippedLines == 0) return;
  const bool one = skippedLines == 1;
  reporter.failure(terminalSafeText(std::to_string(skippedLines) + (one ? " line" : " lines") + " of " +
                                    store.file().string() +
                                    (one ? " could not be read and was" : " could not be read and were") +
                                    " skipped (left in the file as they are)"));
}

bool historyEntryMatches(const HistoryEntry& entry, const std::string& lowered) {
  for (const std::optional<std::string>& field :
       {std::optional<std::string>(entry.id), std::optional<std::string>(entry.uploadedThrough()),
        std::optional<std::string>(entry.fileName), std::optional<std::string>(entry.url), entry.thumbnailURL,
        entry.deletionURL}) {
    // Absent links are skipped. The search text "cat" finds a file named Cat.PNG; an empty text
    // matches at the ID. Time, size, hash and deletion details are not searched.
    if (field && asciiLowered(*field).find(lowered) != std::string::npos) return true;
  }
  return false;
}

bool holdsSecret(const WorkerOutput& output, const std::vector<std::string>& secretValues) {
  std::vector<SecretValue> secrets;
  for (const std::string& value : secretValues) secrets.push_back(SecretValue{value, ""});
  const SecretMatcher matcher(secrets);
  // The answer must have a URL, as it is dereferenced unchecked. The views point into output,
  // which outlives them.
  std::vector<std::string_view> reported = {*output.url};
  if (output.thumbnailURL) reported.push_back(*output.thumbnailURL);
  if (output.deletionURL) reported.push_back(*output.deletionURL);
  if (output.deleteWith) {
    for (const auto& [name, value] : *output.deleteWith) {
      reported.push_back(name);
      reported.push_back(value);
    }
  }
  return std::any_of(reported.begin(), reported.end(), [&](std::string_view text) { return matcher.holdsAny(text); });
}

Status recordUpload(const UploadCommandOptions& options, const WorkerOutput& output, const UploadedFile& uploaded,
                    const std::vector<std::string>& secretValues) {
  // Comes before anything is stored, so a refused upload leaves no partial entry.
  if (holdsSecret(output, secretValues)) {
    return Status::invalidArgument(
        "the upload is not written to the history: what the script reported beside it holds the value of a secret "
        "setting");
  }
  // Without a home there is nowhere to keep it, as there are no destinations.
  auto directory = stateDirectory();
  if (!directory.ok()) return {};
  HistoryStore store(*directory);
  HistoryEntry entry;
  entry.id = newHistoryId();
  entry.time = utcTimestamp(std::chrono::system_clock::now());
  // One of destination, sxcu and script is set. A path is made absolute so that it still names the
  // file when read from another directory: up.js run in /home/u is kept as /home/u/up.js.
  // Normalising works on the text alone and resolves no symbolic links.
  if (options.destination) {
    entry.destination = options.destination;
  } else {
    (options.sxcuPath ? entry.sxcu : entry.script) =
        fs::absolute(options.sxcuPath ? *options.sxcuPath : options.scriptPath).lexically_normal().string();
  }
  entry.fileName = uploaded.fileName;
  entry.size = uploaded.size;
  entry.sha256 = uploaded.sha256;
  entry.url = *output.url;
  entry.thumbnailURL = output.thumbnailURL;
  entry.deletionURL = output.deletionURL;
  entry.deleteWith = output.deleteWith;
  if (Status appended = store.append(entry); !appended.ok()) {
    return Status::ioError("the upload is not written to the history: " + terminalSafeText(appended.message()));
  }
  return {};
}

}  // namespace tessary
