/*
 * Turns the words given after tessary-upload into one run or a batch of runs, and returns the exit
 * status. Setters in the kOptions table fill an UploadArguments, parseUploadArguments decides
 * between script, .sxcu file and destination, and runUploadCommand resolves the destination and
 * adds the config.json defaults. upload then owns the InterruptSignals and calls uploadOne or
 * uploadMany, which both use continueChain for the fallback and --then. One Reporter and one
 * InterruptSignals are passed by reference all the way down: a received signal keeps further
 * uploads, copies and notifications from starting. An outcome is said before it is copied or
 * recorded, and the notification comes last.
 */
#include "upload_command/run_command.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <utility>
#include <variant>

#include "base/ascii_case.h"
#include "base/terminal_text.h"
#include "base/version.h"
#include "destinations/destination_store.h"
#include "files/user_config.h"
#include "files/user_directories.h"
#include "shaping/link_formats.h"
#include "shaping/qr_code.h"
#include "sxcu/sxcu_conversion.h"
#include "upload_command/clipboard.h"
#include "upload_command/clipboard_upload.h"
#include "upload_command/command.h"
#include "upload_command/desktop_notification.h"
#include "upload_command/destination_resolution.h"
#include "upload_command/exit_status.h"
#include "upload_command/history_record.h"
#include "upload_command/interrupt_signals.h"
#include "upload_command/reporter.h"
#include "upload_command/run_steps.h"
#include "upload_command/script_sniffing.h"
#include "upload_command/shaping_defaults.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// How long --notify waits for the session bus and the notification service together.
constexpr std::chrono::seconds kNotificationWait{2};

// The upload's own usage lines; the other commands' follow from their table.
const char kUsage[] = "usage: tessary-upload [options] SCRIPT.js FILE...\n"
                      "       tessary-upload [options] --screenshot PNG SCRIPT.js\n"
                      "       tessary-upload [options] --sxcu CONFIG.sxcu (FILE | --screenshot PNG | --text TEXT)\n"
                      "       tessary-upload --sxcu CONFIG.sxcu --print-script\n"
                      "       tessary-upload [options] [--to NAME] (FILE... | --screenshot PNG | --text TEXT | "
                      "--clipboard)\n";

// uploadCommandHelp puts this between the usage lines and the option table. It is plain text that
// nothing checks against the code, so a change in what a run prints, or on which stream, has to be
// made here too.
const char kHelpHead[] =
    "\n"
    "Runs the upload script SCRIPT.js through the upload worker, as a host application would, to\n"
    "upload FILE (its uploadFile function is called) or, with --screenshot, the image PNG (its\n"
    "uploadImage function, or uploadFile with a temporary copy of the image).\n"
    "\n"
    "While the run goes on, the script's console lines are printed on standard error as they are\n"
    "logged, and progress is drawn there: on a terminal a bar with the bytes sent, the rate and the\n"
    "time left, otherwise a line whenever the whole percent the worker reports has risen (it\n"
    "reports at most ten times a second, so a quick upload shows few lines, and the last at\n"
    "100%). Then the uploaded item's URL alone goes to standard output (and the thumbnail and\n"
    "deletion links the script reported to standard error); on a\n"
    "failure, the kind of error and its message go to standard error instead, a script error\n"
    "with its place (SCRIPT.js:LINE:COLUMN).\n"
    "\n";

// Follows the option table in --help. It restates rules kept by parseUploadArguments, copyAnswer
// and notifyOutcome, such as --screenshot refusing --mime and an answer that is no URL not being
// copied, so the two must be changed together.
const char kHelpTail[] =
    "--mime, --text and --capture-type describe FILE, so they do not go with --screenshot.\n"
    "An answer that does not look like a URL (http:// or https:// at its start, no white space or\n"
    "control character) is still printed, with a warning, and --copy does not copy it (exit\n"
    "status 3). Whatever a script or a server chose is printed on a terminal with its control\n"
    "characters escaped (\\u001b); a pipe gets it byte for byte.\n"
    "\n"
    "describe prints what SCRIPT.js declares at its top (its destination and settings, see\n"
    "docs/scripting.md) as one JSON document for hosts that draw a form: {\"destination\": NAME\n"
    "or null, \"settings\": [{\"name\", \"required\", \"secret\", \"description\", \"default\"}]};\n"
    "for a name ending in .sxcu (in any letter case), the file's Name and no settings; a shipped\n"
    "destination's name (s3) describes the shipped one. A SCRIPT.js ending in .sxcu runs as --sxcu.\n"
    "A run of a script that declares\n"
    "required settings is refused, naming them, when one is not given or empty; the worker gives\n"
    "the script the declared default of a setting that is not given.\n"
    "\n"
    "SIGINT, SIGTERM and SIGHUP cancel the upload: the worker is ended, the temporary file of a\n"
    "text run is removed, and the command then ends by the same signal (status 130, 143, 129).\n"
    "A script that can resume an upload (tus.js) has what it needs kept in\n"
    "$XDG_STATE_HOME/tessary-upload/resume/ (~/.local/state/...), so that the next run of the\n"
    "same FILE, unchanged, through the same script or destination sends only the rest (it says\n"
    "\"resuming at 130.9 MiB of 286.1 MiB\", and a cancelled or failed run that can be resumed\n"
    "says so); it is removed once the upload succeeds, and by any later run once its file is gone\n"
    "or changed, or it is a week old.\n"
    "\n"
    "exit status: 0 when the script answered, 1 on any failure, 2 on a usage error, a settings\n"
    "FILE that is not a JSON object of strings (the line names the place or the key), a CONFIG\n"
    "that cannot be converted, a malformed declaration (the line names its line) or a required\n"
    "setting not given, 3 when the script answered but --copy could not put the URL on the\n"
    "clipboard, or the answer is no URL (it is printed all the same, and why it was not\n"
    "copied), 4 when there was\n"
    "nothing to upload: --screenshot read an empty image (a capture tool gives nothing when\n"
    "the capture is cancelled) or --clipboard found nothing, which one line says and no\n"
    "notification reports. With several FILEs, 0 only when every one was uploaded.\n";

// The field is a template argument, so each option gets a plain function of the one signature the
// table holds, without a setter written by hand. A second call replaces the first value. An empty
// value still counts as given, because the optional then holds an empty string.
template <std::optional<std::string> UploadCommandOptions::*field>
Status setValue(UploadArguments& arguments, std::string_view value) {
  arguments.options.*field = std::string(value);
  return {};
}

