// The script that `make demo` runs against tessary-demo-host: a multipart upload to /upload,
// answered with {"url": "http://127.0.0.1:PORT/f/NAME", "deletionURL": ..., "deleteToken": ...}.
// The upload reports the file's name and its deletion token (reportUploadDetails' deleteWith), and
// deleteUpload deletes it with DELETE /f/NAME and that token; a file gone already counts as deleted.

//
// @destination tessary-demo-host
// @setting baseUrl default=http://127.0.0.1:8080 — where tessary-demo-host listens (it prints this address when it starts)
// @setting namePattern — the stored file's name: {random:N} (N hex digits), {original} (the file's name without extension), {ext} (its extension, with the dot), {date:FORMAT} (the time in UTC: %Y %y %m %d %H %M %S %j %%), text; no / (else the host's own, a fresh UUID and the extension)
//
// With namePattern the host is asked to store the file under the name it gives (/upload?name=);
// the host takes up to 64 ASCII letters, digits, -, _ and ., and refuses a name it holds already.

var baseUrl = settings.baseUrl;

function uploadFile(file) {
  return new Promise(function (resolve, reject) {
    var asked = settings.namePattern ? "?name=" + encodeURIComponent(patternName(file, new Date(), "the host's folder", false)) : "";
    nativeUploadFile(baseUrl + "/upload" + asked, "POST", {}, file.path, {}, function (error, status, body) {
      if (error !== null) {
        reject(new Error(error));
      } else if (status !== 200) {
        reject(new Error("tessary-demo-host answered with status " + status + ": " + body));
      } else {
        var answer = JSON.parse(body);
        var name = /\/f\/([^\/?#]+)$/.exec(answer.url || "");
        if (name && answer.deleteToken) {
          reportUploadDetails({ deletionURL: answer.deletionURL, deleteWith: { file: name[1], token: answer.deleteToken } });
        }
        resolve(answer.url);
      }
    });
  });
}

// Deletes the file at the host that baseUrl names now.
function deleteUpload(upload) {
  return new Promise(function (resolve, reject) {
    var reported = upload.deleteWith || {};
    if (!reported.file || !reported.token || !/^[A-Za-z0-9_][A-Za-z0-9_.-]*$/.test(reported.file)) {
      throw "The upload has no deletion token (an upload made before tessary-demo-host gave one), so it cannot be " +
            "deleted from here.";
    }
    var headers = { "X-Delete-Token": reported.token };
    nativeHTTPRequest(baseUrl + "/f/" + reported.file, "DELETE", headers, null, function (error, status, body) {
      if (error !== null) {
        reject(new Error(error));
      } else if ((status < 200 || status > 299) && status !== 404) {
        reject(new Error("tessary-demo-host refused the deletion with status " + status + ": " + body));
      } else {
        resolve(upload.url);
      }
    });
  });
}
