#pragma once

// What tessary-upload keeps in its history and reads back from it: each upload that answered
// written as one entry, unless what the script reported holds a secret; the entries read with the
// lines that could not be read counted. Used from one thread.

#include <string>
#include <vector>

#include <tessary/base/status.h>
#include <tessary/protocol/worker_records.h>
#include "history/history_store.h"
#include "upload_command/run_options.h"
#include "upload_command/run_steps.h"

namespace tessary {

class Reporter;  // upload_command/reporter.h

// The history of the state directory; an ioError when there is none.
Result<HistoryStore> openHistory();

// Says how many lines of the history were read and skipped, if any.
void sayLinesSkipped(const HistoryStore& store, std::size_t skippedLines, Reporter& reporter);

// Whether `entry`'s ID, destination (or script), file name, URL or links hold `lowered`, a text in
// lower case, in any letter case: what history --search finds.
bool historyEntryMatches(const HistoryEntry& entry, const std::string& lowered);

// Whether what the script reported beside the upload holds the value of a secret setting, in any
// form the worker's own messages would hide it in (raw, percent-encoded, JSON-escaped).
bool holdsSecret(const WorkerOutput& output, const std::vector<std::string>& secretValues);

// Appends the upload that `output` answered to the history. Writes nothing when neither
// XDG_STATE_HOME nor HOME is set; an invalidArgument when what the script reported holds the value
// of a setting it declares secret (`secretValues`), an ioError when the file cannot be written. The
// run's exit status stays its own either way.
Status recordUpload(const UploadCommandOptions& options, const WorkerOutput& output, const UploadedFile& uploaded,
                    const std::vector<std::string>& secretValues);

}  // namespace tessary
