/*
 * Registers four upload paths on the shared test server, each for POST and PUT, and keeps what
 * arrived so that a test can compare it with what was sent. One handler serves them all: it reads
 * the body piece by piece, and a shared step after each piece decides whether to go on, pause,
 * stall or drop the connection. The finished record is stored under the lock before the response
 * is filled in, so a client that has its answer finds its upload in uploads(). Handlers hold
 * pointers to the routes object, which must therefore outlive the server.
 */
#include "support/upload_routes.h"

#include <chrono>
#include <cstdlib>
#include <functional>

#include "protocol/json_writer.h"

namespace tessary::testing {

namespace {

constexpr std::size_t kSlowReadStep = 65536;

// An absent parameter gives 0, which the handler takes as switched off; std::stoull throws on text
// that does not start with a number.
std::size_t sizeParameter(const httplib::Request& request, const char* name) {
  return request.has_param(name) ? static_cast<std::size_t>(std::stoull(request.get_param_value(name))) : 0;
}

}  // namespace

std::string ReceivedUpload::header(const std::string& name) const {
  auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

// Matches names case-sensitively, so "host" would be reported although "Host" is not; repeated
// fields appear once.
std::set<std::string> fieldsBeyondEveryRequests(const httplib::Headers& headers) {
  static const std::set<std::string> kEveryRequests = {"Host", "Content-Length", "User-Agent", "Accept",
                                                       "Accept-Encoding"};
  std::set<std::string> names;
  for (const auto& [name, value] : headers) {
    if (!kEveryRequests.count(name)) names.insert(name);
  }
  return names;
}

TestServer::RouteAdder UploadRoutes::adder() {
  return [this](httplib::Server& server, TestServer& self) { add(server, self); };
}

std::vector<ReceivedUpload> UploadRoutes::uploads() const {
  std::lock_guard guard(lock_);
  return uploads_;
}

void UploadRoutes::store(ReceivedUpload upload) {
  std::lock_guard guard(lock_);
  uploads_.push_back(std::move(upload));
}

void UploadRoutes::add(httplib::Server& server, TestServer& self) {
  // Reads the body as the route's query asks; `consumed` sees every piece and may end the read.
  auto handler = [this, &self](const httplib::Request& request, httplib::Response& response,
                               const httplib::ContentReader& reader) {
    const std::size_t pauseMs = sizeParameter(request, "ms");
    const std::size_t closeAfter = sizeParameter(request, "bytes");
    const bool stall = request.path == "/upload/stall";
    // Positional: the values follow the field order of ReceivedUpload, so a field added or moved
    // there must be matched here.
    ReceivedUpload upload{request.method, request.path, {}, request.is_multipart_form_data(), {}, {}, false, 0};
    for (const auto& [name, value] : request.headers) {
      if (!isPseudoHeader(name)) {
        upload.headers.emplace(name, value);
      }
    }
    std::size_t nextPause = kSlowReadStep;
    auto consumed = [&](std::size_t count) {
      upload.bytesRead += count;
      if (stall) {
        self.pause(std::chrono::minutes(5));
        return false;
      }
      if (closeAfter > 0 && upload.bytesRead >= closeAfter) {
        self.closeConnection(request.remote_port);
        return false;
      }
      // A loop, since one piece can cross several steps: 150000 bytes at once pause twice, at
      // 65536 and 131072, and leave nextPause at 196608.
      while (pauseMs > 0 && upload.bytesRead >= nextPause) {
        nextPause += kSlowReadStep;
        if (!self.pause(std::chrono::milliseconds(pauseMs))) return false;
      }
      return true;
    };
    if (upload.multipart) {
      upload.complete = reader(
          [&](const httplib::MultipartFormData& part) {
            upload.parts.push_back({part.name, part.filename, part.content_type, {}});
            return true;
          },
          [&](const char* data, std::size_t count) {
            // The parser announces a part before it hands over its content, so back() is the part
            // being read.
            upload.parts.back().content.append(data, count);
            return consumed(count);
          });
    } else {
      upload.complete = reader([&](const char* data, std::size_t count) {
        upload.body.append(data, count);
        return consumed(count);
      });
    }
    std::string fileName = "raw";
    for (const auto& part : upload.parts) {
      // With several file parts, the last one that has a file name wins.
      if (!part.fileName.empty()) fileName = part.fileName;
    }
    // Copied out first, because the next line moves the upload away.
    const bool complete = upload.complete;
    store(std::move(upload));
    response.status = complete ? 200 : 400;
    response.set_content(complete ? "https://files.example.test/" + fileName : "Incomplete upload.", "text/plain");
  };
  for (const char* path : {"/upload", "/upload/slow", "/upload/close-after", "/upload/stall"}) {
    server.Post(path, handler);
    server.Put(path, handler);
  }
}

// Only a non-null error rejects; a 400 reply still resolves with its body. The URL passes through
// jsonQuoted, so a quote in it cannot end the script's literal.
std::string uploadFileScript(const std::string& url) {
  return "function uploadFile(file) {\n"
         "  return new Promise(function (resolve, reject) {\n"
         "    nativeUploadFile(" +
         jsonQuoted(url) +
         ", 'POST', {}, file.path, {}, function (error, status, body) {\n"
         "      if (error !== null) { reject(error); } else { resolve(body); }\n"
         "    });\n"
         "  });\n"
         "}\n";
}

}  // namespace tessary::testing
