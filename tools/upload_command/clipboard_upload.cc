#include "upload_command/clipboard_upload.h"

#include <string>
#include <utility>

#include "upload_command/clipboard_source.h"
#include "upload_command/interrupt_signals.h"
#include "upload_command/media_types.h"

namespace tessary {

std::variant<ClipboardRun, RunOutcome> takeClipboard(UploadCommandOptions options, InterruptSignals& signals) {
  // From before the read: a signal cancels it instead of ending this process.
  signals.watch();
  ClipboardReading reading = readClipboard(signals);
  RunOutcome nothing;
  switch (reading.state) {
    case ClipboardState::holds:
      break;
    case ClipboardState::interrupted:
      nothing.signal = signals.received();
      return nothing;
    case ClipboardState::empty:
      // As a cancelled capture: nothing is uploaded, and nobody is told of a failure.
      nothing.nothingToUpload = true;
      nothing.failure = Status::invalidArgument("nothing to upload: " + reading.sentence);
      return nothing;
    case ClipboardState::failed:
      nothing.failure = Status::ioError(reading.sentence);
      return nothing;
  }
  ClipboardContent& content = *reading.content;
  ClipboardRun run;
  if (content.kind == ClipboardContentKind::files) {
    options.filePath = content.paths.front();
    options.moreFiles.assign(content.paths.begin() + 1, content.paths.end());
    run.options = std::move(options);
    return run;
  }
  if (content.kind == ClipboardContentKind::text) {
    options.text = std::move(content.bytes);
    run.options = std::move(options);
    return run;
  }
  auto image = TemporaryTextFile::create(content.bytes);
  if (!image.ok()) {
    nothing.failure =
        Status::ioError("cannot keep the clipboard's image in a temporary file: " + image.status().message());
    return nothing;
  }
  run.image.emplace(std::move(image).value());
  const std::string extension = extensionForMediaType(content.type);
  if (extension == "png") {
    options.screenshotPath = run.image->path().string();
    options.name = options.name.value_or("clipboard.png");
  } else {
    // Another type is uploaded as it is, a file of its own type; converting it is asked for.
    options.filePath = run.image->path().string();
    options.name = options.name.value_or("clipboard." + (extension.empty() ? std::string("image") : extension));
    options.mimeType = options.mimeType.value_or(content.type);
    options.captureType = options.captureType.value_or("clipboard");
  }
  run.options = std::move(options);
  return run;
}

}  // namespace tessary
