// What tessary-upload does to an image before it goes and to the link after, with the real
// binaries: photos made by the test and marked by exiv2's command line as a phone leaves them,
// uploaded to the demo host and fetched back; the link read back from a real clipboard, and drawn
// on a pseudo-terminal.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <tessary/client/child_process.h>

#include "demo_host_process.h"
#include "history/file_digest.h"
#include "shaping/test_images.h"
#include "support/server_process.h"
#include "support/test_files.h"
#include "support/worker_process.h"
#include "terminal_process.h"

#ifndef TESSARY_UPLOAD_COMMAND
#error "TESSARY_UPLOAD_COMMAND must name the tessary-upload binary"
#endif

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

// Where a phone photo was taken, in each of the three places it is kept, beside its orientation
// (on its side) and the camera's name.
const std::vector<std::string> kPhoneFields = {
    "-M", "set Exif.GPSInfo.GPSLatitude 51/1 30/1 0/1",
    "-M", "set Exif.GPSInfo.GPSLatitudeRef N",
    "-M", "set Exif.Image.Orientation 6",
    "-M", "set Exif.Image.Model TestCam",
    "-M", "set Xmp.photoshop.City Berlin",
    "-M", "set Iptc.Application2.City Berlin",
};

// Each test gets its own scratch directory, temporary directory and running demo host. The tests
// put a file in the scratch directory, run the real binary through run() or upload(), and compare
// what the host serves or what the program prints with the source file.
class UploadShapingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temporary_);
    // A fatal failure in SetUp keeps the test body from running, so a host that got no port is
    // reported here once rather than as failed uploads later.
    ASSERT_GT(host_.port(), 0);
  }

  // A 40 × 30 picture named `name`, with `fields` written by exiv2.
  fs::path photo(const std::string& name, const std::vector<std::string>& fields = kPhoneFields) {
    const fs::path path = scratch_.path() / name;
    writeTestImage(path, 40, 30);
    std::vector<std::string> arguments = fields;
    arguments.push_back(path.string());
    // An empty list skips exiv2 altogether, which leaves the picture exactly as writeTestImage
    // made it. Tests that need a photo without these fields pass {}.
    if (!fields.empty()) exiv2(arguments);
    return path;
  }

  // Configuration, history, home and temporary files are all pointed below the scratch directory,
  // so a run neither reads nor changes those of the person running the tests. writeConfig relies
  // on the same config path, and the checks for leftovers rely on TMPDIR being temporary_.
  std::vector<std::string> environment() const {
    return {"XDG_CONFIG_HOME=" + (scratch_.path() / "config").string(),
            "XDG_STATE_HOME=" + (scratch_.path() / "state").string(), "HOME=" + scratch_.path().string(),
            "TMPDIR=" + temporary_.string(), "PATH=/usr/bin:/bin"};
  }

  // config.json as a person writes it.
  void writeConfig(const std::string& text) {
    const fs::path directory = scratch_.path() / "config" / "tessary-upload";
    fs::create_directories(directory);
    // Both directories become 0700 and the file below 0600, whatever the umask of the test run, so
    // the outcome does not depend on the machine's settings.
    fs::permissions(scratch_.path() / "config", fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path file = directory / "config.json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the permissions are set and before any run reads the file. Opening it truncates, so a second
    // writeConfig in one test replaces the earlier settings entirely instead of adding to them.
    std::ofstream(file) << text;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }

  ProcessResult run(std::vector<std::string> arguments, const std::string& input = "") {
    // The host's address and the demo script go in front, so the caller's options and files follow
    // the script on the command line. A test that needs another script or a saved destination has
    // to call runProcess itself.
    arguments.insert(arguments.begin(), {"--set", "baseUrl=" + host_.baseUrl(), demoScript()});
    return runProcess(TESSARY_UPLOAD_COMMAND, arguments, input, std::chrono::seconds(60), environment());
  }

  static std::string demoScript() { return (fs::path(TESSARY_EXAMPLES_DIR) / "scripts" / "demo-host.js").string(); }

  // What a run uploaded, fetched back from the host: its bytes, its content type, its name.
  struct Fetched {
    std::string bytes;
    std::string contentType;
    std::string name;
    fs::path file;  // the bytes in a file of the test's, for exiv2 and libvips
  };
  // Runs an upload that must succeed, takes the URL from the first line of standard output and
  // gets that path back from the host. Failures are recorded without stopping the test, since
  // gtest's fatal assertions cannot be used in a function that returns a value.
  Fetched upload(const std::vector<std::string>& arguments, const std::string& input = "") {
    const ProcessResult result = run(arguments, input);
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    // Without a newline, find gives npos and substr keeps the whole output.
    const std::string url = result.standardOutput.substr(0, result.standardOutput.find('\n'));
    // Cutting off the base URL's length leaves the path for the client, which holds only if the
    // printed URL begins with that base URL.
    const std::string path = url.substr(host_.baseUrl().size());
    auto served = host_.client().Get(path);
    Fetched fetched;
    if (!served || served->status != 200) {
      ADD_FAILURE() << "cannot fetch " << url;
      // The caller gets empty fields here, so its own comparisons will usually fail as well; the
      // failure recorded above is the one to read first.
      return fetched;
    }
    fetched.bytes = served->body;
    fetched.contentType = served->get_header_value("Content-Type");
    fetched.name = path.substr(path.rfind('/') + 1);
    // The counter keeps files from several uploads of one test apart, as in fetched-1-NAME and
    // fetched-2-NAME, so an earlier Fetched still points at its own bytes. The served name comes
    // last to keep its extension.
    fetched.file = scratch_.writeFile("fetched-" + std::to_string(++fetches_) + "-" + fetched.name, fetched.bytes);
    // Nothing of the run is left in the temporary directory.
    EXPECT_TRUE(fs::is_empty(temporary_));
    return fetched;
  }

  // Declared first because temporary_ and host_ are both built from its path. Members are
  // destroyed in reverse order, so the host goes before the directory its store is in.
  ScratchDirectory scratch_;
  fs::path temporary_ = scratch_.path() / "tmp";
  DemoHostProcess host_{scratch_.path() / "store"};
  int fetches_ = 0;
};

