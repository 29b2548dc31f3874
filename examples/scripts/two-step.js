// A two-step upload, as storage services with pre-signed URLs do it:
//   1. ask the service for an upload URL (a small JSON request);
//   2. PUT the file's bytes, raw, to that URL;
//   3. tell the service that the upload is complete, and take the final URL from its answer.

var baseUrl = "https://storage.example.com";

// nativeHTTPRequest as a promise: resolves with { status, body }, rejects on a network failure.
function request(url, method, headers, body) {
  return new Promise(function (resolve, reject) {
    nativeHTTPRequest(url, method, headers, body, function (error, status, body) {
      if (error !== null) {
        reject(new Error(error));
      } else {
        resolve({ status: status, body: body });
      }
    });
  });
}

function uploadRaw(url, headers, path) {
  return new Promise(function (resolve, reject) {
    nativeUploadFile(url, "PUT", headers, path, { multipart: false }, function (error, status, body) {
      if (error !== null) {
        reject(new Error(error));
      } else {
        resolve({ status: status, body: body });
      }
    });
  });
}

function expectSuccess(step, reply) {
  if (reply.status < 200 || reply.status > 299) {
    throw new Error(step + " failed with status " + reply.status + ".");
  }
  return reply;
}

function uploadFile(file) {
  var json = { "Content-Type": "application/json" };
  var ticket;
  return request(baseUrl + "/uploads", "POST", json,
                 JSON.stringify({ name: file.fileName, type: file.mimeType, size: file.size }))
    .then(function (reply) {
      ticket = JSON.parse(expectSuccess("Asking for an upload URL", reply).body);
      console.log("Upload " + ticket.id + " goes to " + ticket.uploadUrl);
      return uploadRaw(ticket.uploadUrl, { "Content-Type": file.mimeType }, file.path);
    })
    .then(function (reply) {
      expectSuccess("Sending the file", reply);
      return request(baseUrl + "/uploads/" + ticket.id + "/complete", "POST", json, "{}");
    })
    .then(function (reply) {
      return JSON.parse(expectSuccess("Completing the upload", reply).body).url;
    });
}
