// A form upload: the file goes as multipart/form-data in the field "file", and the service answers
// with the uploaded file's URL as the whole body of its reply.

// Where the service lives.
var baseUrl = "https://files.example.com";

// nativeUploadFile as a promise: resolves with { status, body }, rejects on a network failure.
function uploadWithPromise(url, method, headers, path, options) {
  return new Promise(function (resolve, reject) {
    nativeUploadFile(url, method, headers, path, options, function (error, status, body) {
      if (error !== null) {
        reject(new Error(error));
      } else {
        resolve({ status: status, body: body });
      }
    });
  });
}

// Called with the file's description; a screenshot arrives here too, as a temporary PNG file.
function uploadFile(file) {
  console.log("Uploading " + file.fileName + " (" + file.size + " bytes)");
  return uploadWithPromise(baseUrl + "/upload", "POST", {}, file.path, {
    field: "file",
    fields: { expires: "7d" },
  }).then(function (reply) {
    if (reply.status !== 200) {
      throw new Error("The service answered with status " + reply.status + ".");
    }
    return reply.body.trim();
  });
}