TEST_F(UploadShapingTest, APhotoArrivesWithoutItsLocationLookingTheSame) {
  for (const std::string name : {"photo.jpg", "photo.png"}) {
    SCOPED_TRACE(name);
    const fs::path source = photo(name);
    // Read before the first run, so that the later comparison shows whether the program wrote to
    // the source itself.
    const std::string before = readFile(source);

    const Fetched fetched = upload({source.string()});
    const std::string fields = metadataOf(fetched.file);
    EXPECT_FALSE(contains(fields, "GPS")) << fields;
    EXPECT_FALSE(contains(fields, "Berlin")) << fields;
    EXPECT_TRUE(contains(fields, "Exif.Image.Orientation")) << fields;
    EXPECT_TRUE(contains(fields, "TestCam")) << fields;
    // Compares the decoded pictures rather than the bytes, which must differ once fields have been
    // removed.
    EXPECT_EQ(decode(fetched.file), decode(source));
    EXPECT_EQ(readFile(source), before) << "the person's file was changed";
    EXPECT_EQ(fetched.contentType, name.ends_with("jpg") ? "image/jpeg" : "image/png");

    // The history holds the digest of what was sent, not of the file.
    const ProcessResult history = runProcess(TESSARY_UPLOAD_COMMAND, {"history", "--json", "-n", "1"}, "",
                                             std::chrono::seconds(60), environment());
    EXPECT_TRUE(contains(history.standardOutput, "\"sha256\":\"" + sha256Hex({fetched.bytes}) + "\""))
        << history.standardOutput;

    // With --keep-metadata nothing may be touched, so here the bytes themselves must match. This
    // upload comes after the history check, which asks for a single entry and would otherwise see
    // this run's.
    EXPECT_EQ(upload({"--keep-metadata", source.string()}).bytes, before);

    // Stripping goes further than the default: the camera's name goes too. Orientation and the
    // colour profile stay, because without them the picture would be shown turned or in other
    // colours.
    const Fetched stripped = upload({"--strip-metadata", source.string()});
    const std::string left = metadataOf(stripped.file);
    EXPECT_TRUE(contains(left, "Exif.Image.Orientation")) << left;
    EXPECT_FALSE(contains(left, "TestCam")) << left;
    EXPECT_FALSE(contains(left, "Berlin")) << left;
    EXPECT_EQ(exiv2({"-pC", stripped.file.string()}), exiv2({"-pC", source.string()})) << "the colour profile";
    EXPECT_EQ(decode(stripped.file), decode(source));
  }

  // A photo without a location goes as it is, and so does a file that is no image at all.
  const fs::path plain = photo("plain.jpg", {"-M", "set Exif.Image.Model TestCam"});
  EXPECT_EQ(upload({plain.string()}).bytes, readFile(plain));
  const fs::path text = scratch_.writeFile("notes.txt", "no image here");
  EXPECT_EQ(upload({text.string()}).bytes, "no image here");
}