// A flag can only be turned on here, and the value is ignored. Turning something off therefore
// needs an option of its own, as --no-notify has its own field that applyDefaults weighs against
// notify.
template <bool UploadCommandOptions::*field>
Status setFlag(UploadArguments& arguments, std::string_view) {
  arguments.options.*field = true;
  return {};
}

// Unlike setValue, this hands over the whole collection of settings, so that --set can be given
// once for each setting; addSetting judges the NAME=VALUE form.
Status addSettingOf(UploadArguments& arguments, std::string_view value) {
  return addSetting(value, arguments.options.settings);
}

template <MetadataPolicy policy>
Status setMetadata(UploadArguments& arguments, std::string_view) {
  // An empty optional means that neither option was given, which differs from a policy chosen on
  // the command line. Giving the same option twice is accepted; giving the two in either order is
  // refused, since the second finds the other's policy already here.
  std::optional<MetadataPolicy>& metadata = arguments.options.metadata;
  if (metadata && *metadata != policy) {
    return Status::invalidArgument("--strip-metadata and --keep-metadata do not go together");
  }
  metadata = policy;
  return {};
}

// What `option` was given, or its refusal in a sentence that names it.
template <typename T>
Result<T> optionValue(Result<T> read, std::string_view option) {
  // The reader's message has to continue a sentence, because the option's name and a space go in
  // front of it. A value that was read passes through unchanged.
  if (!read.ok()) return Status::invalidArgument(std::string(option) + " " + read.status().message());
  return read;
}

Status setConversionFormat(UploadArguments& arguments, std::string_view value) {
  // Nothing is written until the value is accepted, so a refused format leaves both the conversion
  // and conversionAsked as they were. The size and quality setters keep the same order.
  auto format = optionValue(conversionFormatNamed(value), "--convert");
  if (!format.ok()) return format.status();
  arguments.options.conversion.format = *format;
  arguments.options.conversionAsked = true;
  return {};
}

Status setMaxSize(UploadArguments& arguments, std::string_view value) {
  auto side = optionValue(longestSideOf(value), "--max-size");
  if (!side.ok()) return side.status();
  arguments.options.conversion.maxSide = *side;
  // Each of --convert, --max-size and --quality sets this by itself, so a run that only limits the
  // size counts as asking for a conversion although no format was named.
  arguments.options.conversionAsked = true;
  return {};
}

Status setQuality(UploadArguments& arguments, std::string_view value) {
  auto quality = optionValue(qualityOf(value), "--quality");
  if (!quality.ok()) return quality.status();
  arguments.options.conversion.quality = *quality;
  arguments.options.conversionAsked = true;
  return {};
}

Status setCopyAs(UploadArguments& arguments, std::string_view value) {
  auto format = optionValue(copyFormatNamed(value), "--copy-as");
  if (!format.ok()) return format.status();
  arguments.options.copyAs = *format;
  // The form alone would copy nothing: uploadOne and uploadMany look at copy before they look at
  // copyAs. Setting both makes --copy-as markdown work without --copy.
  arguments.options.copy = true;
  return {};
}

// Only notes the wish; runUploadCommand prints the text. parseUploadArguments returns as soon as
// it sees the mark, before its own checks, so --help works without a script or a file.
Status askHelp(UploadArguments& arguments, std::string_view) {
  arguments.help = true;
  return {};
}

Status askVersion(UploadArguments& arguments, std::string_view) {
  arguments.version = true;
  return {};
}

// The most uploads --jobs runs at once: each is a worker process of its own.
constexpr int kMostJobs = 64;

Status setJobs(UploadArguments& arguments, std::string_view value) {
  int jobs = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), jobs);
  // from_chars skips no white space and takes no plus sign, and it stops at the first character
  // that is no digit, hence the test of the end. 4 gives 4, while 4x ends one character early and
  // is refused, as are an empty value, 0, 65 and a number too large for an int.
  if (error != std::errc() || end != value.data() + value.size() || jobs < 1 || jobs > kMostJobs) {
    return Status::invalidArgument("--jobs needs a number from 1 to " + std::to_string(kMostJobs));
  }
  arguments.options.jobs = jobs;
  return {};
}

