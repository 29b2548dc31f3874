// A JSON API with a bearer token: the file goes as multipart/form-data in the field "media", and
// the service answers with JSON of the form {"data": {"link": "https://..."}}.

var baseUrl = "https://api.example.com";
// Your personal access token, as the service's settings page shows it.
var apiToken = "YOUR-TOKEN";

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

function uploadFile(file) {
  var headers = {
    Authorization: "Bearer " + apiToken,
    Accept: "application/json",
  };
  var fields = { title: file.fileName };
  if (file.text !== undefined) {
    fields.description = file.text;
  }
  return uploadWithPromise(baseUrl + "/v1/media", "POST", headers, file.path, {
    field: "media",
    fields: fields,
  }).then(function (reply) {
    if (reply.status === 401) {
      throw new Error("The token was refused: check apiToken.");
    }
    if (reply.status < 200 || reply.status > 299) {
      throw new Error("The service answered with status " + reply.status + ".");
    }
    var answer = JSON.parse(reply.body);
    if (!answer.data || typeof answer.data.link !== "string") {
      throw new Error("The service's answer holds no link.");
    }
    return answer.data.link;
  });
}