TEST_F(UploadShapingTest, ASignalDuringTheUploadRemovesTheCopy) {
  // The photo has a location, so the program has to make a cleaned copy before sending, and that
  // copy is what this test looks for.
  const fs::path source = photo("photo.jpg");
  // Never answers: the run goes on until the signal.
  const std::string script =
      scratch_
          .writeFile("hang.js", "function uploadFile(file) { console.log('sending ' + file.size);"
                                " return new Promise(function () {}); }\n")
          .string();
  ChildProcessOptions options;
  options.arguments = {script, source.string()};
  options.environment = environment();
  // The script's console.log line is looked for in the captured errors, so without this the loop
  // below would never see it.
  options.errors = ErrorStream::capture;
  auto started = ChildProcess::start(TESSARY_UPLOAD_COMMAND, std::move(options));
  ASSERT_TRUE(started.ok()) << started.status().message();
  // The reference points into what started holds, so started has to stay alive until the end of
  // the test.
  ChildProcess& process = **started;
  // The loop ends on the message or after 30 seconds, and the assertion after it tells the two
  // apart. A steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!contains(process.errors(), "sending") && std::chrono::steady_clock::now() < deadline) {
    process.step(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(contains(process.errors(), "sending")) << process.errors();
  // The copy that is being sent, in a directory of the run's own.
  const std::vector<fs::path> copies = filesUnder(temporary_);
  // Fatal, because the next lines index copies[0].
  ASSERT_EQ(copies.size(), 1u);
  // The copy is a person's photo in what may be a shared temporary directory, so only its owner
  // may read the file or enter its directory.
  EXPECT_EQ(permissionsOf(copies[0]), 0600u);
  EXPECT_EQ(permissionsOf(copies[0].parent_path()), 0700u);

  process.signal(SIGTERM);
  // A shell reports death by a signal as 128 plus its number, and SIGTERM is 15: 128 + 15 = 143.
  // Waiting first also makes sure the process has ended before the directory is checked for
  // leftovers.
  EXPECT_EQ(process.wait().shellStatus(), 143);
  EXPECT_TRUE(fs::is_empty(temporary_));
}

TEST_F(UploadShapingTest, AnImageExiv2CannotReadGoesAsItIsAndVerboseSaysSo) {
  // Only the name says JPEG. Unreadable metadata must not stop the upload, so both runs exit with
  // 0, and only the -v run mentions it.
  const fs::path broken = scratch_.writeFile("broken.jpg", "not an image at all");
  const ProcessResult quiet = run({broken.string()});
  EXPECT_EQ(quiet.exitStatus, 0) << quiet.standardError;
  EXPECT_FALSE(contains(quiet.standardError, "metadata")) << quiet.standardError;
  const ProcessResult verbose = run({"-v", broken.string()});
  EXPECT_EQ(verbose.exitStatus, 0) << verbose.standardError;
  EXPECT_TRUE(contains(verbose.standardError, broken.string() + ": its metadata was left as it is"))
      << verbose.standardError;
}

TEST_F(UploadShapingTest, AScreenshotLosesItsLocationAndOneWithoutMetadataGoesUntouched) {
  const fs::path located = photo("located.png");
  // The dash makes the program take the picture from standard input, so there is no file name to
  // go by and the location has to be found in the bytes.
  const Fetched fetched = upload({"--screenshot", "-"}, readFile(located));
  EXPECT_FALSE(contains(metadataOf(fetched.file), "GPS"));
  EXPECT_EQ(decode(fetched.file), decode(located));

  const fs::path plain = photo("plain.png", {});
  EXPECT_EQ(upload({"--screenshot", plain.string()}).bytes, readFile(plain));

  const Fetched converted = upload({"--screenshot", plain.string(), "--convert", "webp"});
  EXPECT_EQ(converted.contentType, "image/webp");
  // The served name follows the new format, although the source was called plain.png.
  EXPECT_TRUE(converted.name.ends_with(".webp")) << converted.name;
}

TEST_F(UploadShapingTest, ConversionGivesTheFormatSizeAndContentTypeAsked) {
  // 40 × 30 on its side: 30 × 40 upright.
  const fs::path source = photo("photo.jpg");
  struct Case {
    std::vector<std::string> options;
    std::string extension;
    std::string contentType;
    int width;
    int height;
  };
  // The size limit applies to the longer side of the upright picture, and the shorter side
  // follows. With 20, 30 × 40 becomes 15 × 20; with 10, the width would be 7.5 and is rounded to
  // 8. The last two cases name no format, so the JPEG stays a JPEG.
  const std::vector<Case> cases = {
      {{"--convert", "webp", "--quality", "80"}, ".webp", "image/webp", 30, 40},
      {{"--convert", "png", "--max-size", "20"}, ".png", "image/png", 15, 20},
      {{"--max-size", "10"}, ".jpg", "image/jpeg", 8, 10},
      {{"--max-size", "4000"}, ".jpg", "image/jpeg", 30, 40},  // never enlarged
  };
  for (const Case& test : cases) {
    // Reads two options, so every case needs at least that many.
    SCOPED_TRACE(test.options[0] + " " + test.options[1]);
    std::vector<std::string> arguments = test.options;
    arguments.push_back(source.string());
    const Fetched fetched = upload(arguments);
    EXPECT_TRUE(fetched.name.ends_with(test.extension)) << fetched.name;
    EXPECT_EQ(fetched.contentType, test.contentType);
    const DecodedImage decoded = decode(fetched.file);
    EXPECT_EQ(decoded.width, test.width);
    EXPECT_EQ(decoded.height, test.height);
    EXPECT_FALSE(contains(metadataOf(fetched.file), "GPS"));
  }

  const fs::path text = scratch_.writeFile("notes.txt", "no image here");
  // A conversion asked for on the command line must not be dropped silently, so a file that is no
  // image is refused with status 2. A default conversion from config.json lets the same file
  // through, as a later test checks.
  const ProcessResult refused = run({"--convert", "webp", text.string()});
  EXPECT_EQ(refused.exitStatus, 2);
  EXPECT_TRUE(contains(refused.standardError, "cannot upload " + text.string() + ": it is not an image"))
      << refused.standardError;
  // An unknown format, a quality below the range of 1 to 100, a number with a unit after it, and
  // two options that contradict each other. Each is refused although the photo itself is fine.
  for (const std::vector<std::string>& wrong : std::vector<std::vector<std::string>>{
           {"--convert", "gif"}, {"--quality", "0"}, {"--max-size", "12px"}, {"--strip-metadata", "--keep-metadata"}}) {
    std::vector<std::string> arguments = wrong;
    arguments.push_back(source.string());
    EXPECT_EQ(run(arguments).exitStatus, 2) << wrong[0];
  }
}

// Answers at once with a URL that needs escaping in every format.
constexpr std::string_view kAnsweringScript =
    "function uploadFile(file) { return 'https://files.example.test/a_b(1)?x=1&y=\"2\"'; }\n";

TEST_F(UploadShapingTest, EachCopyFormatIsWhatThePasteGets) {
  // Xvfb picks a free display number and writes it to standard output.
  ServerProcess display("Xvfb", {"-displayfd", "1", "-nolisten", "tcp"}, scratch_.path() / "xvfb.log");
  // Xvfb writes the number once it is ready for clients, so reading the line also waits for the
  // display.
  const std::optional<std::string> number = display.readLine();
  ASSERT_TRUE(number) << readFile(scratch_.path() / "xvfb.log");
  // The local copy hides the method of the same name, hence this->. It adds the display, and both
  // the program and xclip must get it, or they would not share a clipboard.
  std::vector<std::string> environment = this->environment();
  environment.insert(environment.end(), {"DISPLAY=:" + *number, "WAYLAND_DISPLAY="});
  const std::string script = scratch_.writeFile("answer.js", std::string(kAnsweringScript)).string();
  const fs::path image = photo("my photo.jpg", {});
  // The square brackets would end a Markdown label or look like a BBCode tag, so this name tests
  // the escaping of labels as the URL tests that of links.
  const fs::path text = scratch_.writeFile("notes [1].txt", "text");

  struct Case {
    std::vector<std::string> options;
    fs::path file;
    std::string pasted;
  };
  const std::string url = "https://files.example.test/a_b(1)?x=1&y=\"2\"";
  // An image gives the embedding form and any other file a link. Markdown turns ( and ) into %28
  // and %29, since a bare ) could end the link early, and puts a backslash before brackets in the
  // label. HTML writes & as &amp; and the quotes as &quot;. BBCode writes the quotes as %22. After
  // a conversion the label carries the new extension, my photo.webp.
  const std::vector<Case> cases = {
      {{"--copy"}, image, url},
      {{"--copy-as", "url"}, text, url},
      {{"--copy-as", "markdown"}, image, "![my photo.jpg](https://files.example.test/a_b%281%29?x=1&y=\"2\")"},
      {{"--copy-as", "markdown"}, text, "[notes \\[1\\].txt](https://files.example.test/a_b%281%29?x=1&y=\"2\")"},
      {{"--copy-as", "markdown", "--convert", "webp"},
       image,
       "![my photo.webp](https://files.example.test/a_b%281%29?x=1&y=\"2\")"},
      {{"--copy-as", "html"},
       image,
       "<img src=\"https://files.example.test/a_b(1)?x=1&amp;y=&quot;2&quot;\" alt=\"my photo.jpg\">"},
      {{"--copy-as", "html"},
       text,
       "<a href=\"https://files.example.test/a_b(1)?x=1&amp;y=&quot;2&quot;\">notes [1].txt</a>"},
      {{"--copy-as", "bbcode"}, image, "[img]https://files.example.test/a_b(1)?x=1&y=%222%22[/img]"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.options.back() + " " + test.file.filename().string());
    std::vector<std::string> arguments = test.options;
    arguments.insert(arguments.end(), {script, test.file.string()});
    const ProcessResult result =
        runProcess(TESSARY_UPLOAD_COMMAND, arguments, "", std::chrono::seconds(60), environment);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    // Standard output keeps the URL alone.
    EXPECT_EQ(result.standardOutput, url + "\n");
    // On X11 the clipboard's content is served by a living client, so this paste, made after the
    // upload command has exited, also shows that the content outlives the run.
    const ProcessResult pasted =
        runProcess("/usr/bin/xclip", {"-selection", "clipboard", "-o"}, "", std::chrono::seconds(20), environment);
    EXPECT_EQ(pasted.standardOutput, test.pasted);
  }

  // The form from config.json, unless the run asks for another.
  writeConfig(R"({"copyAs": "bbcode"})");
  // A bare --copy takes the BBCode form from the file, while --copy-as=url wins over it. Inside
  // the tag the label's [1] becomes (1), because square brackets there could be read as another
  // tag.
  for (const auto& [option, pasted] : std::vector<std::pair<std::string, std::string>>{
           {"--copy", "[url=https://files.example.test/a_b(1)?x=1&y=%222%22]notes (1).txt[/url]"},
           {"--copy-as=url", url}}) {
    const ProcessResult result =
        runProcess(TESSARY_UPLOAD_COMMAND, {option, script, text.string()}, "", std::chrono::seconds(60), environment);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(runProcess("/usr/bin/xclip", {"-selection", "clipboard", "-o"}, "", std::chrono::seconds(20), environment)
                  .standardOutput,
              pasted);
  }
}

TEST_F(UploadShapingTest, DefaultsComeFromTheDestinationThenConfigJsonAndOptionsWinOverBoth) {
  const fs::path source = photo("photo.jpg");
  const std::string before = readFile(source);
  writeConfig(R"({"metadata": "keep", "convert": "webp"})");
  // The location has to survive the change of format as well: metadata set to keep applies to the
  // converted file too.
  const Fetched kept = upload({source.string()});
  EXPECT_TRUE(kept.name.ends_with(".webp")) << kept.name;
  EXPECT_TRUE(contains(metadataOf(kept.file), "GPS"));
  // The option wins over "metadata": "keep" for this run, and TestCam goes.
  EXPECT_FALSE(contains(metadataOf(upload({"--strip-metadata", source.string()}).file), "TestCam"));
  // A default conversion leaves a file that is no image as it is.
  const fs::path text = scratch_.writeFile("notes.txt", "no image here");
  EXPECT_EQ(upload({text.string()}).bytes, "no image here");

  // Saves a destination called photos, built on demo-host, with the given options as its defaults.
  // The host's address is stored with it, so a later run needs only --to photos.
  const auto destination = [&](const std::vector<std::string>& options) {
    std::vector<std::string> arguments = {"destination", "add",   "photos",
                                          "demo-host",   "--set", "baseUrl=" + host_.baseUrl()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return runProcess(TESSARY_UPLOAD_COMMAND, arguments, "", std::chrono::seconds(60), environment());
  };
  ASSERT_EQ(destination({"--strip-metadata", "--convert", "png", "--max-size", "20"}).exitStatus, 0);
  // run() would add the script and the address itself, so the program is called directly.
  // config.json still says keep and webp here; a PNG without TestCam therefore shows that the
  // destination's defaults come before the file's.
  const ProcessResult viaDestination = runProcess(TESSARY_UPLOAD_COMMAND, {"--to", "photos", source.string()}, "",
                                                  std::chrono::seconds(60), environment());
  ASSERT_EQ(viaDestination.exitStatus, 0) << viaDestination.standardError;
  const std::string url = viaDestination.standardOutput.substr(0, viaDestination.standardOutput.find('\n'));
  auto served = host_.client().Get(url.substr(host_.baseUrl().size()));
  ASSERT_TRUE(served && served->status == 200) << url;
  EXPECT_EQ(served->get_header_value("Content-Type"), "image/png");
  const fs::path fetched = scratch_.writeFile("from-destination.png", served->body);
  EXPECT_FALSE(contains(metadataOf(fetched), "TestCam"));
  // The upright 30 × 40 picture limited to 20 becomes 15 × 20.
  EXPECT_EQ(decode(fetched).height, 20);
  EXPECT_EQ(readFile(source), before);

  // Wrong defaults are refused when the destination is saved, with the same status as wrong
  // options on an upload.
  EXPECT_EQ(destination({"--convert", "gif"}).exitStatus, 2);
  EXPECT_EQ(destination({"--strip-metadata", "--keep-metadata"}).exitStatus, 2);

  // Only a file above the size asked is converted; a smaller one still loses its location.
  writeConfig(R"({"convert": "webp", "convertAbove": 1000000})");
  // writeConfig has replaced the whole file, so the earlier "metadata": "keep" is gone and the
  // location is removed by default again.
  const Fetched small = upload({source.string()});
  EXPECT_TRUE(small.name.ends_with(".jpg")) << small.name;
  EXPECT_FALSE(contains(metadataOf(small.file), "GPS"));
  // The option lowers the limit from 1000000 to 100, which the same photo exceeds, so now it is
  // converted.
  EXPECT_TRUE(upload({"--convert-above", "100", source.string()}).name.ends_with(".webp"));

  // An animation keeps its frames under a default conversion, and is refused when one is asked.
  const fs::path animation = scratch_.path() / "moving.webp";
  writeTestAnimation(animation, 20, 10, 3);
  writeConfig(R"({"convert": "png"})");
  // A PNG made from one frame would lose the movement, so the default gives way and the bytes
  // arrive unchanged.
  EXPECT_EQ(upload({animation.string()}).bytes, readFile(animation));
  const ProcessResult asked = run({"--convert", "png", animation.string()});
  EXPECT_EQ(asked.exitStatus, 2);
  EXPECT_TRUE(contains(asked.standardError, "an animation of 3 frames")) << asked.standardError;

  // A value that cannot be read is said and left out; the upload goes on.
  writeConfig(R"({"quality": "high", "metadata": true})");
  // Both values have the wrong type, and each gets its own message. Unlike a wrong option on the
  // command line, which ends with status 2, a wrong setting in the file does not stop the upload.
  const ProcessResult refused = run({text.string()});
  EXPECT_EQ(refused.exitStatus, 0) << refused.standardError;
  EXPECT_TRUE(contains(refused.standardError, "\"quality\" in " + (scratch_.path() / "config").string() +
                                                  "/tessary-upload/config.json takes a whole number from 1 to 100; "
                                                  "it is left out"))
      << refused.standardError;
  EXPECT_TRUE(contains(refused.standardError, "\"metadata\" in ")) << refused.standardError;
}

TEST_F(UploadShapingTest, TheQrCodeIsDrawnOnATerminalOnly) {
  const fs::path text = scratch_.writeFile("notes.txt", "text");
  // Both runs below use the same arguments, so only the terminal can account for the difference in
  // output.
  const std::vector<std::string> arguments = {"--qr", "--set", "baseUrl=" + host_.baseUrl(), demoScript(),
                                              text.string()};
  TerminalProcess terminal(TESSARY_UPLOAD_COMMAND, arguments, environment());
  ASSERT_TRUE(terminal.started());
  const int status = terminal.wait();
  // wait() gives the raw status, which needs the W macros: WEXITSTATUS means something only if
  // WIFEXITED is true.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << terminal.shown();
  // Half blocks, at least a finder pattern's row of them.
  EXPECT_TRUE(contains(terminal.shown(), "\u2580\u2580\u2580\u2580\u2580") ||
              contains(terminal.shown(), "\u2588\u2588\u2588\u2588\u2588"))
      << terminal.shown();
  // The code is drawn in addition to the link, which must still be readable as text.
  EXPECT_TRUE(contains(terminal.shown(), host_.baseUrl() + "/f/")) << terminal.shown();

  const ProcessResult piped =
      runProcess(TESSARY_UPLOAD_COMMAND, arguments, "", std::chrono::seconds(60), environment());
  EXPECT_EQ(piped.exitStatus, 0) << piped.standardError;
  // Here standard error is captured and is no terminal, so neither the upper nor the lower half
  // block may appear in it, even though --qr was given.
  EXPECT_FALSE(contains(piped.standardError, "\u2580")) << piped.standardError;
  EXPECT_FALSE(contains(piped.standardError, "\u2584")) << piped.standardError;
}

}  // namespace
}  // namespace tessary::testing
