// Errors in the service's own words: on a 4xx or 5xx reply the script rejects with the message
// that the service sent (JSON {"error": {"message": ...}}, {"error": "..."}, or plain text), so
// the person uploading reads why, not only a status number.

var baseUrl = "https://files.example.com";

// The service's message for a failed reply, or a sentence with the status when it sent none.
function serviceMessage(status, body) {
  try {
    var answer = JSON.parse(body);
    if (answer && answer.error) {
      if (typeof answer.error === "string") {
        return answer.error;
      }
      if (typeof answer.error.message === "string") {
        return answer.error.message;
      }
    }
  } catch (notJson) {
    // A plain-text answer: used below.
  }
  var text = body.trim();
  return text !== "" ? text : "The service answered with status " + status + ".";
}

function uploadFile(file) {
  return new Promise(function (resolve, reject) {
    nativeUploadFile(baseUrl + "/upload", "POST", {}, file.path, {}, function (error, status, body) {
      if (error !== null) {
        // No answer at all: the network's own description, such as a refused connection.
        reject(new Error("The upload did not reach the service: " + error));
      } else if (status >= 400) {
        // The reason's text becomes the error message as it stands (an Error object would put
        // "Error: " in front of it).
        reject(serviceMessage(status, body));
      } else {
        resolve(JSON.parse(body).url);
      }
    });
  });
}
