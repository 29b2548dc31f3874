#pragma once

// Upload routes for the shared test server, read with cpp-httplib's own multipart parser:
//
//   /upload               POST or PUT. multipart/form-data: parts in wire order; otherwise the raw
//                         body. 200 with "https://files.example.test/" and the file part's file
//                         name (or "raw") when the body was read whole; 400 when the document was
//                         cut short or malformed.
//   /upload/slow?ms=N     as /upload, pausing N ms after every 64 KiB it reads.
//   /upload/close-after?bytes=N
//                         reads about N bytes of the body, then shuts the connection down without
//                         an answer.
//   /upload/stall         reads nothing of the body until the server stops.
//
// The shared /redirect/307?to=/upload reads a body whole before it redirects.
//
// Usage: UploadRoutes routes; TestServer server(routes.adder());

#include <httplib.h>

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/test_server.h"

namespace tessary::testing {

struct ReceivedPart {
  std::string name;
  std::string fileName;  // "" for a text field
  std::string contentType;
  std::string content;
};

struct ReceivedUpload {
  std::string method;
  std::string path;
  httplib::Headers headers;
  bool multipart = false;
  std::vector<ReceivedPart> parts;  // multipart: in wire order
  std::string body;                 // otherwise: the raw body
  bool complete = false;            // read whole, and a well-formed document when multipart
  std::size_t bytesRead = 0;        // of the body, as the route read it

  std::string header(const std::string& name) const;
};

// The names of the header fields beyond those that the URL layer sends with every request (Host,
// Content-Length, User-Agent, Accept, Accept-Encoding): for a raw upload, the script's own.
std::set<std::string> fieldsBeyondEveryRequests(const httplib::Headers& headers);

// An upload script whose uploadFile sends the file to `url` (a multipart POST) and answers with the
// reply's body, or rejects with the error.
std::string uploadFileScript(const std::string& url);

class UploadRoutes {
 public:
  TestServer::RouteAdder adder();

  // Every upload that reached a route, in the order the routes finished reading.
  std::vector<ReceivedUpload> uploads() const;

 private:
  void add(httplib::Server& server, TestServer& self);
  void store(ReceivedUpload upload);

  mutable std::mutex lock_;  // guards uploads_
  std::vector<ReceivedUpload> uploads_;
};

}  // namespace tessary::testing