// The parser, the help text and the list uploadCommandOptions returns are all made from this
// table, so an option is added here once. The size is written out and must grow with it: an entry
// more than the size does not compile, and an entry fewer leaves a blank option at the end.
const std::array<Option<UploadArguments>, 30> kOptions = {{
    {{"--screenshot", 0, "PNG",
      "make a screenshot run: PNG is sent base64-encoded as imageBase64,\nwith its file name as fileName; no FILE is "
      "given. PNG - reads the\nimage from standard input (its name: screenshot.png); what does not\nstart as a PNG is "
      "refused on its first bytes",
      ValueCompletion::file, false},
     &setValue<&UploadCommandOptions::screenshotPath>},
    {{"--name", 0, "NAME",
      "the file name the script receives (default: FILE's own name; for a\nscreenshot, PNG's; for a text run, "
      "text.txt)",
      ValueCompletion::none, false},
     &setValue<&UploadCommandOptions::name>},
    {{"--mime", 0, "TYPE",
      "the content type the script receives (default: from the file name\n(--name, else FILE's), "
      "application/octet-stream when unknown)",
      ValueCompletion::none, false},
     &setValue<&UploadCommandOptions::mimeType>},
    {{"--text", 0, "TEXT", "text that accompanies the file (default: none)", ValueCompletion::none, false},
     &setValue<&UploadCommandOptions::text>},
    {{"--capture-type", 0, "TYPE", "how the file was captured (default: file)", ValueCompletion::none, false},
     &setValue<&UploadCommandOptions::captureType>},
    {{"--sxcu", 0, "CONFIG",
      "run the custom uploader file CONFIG (.sxcu) in place of SCRIPT.js; with\n--text and no FILE, the text is "
      "uploaded as a file named text.txt\n(or --name), written to a temporary file that is removed afterwards",
      ValueCompletion::file, false},
     &setValue<&UploadCommandOptions::sxcuPath>},
    {{"--print-script", 0, "", "with --sxcu: print the upload script made from CONFIG and upload nothing",
      ValueCompletion::none, false},
     &setFlag<&UploadCommandOptions::printScript>},
    {{"--clipboard", 0, "",
      "upload what the clipboard holds (wl-paste on Wayland, xclip otherwise):\nan image as a screenshot run "
      "(image/png; another image type as a\nfile of its type), a copied file as that file, a text as a text\nrun; "
      "an empty clipboard is nothing to upload (exit status 4)",
      ValueCompletion::none, false},
     &setFlag<&UploadCommandOptions::clipboard>},
    {{"--jobs", 0, "N", "with several FILEs: upload at most N at once, each with a worker of\nits own (default 4)",
      ValueCompletion::none, false},
     &setJobs},
    {{"--then", 0, "NAME",
      "then run the destination NAME with the uploaded link as its text (a\nURL shortener): the link printed, "
      "copied and notified is its answer,\nand the history keeps both; the default for a destination added\nwith "
      "--then",
      ValueCompletion::destination, false},
     &setValue<&UploadCommandOptions::then>},
    {{"--fallback", 0, "NAME",
      "when the upload fails (not when it is cancelled, or refused for its\nwords), upload the same to the "
      "destination NAME, saying why the\nfirst failed; the default for a destination added with --fallback",
      ValueCompletion::destination, false},
     &setValue<&UploadCommandOptions::fallback>},
    {{"--to", 0, "NAME",
      "run the named destination NAME in place of SCRIPT.js (see destination\n--help); without SCRIPT.js, --sxcu or "
      "--to, the default destination\nruns, with its kept settings and secrets; --settings and --set win\nover them",
      ValueCompletion::destination, false},
     &setValue<&UploadCommandOptions::destination>},
    {{"--worker", 0, "PATH", "the worker to run (default: tessary-upload-worker beside this command,\nelse on PATH)",
      ValueCompletion::file, false},
     &setValue<&UploadCommandOptions::workerPath>},
    {{"--set", 0, "NAME=VALUE", "a setting the script reads as settings.NAME; repeat it for more",
      ValueCompletion::none, false},
     &addSettingOf},
    {{"--settings", 0, "FILE",
      "settings from FILE, a JSON object of strings; --set wins over it.\nKeep secrets in a file: other users can see "
      "a command's arguments",
      ValueCompletion::file, false},
     &setValue<&UploadCommandOptions::settingsPath>},
    {{"--verbose", 'v', "",
      "print every step of the run on standard error as it happens: each\nrequest with its answer's status, size and "
      "time, redirects, retries,\nexceptions with their place, what the script answered when it was\nnot a URL",
      ValueCompletion::none, false},
     &setFlag<&UploadCommandOptions::verbose>},
    {{"--copy", 0, "",
      "also put the URL on the clipboard, with wl-copy on Wayland\n(WAYLAND_DISPLAY set) and xclip otherwise; one that "
      "has not\nfinished after 5 seconds is killed",
      ValueCompletion::none, false},
     &setFlag<&UploadCommandOptions::copy>},
    {{"--notify", 0, "",
      "also post a desktop notification of the outcome: the URL (and whether\nit was copied), or the reason of a "
      "failure. Without a notification\nservice on the session bus, or when it does not answer within 2\nseconds, one "
      "line on standard error says so; the exit status stays\nthe upload's. It is the default for a destination added "
      "with\n--notify, and for every run with {\"notify\": true} in\n$XDG_CONFIG_HOME/tessary-upload/config.json",
      ValueCompletion::none, false},
     &setFlag<&UploadCommandOptions::notify>},
    {{"--no-notify", 0, "", "no notification on this run, whatever the defaults say", ValueCompletion::none, false},
     &setFlag<&UploadCommandOptions::noNotify>},
    {{"--no-history", 0, "",
      "do not write this upload to the history; every upload that answered\nis written there otherwise, unless "
      "{\"history\": false} is in\nconfig.json (see history --help)",
      ValueCompletion::none, false},
     &setFlag<&UploadCommandOptions::noHistory>},
    {{"--strip-metadata", 0, "",
      "remove all of an image's metadata but its orientation and colour\nprofile before it is uploaded; by default "
      "only its location goes (Exif\nGPS, XMP and IPTC location fields), losslessly, in a copy: the file\nitself is "
      "never changed",
      ValueCompletion::none, false},
     &setMetadata<MetadataPolicy::stripAll>},
    {{"--keep-metadata", 0, "", "upload an image's metadata as it is, its location too", ValueCompletion::none, false},
     &setMetadata<MetadataPolicy::keep>},
    {{"--convert", 0, "FORMAT",
      "convert an image to png, jpeg, webp or avif before it is uploaded,\nturned upright; the name's extension and "
      "the content type follow",
      ValueCompletion::choices, false, kImageFormatChoices},
     &setConversionFormat},
    {{"--max-size", 0, "PIXELS", "make an image's longest side at most PIXELS (never larger)", ValueCompletion::none,
      false},
     &setMaxSize},
    {{"--quality", 0, "N", "the quality, 1 to 100, of an image written as JPEG, WebP or AVIF", ValueCompletion::none,
      false},
     &setQuality},
    {{"--copy-as", 0, "FORMAT",
      "--copy in the form it is pasted: url (the default), markdown,\nhtml or bbcode (an image shown, another file "
      "linked by its name)",
      ValueCompletion::choices, false, kLinkFormatChoices},
     &setCopyAs},
    {{"--qr", 0, "", "also draw the URL as a QR code on standard error when it is a\nterminal", ValueCompletion::none,
      false},
     &setFlag<&UploadCommandOptions::qr>},
    {{"--json", 0, "",
      "pass the worker's output lines (trace lines included) through\nunchanged to standard output, and draw nothing",
      ValueCompletion::none, false},
     &setFlag<&UploadCommandOptions::json>},
    {{"--version", 0, "", "print the version", ValueCompletion::none, true}, &askVersion},
    {{"--help", 'h', "", "show this text", ValueCompletion::none, true}, &askHelp},
}};

// The usage error of a run given too few arguments, in the words of what is missing.
std::string missingArguments(const std::vector<std::string>& positional, std::size_t scripts) {
  // No script is expected here, which is the case when --sxcu was given, so only the thing to
  // upload can be missing.
  if (!scripts) return "what to upload is missing: give FILE, --screenshot PNG or --text TEXT after --sxcu CONFIG";
  if (positional.empty()) return "the upload script and the file to upload are missing: the order is SCRIPT.js FILE";
  // With one argument the likeliest mistake is a file without its script, so its first bytes and
  // name are looked at. For photo.png alone the message says what photo.png is and gives the right
  // order; for an argument that may be a script, the line below names the missing file instead.
  if (auto what = notAScript(fileHead(positional[0]), positional[0])) {
    return "the upload script is missing: " + positional[0] + " is " + *what +
           ", not a script; the order is SCRIPT.js FILE";
  }
  return "the file to upload is missing: the order is SCRIPT.js FILE";
}

// Whether the first of several arguments is a file to upload by its first bytes or its name, so
// that FILE FILE... for the default destination is told from SCRIPT.js FILE....
bool isFileToUpload(const std::string& argument) { return notAScript(fileHead(argument), argument).has_value(); }

