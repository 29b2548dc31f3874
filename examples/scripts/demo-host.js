// The script that `make demo` runs against tessary-demo-host: a multipart upload to /upload,
// answered with {"url": "http://127.0.0.1:PORT/f/NAME"}.

//
// @destination tessary-demo-host
// @setting baseUrl default=http://127.0.0.1:8080 — where tessary-demo-host listens (it prints this address when it starts)

var baseUrl = settings.baseUrl;

function uploadFile(file) {
  return new Promise(function (resolve, reject) {
    nativeUploadFile(baseUrl + "/upload", "POST", {}, file.path, {}, function (error, status, body) {
      if (error !== null) {
        reject(new Error(error));
      } else if (status !== 200) {
        reject(new Error("tessary-demo-host answered with status " + status + ": " + body));
      } else {
        resolve(JSON.parse(body).url);
      }
    });
  });
}
