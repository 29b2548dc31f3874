#pragma once

// A small local upload host for trying upload scripts: it stores each upload under one directory
// with a fresh name and serves it back with the content type it arrived with, and shortens links.
//
// Routes:
//   POST|PUT /upload[/NAME]  multipart/form-data (the part named "file" is stored) or a raw body;
//                            NAME, when given, is only a hint for the stored file's extension.
//                            With ?name=STORED the file is stored under that name: 400 when it is
//                            not of the shape below, 409 when a file has it already.
//                            Answers {"url":"http://127.0.0.1:PORT/f/STORED",
//                            "deletionURL":"http://127.0.0.1:PORT/delete/STORED?token=TOKEN",
//                            "deleteToken":"TOKEN"}, TOKEN fresh for each upload.
//   GET|HEAD /f/STORED       the stored bytes with their content type, which the browser must not
//                            sniff, in a sandbox with nothing allowed: an uploaded page or
//                            image/svg+xml runs no script on the host's origin.
//   DELETE /f/STORED         with "X-Delete-Token: TOKEN": removes the file (204).
//   GET /delete/STORED?token=TOKEN
//                            the same, as a link (200); a wrong or missing token is 403, a file
//                            that is not there 404.
//   POST /shorten            the link in the field "url" (a form, urlencoded or multipart, or the
//                            query) or as a plain body: answers {"url":"http://127.0.0.1:PORT/s/CODE"},
//                            CODE fresh for each link. Only an http or https URL with a host is
//                            kept; anything else (javascript:, data:, file:) is refused with 400.
//   GET|HEAD /s/CODE         302 to the link kept under CODE; 404 for an unknown CODE.
//
// A body larger than the host's limit is refused with 413 and nothing is stored. A client that
// sends its request head slowly, or nothing, is cut off once its time is up, and others are
// served meanwhile on threads of their own.
//
// Stored names are generated here, or asked for by ?name= in the shape of the generated ones (up to
// 64 ASCII letters, digits, "-", "_" and ".", without ".."), and a GET only opens names of that
// shape directly inside the directory, so no request reaches a path outside it; an upload never
// replaces a stored file.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace httplib {
class Server;
}

namespace tessary {

class DemoHost {
 public:
  // A limit that keeps a careless or hostile client from filling the disk.
  static constexpr std::uint64_t kDefaultMaxBytes = std::uint64_t{1} << 30;

  // `directory` must exist; content types are kept in its hidden subdirectory ".content-types".
  // Request bodies larger than `maxBytes` are refused.
  explicit DemoHost(std::filesystem::path directory, std::uint64_t maxBytes = kDefaultMaxBytes);
  ~DemoHost();
  DemoHost(const DemoHost&) = delete;
  DemoHost& operator=(const DemoHost&) = delete;

  // Binds 127.0.0.1 on `port` (0 picks a free one) and listens there alone: a port in use is
  // refused, never shared. Returns the bound port, or none with `error` set to why.
  std::optional<int> bind(int port, std::error_code& error);
  // Serves on the calling thread until stop(). Returns false when serving could not go on.
  bool serve();
  // Ends serve(). Safe to call from any thread, also before serve() has started.
  void stop();

 private:
  std::filesystem::path directory_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::atomic<bool> serving_ = false;
  std::atomic<bool> stopRequested_ = false;
};

}  // namespace tessary