// FILE, or the first of several FILEs and the rest.
void setFiles(UploadCommandOptions& options, const std::vector<std::string>& positional, std::size_t first) {
  // Too few arguments are no error at this point: a screenshot, text or clipboard run has no FILE,
  // and filePath then stays unset.
  if (positional.size() <= first) return;
  options.filePath = positional[first];
  // For SCRIPT.js a.png b.png c.png with first 1, filePath becomes a.png and moreFiles holds b.png
  // and c.png. An empty moreFiles is what later chooses uploadOne over uploadMany.
  options.moreFiles.assign(positional.begin() + static_cast<std::ptrdiff_t>(first) + 1, positional.end());
}

// What does not go with a run of several files, or with what comes after an upload.
Status checkManyAndAfter(const UploadCommandOptions& options) {
  if (!options.moreFiles.empty() && options.name) {
    return Status::invalidArgument("--name names one file, so it does not go with several FILEs");
  }
  // Standard output under --json is the output of one worker. Several files, a fallback or a
  // --then run would each bring another worker, and their lines could not be told apart there.
  if (options.json && (!options.moreFiles.empty() || options.then || options.fallback)) {
    return Status::invalidArgument(
        "--json passes one worker's lines through, so several FILEs, --then and --fallback do not go with it");
  }
  return {};
}

// The defaults of config.json, said when it cannot be read, and the run goes on without them.
void applyDefaults(UploadCommandOptions& options, const Result<std::filesystem::path>& configuration,
                   Reporter& reporter) {
  // Without a configuration directory there is no config at all, and each default below is
  // skipped. Only --no-notify still has its effect, as it needs no file.
  const std::optional<UserConfig> config =
      configuration.ok() ? std::optional<UserConfig>(UserConfig::read(*configuration)) : std::nullopt;
  // --no-notify is tested first, so it wins over --notify, over a notify already set for the
  // destination, and over config.json. A notify that is already true is left alone, and the file's
  // value is not even looked at.
  if (options.noNotify) {
    options.notify = false;
  } else if (!options.notify && config) {
    const Result<bool>& notify = config->notify;
    if (!notify.ok()) reporter.failure(terminalSafeText(notify.status().message()) + "; no notification by default");
    // A value that could not be read counts as false, which matches the line just said. For the
    // history below, the same failure leaves noHistory false, so there the upload is still
    // written.
    options.notify = notify.ok() && *notify;
  }
  if (!options.noHistory && config) {
    const Result<bool>& history = config->history;
    if (!history.ok()) reporter.failure(terminalSafeText(history.status().message()) + "; the history is kept");
    options.noHistory = history.ok() && !*history;
  }
  if (config) {
    // Each refused default is said and dropped by itself, so one bad entry costs neither the other
    // defaults nor the run. The path is passed along for the messages to name.
    for (const std::string& refused :
         applyShapingDefaults(options, config->shaping, (*configuration / "config.json").string())) {
      reporter.failure(terminalSafeText(refused) + "; it is left out");
    }
  }
}

// --copy of what the run answered, in the form --copy-as asks; the exit status after it.
int copyAnswer(const std::string& url, const UploadedFile& uploaded, const UploadCommandOptions& options,
               InterruptSignals& signals, Reporter& reporter, std::optional<CopyOutcome>& copy) {
  if (!looksLikeUrl(url)) {
    // What is pasted may be run: only a URL goes onto the clipboard.
    copy = CopyOutcome{false, "the answer was not copied: it does not look like a URL"};
    // The sentence is both printed and kept in copy, so that the notification can tell what became
    // of the copy.
    reporter.failure(copy->sentence);
    return kExitNotCopied;
  }
  const LinkFormat format = options.copyAs.value_or(LinkFormat::url);
  // The plain URL goes to the clipboard as it is. The other forms need the file's name and whether
  // its media type starts with image/, because an image is shown and another file is linked:
  // image/png takes the first form, application/pdf the second.
  copy = copyToClipboard(
      format == LinkFormat::url
          ? url
          : formatLink(format, url, uploaded.fileName, std::string_view(uploaded.mediaType).starts_with("image/")),
      signals);
  // The signal is read after the copy, not before, so that one arriving while the clipboard
  // program ran reaches the Reporter.
  return reporter.copyEnded(*copy, signals.received());
}

// --qr: the URL drawn for a phone's camera, on a terminal only.
void drawQrCode(const std::string& url, Reporter& reporter) {
  // Both tests come before the drawing, so a redirected standard error gets no block characters
  // and an answer that is no URL gets no code. Neither case is reported, and the exit status is
  // not touched.
  if (isatty(STDERR_FILENO) != 1 || !looksLikeUrl(url)) return;
  auto code = qrCodeForTerminal(url);
  if (!code.ok()) {
    reporter.failure("no QR code: " + code.status().message());
    return;
  }
  std::fwrite(code->data(), 1, code->size(), stderr);
  std::fflush(stderr);
}

// Why a run failed, in the words its failure line gives.
std::string failureOf(const RunOutcome& outcome) {
  // Two failures are possible. If the run itself failed or left no output, the Status tells why;
  // if the worker did deliver output but no answer, the reason is the script's own. continueChain
  // relies on this when it clears output to make its Status the one that is told.
  if (!outcome.failure.ok() || !outcome.output) return outcome.failure.message();
  return outcome.scriptFailure;
}

// A failed upload goes to the fallback; a cancelled one, an empty capture and one refused for its
// words (a setting, a script that is none) do not.
bool fallsBack(const RunOutcome& outcome) {
  // These three outcomes are no failed upload: one has its link already, one was stopped on
  // purpose, and one has nothing that another destination could take.
  if (outcome.answered() || outcome.signal || outcome.nothingToUpload) return false;
  // Output means that the script ran, so any failure after that may go on to the fallback, even an
  // invalidArgument. Without output, invalidArgument stands for words that were refused, which
  // would be hidden if another destination took the upload; other failures, such as a worker that
  // did not start, do fall back.
  return outcome.output || outcome.failure.code() != StatusCode::invalidArgument;
}

