// A screenshot sent as base64 inside a JSON document. uploadImage receives the image as the host
// gives it, possibly with a data-URL header such as "data:image/png;base64,", which this service
// does not want, and the screenshot's file name.
//
// This script has no uploadFile, so it uploads screenshots only.

var baseUrl = "https://shots.example.com";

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

function uploadImage(imageBase64, fileName) {
  var data = imageBase64.replace(/^data:image\/\w+;base64,/, "");
  var document = JSON.stringify({ name: fileName || "screenshot.png", image: data });
  return request(baseUrl + "/api/screenshots", "POST", { "Content-Type": "application/json" }, document)
    .then(function (reply) {
      if (reply.status !== 201 && reply.status !== 200) {
        throw new Error("The service answered with status " + reply.status + ".");
      }
      return JSON.parse(reply.body).url;
    });
}
