/*
 * Implements a SecretVault over one JSON document. Storing, looking up and removing all start with
 * read(), which turns the file into nested maps; the two that change something then hand the
 * changed maps to write(), which replaces the file. Nothing is cached between calls, so the path
 * is the only state, and a failed read ends a change before anything is written.
 */
#include <simdjson.h>

#include <fstream>
#include <map>
#include <sstream>

#include "destinations/secret_store.h"
#include "files/private_file.h"
#include "files/user_directories.h"
#include "protocol/json_writer.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

using Secrets = std::map<std::string, std::map<std::string, std::string>, std::less<>>;

// The file holds one object: each destination's name to an object of its secrets by setting.
// The whole file is read for each call and written whole for each change: it is small, and
// another run may have changed it in between. Changes are made under the destinations' lock.
class FileVault final : public SecretVault {
 public:
  explicit FileVault(fs::path file) : file_(std::move(file)) {}

  std::string where() const override { return file_.string(); }

  Status store(std::string_view destination, std::string_view setting, std::string_view value) override {
    auto secrets = read();
    // Going on with an empty map after a failed read would write a file that holds this one secret
    // and has lost the others.
    if (!secrets.ok()) return secrets.status();
    (*secrets)[std::string(destination)][std::string(setting)] = value;
    return write(*secrets);
  }

  Result<std::optional<std::string>> lookup(std::string_view destination, std::string_view setting) override {
    auto secrets = read();
    if (!secrets.ok()) return secrets.status();
    auto kept = secrets->find(destination);
    if (kept == secrets->end()) return std::optional<std::string>();
    // The outer map's std::less<> lets it be searched by string_view; the inner map has the
    // default comparison, so it needs a std::string.
    auto value = kept->second.find(std::string(setting));
    if (value == kept->second.end()) return std::optional<std::string>();
    return std::optional<std::string>(value->second);
  }

  Status removeAll(std::string_view destination) override {
    auto secrets = read();
    if (!secrets.ok()) return secrets.status();
    auto kept = secrets->find(destination);
    // With nothing to remove there is no write, so a missing file is not created just to forget.
    if (kept == secrets->end()) return {};
    secrets->erase(kept);
    return write(*secrets);
  }

 private:
  // None kept when the file is missing.
  Result<Secrets> read() const {
    std::ifstream in(file_, std::ios::binary);
    if (!in) {
      // The stream does not say why it failed to open, so existence is asked separately: a missing
      // file is an empty vault that the first store can fill, while an existing one is an error.
      std::error_code error;
      if (!fs::exists(file_, error)) return Secrets();
      return Status::ioError("cannot read " + file_.string());
    }
    if (Status safe = checkPrivatePlace(file_); !safe.ok()) return safe;
    std::ostringstream text;
    text << in.rdbuf();
    const std::string document = text.str();
    const Status malformed = Status::invalidArgument(file_.string() + " is not an object of destinations' secrets");
    simdjson::dom::parser parser;
    simdjson::dom::object root;
    // Text that does not parse and a root that is no object both end here, and so does an empty
    // file, which is not taken for one without secrets.
    if (parser.parse(document).get_object().get(root) != simdjson::SUCCESS) return malformed;
    Secrets secrets;
    for (auto destination : root) {
      simdjson::dom::object settings;
      if (destination.value.get_object().get(settings) != simdjson::SUCCESS) return malformed;
      // A repeated name adds to the same entry and the later value wins: {"a": {"x": "1"}, "a":
      // {"x": "2"}} leaves "2" for x.
      auto& kept = secrets[std::string(destination.key)];
      for (auto setting : settings) {
        std::string_view value;
        if (setting.value.get_string().get(value) != simdjson::SUCCESS) return malformed;
        // The views point into the parser's memory, which goes when read() returns, so both key
        // and value are copied.
        kept[std::string(setting.key)] = value;
      }
    }
    return secrets;
  }

  Status write(const Secrets& secrets) const {
    std::string document;
    JsonObjectWriter writer(document);
    for (const auto& [destination, settings] : secrets) writer.textMap(destination, settings);
    writer.close();
    document.push_back('\n');
    return writePrivateFile(file_, document);
  }

  fs::path file_;
};

}  // namespace

std::unique_ptr<SecretVault> fileVault(fs::path file) { return std::make_unique<FileVault>(std::move(file)); }

}  // namespace tessary