// The run of destination `name` in place of what `options` ran: the same words but the script, its
// settings and what comes after it (--set and --settings were the first destination's).
Result<UploadCommandOptions> runOfDestination(const fs::path& configuration, UploadCommandOptions options,
                                              const std::string& name) {
  // options is a copy made for this call, so the caller's words stay whole. name must not refer
  // into that copy, since it is moved away below; both callers pass a name held by their own
  // options.
  options.destination = name;
  options.scriptPath.clear();
  options.sxcuPath.reset();
  options.settings.clear();
  options.settingsPath.reset();
  options.destinationSettings.clear();
  options.fallback.reset();
  // Taken before options is moved from, and put back after the resolution in place of whatever the
  // destination brings. A fallback thus keeps the --then of the first run, while the run of a
  // link, whose then was cleared by the caller, stays the last one.
  const std::optional<std::string> then = options.then;
  auto resolved = resolveDestinationRun(configuration, std::move(options));
  if (!resolved.ok()) return resolved;
  // A destination run in place of another, or after it, goes on to no destination of its own.
  resolved->then = then;
  // Without this, a destination with a fallback of its own could start a further one. Each chain
  // tries one fallback at most.
  resolved->fallback.reset();
  return resolved;
}

// What a run of one upload did, from its first destination to the last link.
struct UploadChain {
  // The upload that answered, or the last that was tried, and the options it ran with.
  RunOutcome upload;
  UploadCommandOptions uploadOptions;
  // --then's run of the upload's link, when it came to one.
  std::optional<RunOutcome> then;
  std::optional<UploadCommandOptions> thenOptions;
  // The first destination's failure, said when the fallback took the upload.
  std::optional<std::string> fellBackFrom;
};

// Runs `options` to its answer: the fallback when the upload failed, then --then with its link.
UploadChain continueChain(RunOutcome first, UploadCommandOptions options, const std::optional<fs::path>& configuration,
                          InterruptSignals& signals, Reporter& reporter) {
  UploadChain chain;
  chain.upload = std::move(first);
  // After a signal, nothing more starts: it cancelled the run, not just the upload it reached.
  if (signals.received()) {
    // uploadOptions is filled on every way out, because callers pass it to record whatever
    // happened.
    chain.uploadOptions = std::move(options);
    return chain;
  }
  if (options.fallback && configuration && fallsBack(chain.upload)) {
    // The reason is put together before chain.upload and options are overwritten by the
    // fallback's, as both are needed for it.
    const std::string why = runSubject(options) + " failed: " + failureOf(chain.upload);
    auto fallback = runOfDestination(*configuration, options, *options.fallback);
    if (!fallback.ok()) {
      // Two things went wrong, and both get a line: the first destination's failure is said here,
      // and the fallback's refusal is left in the outcome for the caller to say. Clearing the
      // output makes failureOf give that refusal and not the earlier script failure.
      reporter.failure(why);
      chain.upload.output.reset();
      chain.upload.failure = std::move(fallback).status();
    } else {
      // Said as a note, so that the notification does not give this as the run's failure if the
      // fallback succeeds. It has to come before the assignment below, which replaces the options
      // holding the fallback's name.
      reporter.note(why + "; uploading to destination " + *options.fallback + " instead");
      options = std::move(fallback).value();
      chain.upload = runUpload(options, signals, reporter);
      chain.fellBackFrom = why;
    }
  }
  chain.uploadOptions = options;
  // The link is passed on only when there is one. options is the fallback's by now if that took
  // the upload, and runOfDestination has kept then in it, so --then follows whichever destination
  // answered.
  if (!chain.upload.answered() || !options.then || !configuration || options.json || signals.received()) return chain;
  UploadCommandOptions then = options;
  // The next destination receives the link as a text and nothing of the file. Whatever describes
  // the file is therefore cleared, or its name and content type would be applied to the link.
  then.filePath.reset();
  then.screenshotPath.reset();
  then.moreFiles.clear();
  then.name.reset();
  then.mimeType.reset();
  then.captureType.reset();
  then.clipboard = false;
  // The url is set here, since answered() was tested above. The output stays in chain.upload, so
  // the history can still keep the upload's own link beside the later one.
  then.text = *chain.upload.output->url;
  then.then.reset();
  auto resolved = runOfDestination(*configuration, std::move(then), *options.then);
  if (!resolved.ok()) {
    // A refused resolution becomes an outcome that did not answer, so callers treat it like a
    // failed run. thenOptions stays empty in that case and may be read only once then has
    // answered.
    RunOutcome refused;
    refused.failure = std::move(resolved).status();
    chain.then = std::move(refused);
    return chain;
  }
  chain.thenOptions = std::move(resolved).value();
  chain.then = runUpload(*chain.thenOptions, signals, reporter);
  return chain;
}

// Keeps an upload that answered in the history, saying why when it cannot.
void record(const UploadCommandOptions& options, const RunOutcome& outcome, Reporter& reporter) {
  // The answer test also guards the output dereferenced below. A failure to write is only said:
  // the upload stands, and the exit status does not change.
  if (!outcome.answered() || options.noHistory) return;
  if (Status recorded = recordUpload(options, *outcome.output, outcome.uploaded, outcome.secretValues);
      !recorded.ok()) {
    reporter.failure(terminalSafeText(recorded.message()));
  }
}

// Posts the run's notification, unless the run was cancelled or had nothing to upload: the one
// who cancelled it learns nothing new.
void notifyOutcome(const UploadCommandOptions& options, int status, const DesktopNotification& notification,
                   InterruptSignals& signals, Reporter& reporter) {
  // notify is final by now, since applyDefaults has weighed the option, the opposite option and
  // config.json. An empty capture stays silent as well, as cancelling a capture tool ends that
  // way.
  if (!options.notify || signals.received() || status == kExitNothingToUpload) return;
  // Blocked before the bus library starts a thread, so that the thread never takes them.
  signals.watch();
  // The wait is bounded, so a notification service that does not answer holds the command up for
  // about two seconds and no longer. The failure is said but not returned, which leaves the exit
  // status to the upload.
  if (Status shown = postDesktopNotification(notification, kNotificationWait); !shown.ok()) {
    reporter.failure("the notification was not shown: " + shown.message());
  }
}

// A single upload runs to its end before the chain goes on. uploadMany does not come through here:
// it starts its first runs side by side and calls continueChain with each outcome.
UploadChain runChain(const UploadCommandOptions& options, const std::optional<fs::path>& configuration,
                     InterruptSignals& signals, Reporter& reporter) {
  return continueChain(runUpload(options, signals, reporter), options, configuration, signals, reporter);
}

