#pragma once

// --clipboard: what the clipboard holds made into the run that uploads it. Used from one thread.

#include <optional>
#include <variant>

#include "upload_command/run_options.h"
#include "upload_command/run_steps.h"
#include "upload_command/temporary_text_file.h"

namespace tessary {

class InterruptSignals;  // upload_command/interrupt_signals.h

// The run of what the clipboard holds: image/png as a screenshot run named clipboard.png, another
// image type as a file run of the image (clipboard.jpg, with its type), a text as a text run, the
// files of a copied list of local files as a run of those files.
struct ClipboardRun {
  UploadCommandOptions options;
  // The image's bytes, in a temporary file removed when the run is over.
  std::optional<TemporaryTextFile> image;
};

// Reads the clipboard (a signal cancels the read). What `options` says of the name, the type and
// the text wins over the clipboard's. A RunOutcome when there is nothing to run: an empty clipboard
// (nothingToUpload), a read that failed, or a signal.
std::variant<ClipboardRun, RunOutcome> takeClipboard(UploadCommandOptions options, InterruptSignals& signals);

}  // namespace tessary