// One upload from its steps to what is said and kept of it: the fallback's when the first failed,
// the last link of --then's run.
int uploadOne(const UploadCommandOptions& options, const std::optional<fs::path>& configuration,
              InterruptSignals& signals, Reporter& reporter) {
  const UploadChain chain = runChain(options, configuration, signals, reporter);
  // The last link, with what the upload's script reported beside its own.
  RunOutcome shown = chain.upload;
  const bool passedOn = chain.then && chain.then->answered();
  // Only the copy changes. chain.upload keeps its own URL for the history, while the line printed,
  // the clipboard, the QR code and the notification all use the last link.
  if (passedOn) shown.output->url = chain.then->output->url;
  int status = reporter.uploadEnded(shown, options);
  // The upload itself succeeded, and its link was printed above, but what was asked for was not
  // completed, so the status becomes a failure. It is told after the link, which is usable all the
  // same.
  if (chain.then && !passedOn && status == kExitSuccess) {
    const std::string what = "the link did not go on to destination " + *options.then;
    // A signal has its own status, the one a shell reports for it. Otherwise the comma expression
    // says the failure first and then gives the exit status.
    status = chain.then->signal ? reporter.interrupted(*chain.then->signal, what)
                                : (reporter.failure(what + ": " + failureOf(*chain.then)), kExitFailure);
  }
  std::optional<CopyOutcome> copy;
  if (shown.answered() && !options.json && options.copy && !signals.received()) {
    // Named as the upload's file, whatever took the link after it.
    const int copied = copyAnswer(*shown.output->url, chain.upload.uploaded, options, signals, reporter, copy);
    // A copy that went wrong changes only a success. If --then failed before, that failure's
    // status is kept, although the upload's link was still copied.
    if (status == kExitSuccess) status = copied;
  }
  if (shown.answered() && options.qr && !signals.received()) drawQrCode(*shown.output->url, reporter);
  // Recorded with the options of the destination that answered, which are the fallback's if it
  // took over, and not with those the command began with.
  record(chain.uploadOptions, chain.upload, reporter);
  // passedOn proves that then ran, and with it that thenOptions is set. The history thus receives
  // two entries, the upload first and then the run that took its link.
  if (passedOn) record(*chain.thenOptions, *chain.then, reporter);
  DesktopNotification notification = reporter.notificationOf(status, shown, copy);
  // A fallback that worked is still worth telling: the summary names where the file went, and the
  // body gains a line with the first destination's failure. When nothing answered, the
  // notification already carries the failure.
  if (chain.fellBackFrom && shown.answered()) {
    notification.summary += " to " + runSubject(chain.uploadOptions);
    notification.body += "\n" + terminalSafeText(*chain.fellBackFrom);
  }
  notifyOutcome(options, status, notification, signals, reporter);
  return status;
}

// How often the bar's elapsed time is redrawn while no worker has anything to say.
constexpr int kTickMilliseconds = 200;

// The files of `options` with at most --jobs of them at once, each with a worker of its own: each
// URL on its own line in the order given, a failed file's reason with its name, one bar and one
// notification for the whole. A signal cancels them all.
int uploadMany(const UploadCommandOptions& options, const std::optional<fs::path>& configuration,
               InterruptSignals& signals, Reporter& reporter) {
  std::vector<std::string> files = {*options.filePath};
  files.insert(files.end(), options.moreFiles.begin(), options.moreFiles.end());
  // A full copy of the options for one file, with moreFiles emptied so that each run sees a single
  // file. Everything else, the settings and the conversion included, is the same for all of them.
  auto optionsOf = [&options, &files](std::size_t index) {
    UploadCommandOptions one = options;
    one.filePath = files[index];
    one.moreFiles.clear();
    return one;
  };
  // A script that cannot run, said once for all the files.
  if (auto prepared = prepareScript(optionsOf(0)); !prepared.ok()) return reporter.failed(prepared.status());
  // The bar is drawn only on a terminal and not under --json. The object is needed either way, as
  // each upload is started with it and with its own index.
  BatchProgress batch(files.size(), !options.json && isatty(STDERR_FILENO) == 1);
  // One slot for each file, by its place in the order given. running holds an upload while its
  // worker is at work, and outcomes holds the result from then until it is told.
  std::vector<std::optional<RunOutcome>> outcomes(files.size());
  std::vector<std::unique_ptr<StartedUpload>> running(files.size());
  // next is the first file not yet started and told the first not yet reported, so told never
  // passes next. active counts the filled slots of running. With --jobs 2 and five files, the
  // first pass starts files 0 and 1 and leaves next at 2, told at 0 and active at 2.
  std::size_t next = 0;
  std::size_t told = 0;
  std::size_t active = 0;
  std::vector<std::string> urls;
  std::vector<UploadedFile> uploadedFiles;  // beside each URL, for --copy-as
  std::string firstFailure;
  std::size_t failed = 0;
  signals.watch();
  while (told < files.size()) {
    while (!signals.received() && active < static_cast<std::size_t>(options.jobs) && next < files.size()) {
      RunOutcome ended;
      // An upload that ends before it has a worker gives no object and fills ended instead. It
      // takes no place among the jobs, so the loop goes straight on to the next file.
      running[next] = startUpload(optionsOf(next), signals, reporter, batch, next, ended);
      if (running[next]) {
        ++active;
      } else {
        outcomes[next] = std::move(ended);
      }
      ++next;
    }
    // Those not started once a signal came are cancelled too.
    for (; signals.received() && next < files.size(); ++next) outcomes[next].emplace().signal = signals.received();
    // Each file's outcome is told in the order given, as soon as those before it are told.
    for (; told < files.size() && outcomes[told]; ++told) {
      // A cancelled file gets no line of its own; it is left out of both urls and failed, from
      // which the last line works out how many were cancelled.
      if (outcomes[told]->signal) continue;
      // Clears the way for the lines that follow, which go to the same terminal as the bar.
      batch.display().interrupt();
      // Returns only when a fallback and a --then run have ended as well, so the lines of one file
      // stay together. No new file is started in the meantime.
      UploadChain chain = continueChain(std::move(*outcomes[told]), optionsOf(told), configuration, signals, reporter);
      RunOutcome shown = chain.upload;
      if (chain.then && chain.then->answered()) shown.output->url = chain.then->output->url;
      if (shown.answered()) {
        reporter.uploadEnded(shown, options);
        urls.push_back(*shown.output->url);
        // Pushed together with the URL, so that the same index finds both when the forms for the
        // clipboard are made.
        uploadedFiles.push_back(chain.upload.uploaded);
      } else if (!shown.signal) {
        // The signal is tested again although cancelled outcomes were skipped above: the fallback
        // started by continueChain can itself have been cancelled.
        ++failed;
        const std::string line = forStandardError(files[told]) + ": " + failureOf(shown);
        // Only the first is kept for the notification, which names one reason and gives the number
        // of the others in its summary.
        if (firstFailure.empty()) firstFailure = line;
        reporter.failure(line);
      }
      record(chain.uploadOptions, chain.upload, reporter);
      if (chain.then && chain.then->answered()) record(*chain.thenOptions, *chain.then, reporter);
    }
    // With no worker there is nothing to wait for. The next pass either starts more files, marks
    // the rest as cancelled or finds them all told.
    if (active == 0) continue;
    // Built anew on each pass, because the set of running uploads changes. The signals' descriptor
    // is among them, so that a signal ends the wait at once.
    std::vector<pollfd> ready = {{signals.descriptor(), POLLIN, 0}};
    for (const auto& upload : running) {
      if (upload) ready.push_back({upload->descriptor(), POLLIN, 0});
    }
    // Zero means that the time ran out with nothing to read; only then is the bar redrawn for its
    // elapsed time.
    if (::poll(ready.data(), ready.size(), kTickMilliseconds) == 0) batch.display().tick();
    const bool cancelled = signals.take();
    // Every running upload is asked, whichever descriptor woke the wait. A cancelled one is still
    // polled until it has ended, so its worker is finished with before its outcome is told.
    for (std::size_t index = 0; index < files.size(); ++index) {
      if (!running[index]) continue;
      if (cancelled) running[index]->cancel();
      if (running[index]->poll()) {
        // The slot has to be empty after this: empty ones are skipped here and left out of the
        // wait, and active must agree with the number that remain. The place it frees is used at
        // the start of the next pass.
        outcomes[index] = finishUpload(std::move(running[index]), signals, reporter);
        --active;
      }
    }
  }
  batch.display().finish();
  if (signals.received()) {
    // Every file has been told by now, so what is neither a URL nor a failure was cancelled: of 5
    // files with 2 URLs and 1 failure, the line says 2 of 5. Nothing is copied or notified after a
    // signal.
    return reporter.interrupted(*signals.received(), std::to_string(files.size() - urls.size() - failed) + " of " +
                                                         std::to_string(files.size()) + " uploads were cancelled");
  }
  int status = failed == 0 ? kExitSuccess : kExitFailure;
  std::optional<CopyOutcome> copy;
  if (options.copy && !urls.empty()) {
    std::string copied;
    bool allUrls = true;
    const LinkFormat format = options.copyAs.value_or(LinkFormat::url);
    // One failed file does not keep the others from the clipboard. The answers that are URLs are
    // joined in the order given, one to a line with no line break at the end, and an answer that
    // is none is left out and remembered.
    for (std::size_t index = 0; index < urls.size(); ++index) {
      const std::string& url = urls[index];
      if (!looksLikeUrl(url)) {
        allUrls = false;
        continue;
      }
      const UploadedFile& uploaded = uploadedFiles[index];
      copied += (copied.empty() ? "" : "\n") +
                (format == LinkFormat::url ? url
                                           : formatLink(format, url, uploaded.fileName,
                                                        std::string_view(uploaded.mediaType).starts_with("image/")));
    }
    if (!allUrls) reporter.failure("an answer was not copied: it does not look like a URL");
    // If no answer was a URL, the clipboard is not touched, so what it held is not replaced by an
    // empty text.
    copy = copied.empty() ? CopyOutcome{false, "the answers were not copied"} : copyToClipboard(copied, signals);
    const int copyStatus = reporter.copyEnded(*copy, signals.received());
    // A partial copy gives the not-copied status even when the clipboard took the rest. A failed
    // upload weighs more and keeps its own status.
    if (status == kExitSuccess) status = allUrls ? copyStatus : kExitNotCopied;
  }
  // For three links and one failure the summary reads 3 uploaded, 1 failed; the body then lists
  // the links in order and ends with the first failure's line.
  std::string summary = std::to_string(urls.size()) + " uploaded";
  if (failed) summary += ", " + std::to_string(failed) + " failed";
  std::string body;
  for (const std::string& url : urls) body += (body.empty() ? "" : "\n") + terminalSafeText(url);
  if (!firstFailure.empty()) body += (body.empty() ? "" : "\n") + terminalSafeText(firstFailure);
  notifyOutcome(options, status, {summary, body}, signals, reporter);
  return status;
}

// The run of `options`, of what the clipboard holds when it says so.
int upload(const UploadCommandOptions& options, const std::optional<fs::path>& configuration, Reporter& reporter) {
  // Made before the clipboard is read, so that a signal during that step is seen too, and kept to
  // the end of the command.
  InterruptSignals signals;
  int status;
  if (options.clipboard) {
    auto taken = takeClipboard(options, signals);
    // The outcome held here is of a run that never began: nothing on the clipboard, or a failure
    // to read it. It is told and notified like the end of any upload, but there is no answer to
    // copy or record.
    if (auto* nothing = std::get_if<RunOutcome>(&taken)) {
      status = reporter.uploadEnded(*nothing, options);
      notifyOutcome(options, status, reporter.notificationOf(status, *nothing, std::nullopt), signals, reporter);
    } else {
      ClipboardRun& run = std::get<ClipboardRun>(taken);
      // What was found decides the kind of run, not the words given: several copied files become a
      // batch. run.options replaces options from here on.
      status = run.options.moreFiles.empty() ? uploadOne(run.options, configuration, signals, reporter)
                                             : uploadMany(run.options, configuration, signals, reporter);
    }
  } else {
    status = options.moreFiles.empty() ? uploadOne(options, configuration, signals, reporter)
                                       : uploadMany(options, configuration, signals, reporter);
  }
  // Comes last, because after a signal the process ends here. Runs, temporary files and messages
  // have been dealt with by then; without a signal it comes back and the status is returned.
  signals.endByReceivedSignal();
  return status;
}

}  // namespace

// The usage lines of the other commands come from their table, and one with an empty usage is left
// out. The option list is made from the table the parser reads, so the two cannot differ.
std::string uploadCommandHelp(std::span<const Command> commands) {
  std::string help = kUsage;
  for (const Command& command : commands) {
    if (!command.usage.empty()) help += "       tessary-upload " + std::string(command.usage) + "\n";
  }
  return help + kHelpHead + "options:\n" + optionsHelp(infosOf(kOptions)) + "\n" + kHelpTail;
}

std::vector<OptionInfo> uploadCommandOptions() { return infosOf(kOptions); }

Result<UploadArguments> parseUploadArguments(const std::vector<std::string>& given,
                                             const std::optional<std::string>& defaultDestination) {
  UploadArguments arguments;
  auto parsed = parseOptions(kOptions, given, "", arguments);
  if (!parsed.ok()) return std::move(parsed).status();
  // Tested before any rule about what goes together, so a request for help is answered even beside
  // words that would be refused.
  if (arguments.help || arguments.version) return arguments;
  const std::vector<std::string>& positional = *parsed;
  UploadCommandOptions& options = arguments.options;

  if (options.destination && (options.sxcuPath || options.printScript)) {
    return Status::invalidArgument("--to NAME names what to run, so --sxcu and --print-script do not go with it");
  }
  if (options.clipboard && (options.screenshotPath || options.text || options.printScript)) {
    return Status::invalidArgument(
        "--clipboard names what to upload, so --screenshot, --text and --print-script do not go with it");
  }
  // What to upload, given without FILE.
  const bool withoutFile = options.screenshotPath || options.text || options.clipboard;
  // With a default destination, nothing given is a missing file, not a missing script.
  if (!options.destination && !options.sxcuPath && !options.printScript && defaultDestination && positional.empty() &&
      !withoutFile) {
    return Status::invalidArgument(
        "the file to upload is missing: give FILE, --screenshot PNG or --text TEXT for the default "
        "destination " +
        *defaultDestination);
  }
  // Without SCRIPT.js, --sxcu or --to, what is given alone goes to the default destination, and so
  // do several FILEs when the first names no script.
  const bool filesAlone =
      positional.size() == 1 || (positional.size() > 1 && !options.clipboard && isFileToUpload(positional[0]));
  if (!options.destination && !options.sxcuPath && defaultDestination &&
      (withoutFile ? positional.empty() : filesAlone)) {
    options.destination = defaultDestination;
  }
  // From here on a default destination and one named with --to are treated alike. No argument can
  // be a script any more, so the files are counted from the first.
  if (options.destination) {
    if (options.screenshotPath && (options.mimeType || options.text || options.captureType)) {
      return Status::invalidArgument(
          "--mime, --text and --capture-type describe a FILE and do not go with --screenshot");
    }
    if (!positional.empty() && (options.screenshotPath || options.clipboard)) {
      return Status::invalidArgument("too many arguments: a destination takes FILE, --screenshot PNG or --text TEXT");
    }
    if (positional.empty() && !withoutFile) {
      return Status::invalidArgument("what to upload is missing: give FILE, --screenshot PNG or --text TEXT");
    }
    setFiles(options, positional, 0);
    if (Status checked = checkManyAndAfter(options); !checked.ok()) return checked;
    return arguments;
  }

  // --sxcu CONFIG takes the place of SCRIPT.js.
  const std::size_t scripts = options.sxcuPath ? 0 : 1;
  if (options.printScript && !options.sxcuPath) return Status::invalidArgument("--print-script goes with --sxcu");
  if (options.screenshotPath) {
    if (options.mimeType || options.text || options.captureType) {
      return Status::invalidArgument(
          "--mime, --text and --capture-type describe a FILE and do not go with --screenshot");
    }
    if (positional.size() > scripts) {
      return Status::invalidArgument(
          scripts ? "a screenshot run takes no FILE: --screenshot PNG names the image, SCRIPT.js comes alone"
                  : "a screenshot run takes no FILE: --screenshot PNG names the image");
    }
    if (positional.size() < scripts) {
      return Status::invalidArgument("the upload script is missing: a screenshot run is --screenshot PNG SCRIPT.js");
    }
  } else if (options.clipboard) {
    if (positional.size() > scripts) return Status::invalidArgument("--clipboard names what to upload: give no FILE");
    if (positional.size() < scripts) {
      return Status::invalidArgument("the upload script is missing: a clipboard run is --clipboard SCRIPT.js");
    }
  } else if (options.sxcuPath && (options.printScript || (options.text && positional.empty()))) {
    if (!positional.empty()) return Status::invalidArgument("too many arguments");
  } else if (positional.size() < scripts + 1) {
    return Status::invalidArgument(missingArguments(positional, scripts));
  }
  // Each branch above has made sure that a first argument exists when a script is expected. The
  // conditional picks the field to assign: up.sxcu is stored as if --sxcu had been given, any
  // other name as the script.
  if (scripts == 1) (isSxcuFileName(positional[0]) ? options.sxcuPath.emplace() : options.scriptPath) = positional[0];
  setFiles(options, positional, scripts);
  if (Status checked = checkManyAndAfter(options); !checked.ok()) return checked;
  return arguments;
}

int runUploadCommand(const std::vector<std::string>& given, std::span<const Command> commands) {
  Reporter reporter;
  // Read once: for the default destination, a destination's run and config.json.
  const Result<std::filesystem::path> configuration = configDirectory();
  // A refused directory is said, since a run without a script would otherwise seem to lack one.
  const bool configurationRefused = !configuration.ok() && configuration.status().code() == StatusCode::invalidArgument;
  if (configurationRefused) reporter.failure(configuration.status().message());
  const std::optional<std::string> defaultDestination =
      configuration.ok() ? DestinationStore(*configuration).defaultName() : std::nullopt;

  auto parsed = parseUploadArguments(given, defaultDestination);
  if (!parsed.ok()) return reporter.usage(parsed.status().message());
  // Help wins if --version was given too, as it is tested first.
  if (parsed->help) {
    std::fputs(uploadCommandHelp(commands).c_str(), stdout);
    return kExitSuccess;
  }
  if (parsed->version) {
    std::printf("tessary-upload %s\n", std::string(kVersion).c_str());
    return kExitSuccess;
  }
  UploadCommandOptions options = std::move(parsed->options);
  if (options.printScript) {
    auto script = convertedScript(options);
    if (!script.ok()) return reporter.failed(script.status());
    std::fwrite(script->data(), 1, script->size(), stdout);
    // The flush shows whether the script could really be written, for instance to a full disk;
    // without it such an error would surface only after the status was chosen.
    return std::fflush(stdout) == 0 ? kExitSuccess : kExitFailure;
  }
  if (options.destination) {
    if (!configuration.ok()) {
      // The refusal was already said at the start, so it is not said twice. Only a directory that
      // could not be found for another reason gets its line here.
      if (!configurationRefused) {
        reporter.failure("cannot find the configuration directory: " + configuration.status().message());
      }
      return kExitFailure;
    }
    auto resolved = resolveDestinationRun(*configuration, std::move(options));
    if (!resolved.ok()) return reporter.failed(resolved.status());
    options = std::move(resolved).value();
  }
  // Follows the resolution, so that whatever the destination has set is already in the options
  // when the general defaults are weighed against them.
  applyDefaults(options, configuration, reporter);
  // Without a configuration directory an upload by script still runs, but continueChain then
  // starts neither a fallback nor a --then run, since both are looked up there.
  return upload(options, configuration.ok() ? std::optional<fs::path>(*configuration) : std::nullopt, reporter);
}

}  // namespace tessary
