// Uploads into a WebDAV collection (a folder on a file server or a personal cloud) with one PUT and
// Basic authentication.
//
// @destination WebDAV folder
// @setting collectionURL required — the folder to upload into, such as https://cloud.example.com/dav/uploads/
// @setting username required — the user name
// @setting password required secret — the password (an app password, where the server offers them)
// @setting namePattern default={random:16}{ext} — the file's name in the collection: {random:N} (N hex digits), {original} (the file's name without extension), {ext} (its extension, with the dot), {date:FORMAT} (the time in UTC: %Y %y %m %d %H %M %S %j %%), text; no /
// @setting publicBaseURL — where the uploaded files can be read, such as https://files.example.com/u/ (else the file's URL in the collection)
//
// The settings come from the host (try it with tessary-upload --settings FILE.json or --set
// NAME=VALUE; tessary-upload describe webdav.js prints them as JSON). With publicBaseURL the answer
// is it followed by the file's name.
//
// The URL settings take no query (?...), fragment (#...), user name or password (NAME:PASSWORD@), nor
// a . or .. segment in their path: each is refused with a sentence.
//
// The file's name is the one namePattern gives (by default a random part and the file's
// extension, so that no upload replaces another), percent-encoded in its URL; a name with a /, a .
// or .. or no name is refused with a sentence, so that no file lands outside the collection.
// The upload reports the file's URL in the collection (reportUploadDetails' deleteWith), and
// deleteUpload deletes it there with DELETE; a file gone already counts as deleted.
// Use https:// for any server that is not on your own machine: Basic authentication sends the
// password with every request.

var kRequiredSettings = ["collectionURL", "username", "password"];
// How many times the PUT or DELETE, which are the same however often they are sent, is sent again
// after a lost connection, a timeout, 429 or a 5xx: the worker waits between attempts (retries).
var kRetries = 4;

// What to fix, for each status with which a server refuses a PUT.
var kRefusals = {
  401: "The server did not accept the user name and password (401 Unauthorized): check the username and password settings.",
  403: "The server does not let this user write into the collection (403 Forbidden): check the user's rights on collectionURL.",
  404: "The server has no collection at collectionURL (404 Not Found): check the collectionURL setting.",
  409: "The collection at collectionURL does not exist (409 Conflict): create the folder on the server, or correct the setting.",
  507: "The server has no room for the file (507 Insufficient Storage): free some space or raise the user's quota.",
};

// The worker defines settings for a script that declares them, an empty object at the least.
function readSettings() {
  requireSettings(kRequiredSettings);
  var credentials = { credentials: "give them as the username and password settings instead" };
  urlSetting("collectionURL", settings.collectionURL, credentials);
  if (settings.publicBaseURL) urlSetting("publicBaseURL", settings.publicBaseURL, credentials);
  return settings;
}

function uploadFile(file) {
  return new Promise(function (resolve, reject) {
    var config = readSettings();
    var name = encodeURIComponent(patternName(file, new Date(), "the collection", false));
    var url = withSlash(config.collectionURL) + name;
    var headers = {
      "Authorization": "Basic " + base64(config.username + ":" + config.password),
      "Content-Type": file.mimeType || "application/octet-stream",
    };
    nativeUploadFile(url, "PUT", headers, file.path, { multipart: false, retries: kRetries }, function (error, status, body) {
      if (error !== null) {
        reject("Could not reach the WebDAV server: " + error);
      } else if (kRefusals[status]) {
        reject(kRefusals[status]);
      } else if (status < 200 || status > 299) {
        reject("The WebDAV server refused the upload with status " + status + ".");
      } else {
        // The public URL may lie elsewhere: deleteUpload deletes the file by its place in the collection.
        reportUploadDetails({ deleteWith: { resource: url } });
        resolve(config.publicBaseURL ? withSlash(config.publicBaseURL) + name : url);
      }
    });
  });
}

// The file's URL in the collection: the one the upload reported, or for an upload that reported
// none, its URL read back from the collection's or publicBaseURL's address. Only a file directly in
// the collection is taken, so that the password is never sent for another address.
function resourceOf(config, upload) {
  var collection = withSlash(config.collectionURL);
  var resource = upload.deleteWith && upload.deleteWith.resource;
  if (!resource) {
    var publicBase = config.publicBaseURL ? withSlash(config.publicBaseURL) : "";
    if (publicBase && upload.url.indexOf(publicBase) === 0) resource = collection + upload.url.slice(publicBase.length);
    else resource = upload.url;
  }
  var name = resource.indexOf(collection) === 0 ? resource.slice(collection.length) : "";
  if (!/^[^\/?#]+$/.test(name) || /^(\.|%2e){1,2}$/i.test(name)) {
    throw "The upload's file " + resource + " is not in the collection at collectionURL, so it is not deleted: " +
          "the password is sent to the collection only.";
  }
  return resource;
}

// Deletes the uploaded file. A file that is gone already (404) counts as deleted.
function deleteUpload(upload) {
  return new Promise(function (resolve, reject) {
    var config = readSettings();
    var resource = resourceOf(config, upload);
    var headers = { "Authorization": "Basic " + base64(config.username + ":" + config.password) };
    nativeHTTPRequest(resource, "DELETE", headers, null, function (error, status) {
      if (error !== null) {
        reject("Could not reach the WebDAV server: " + error);
      } else if (status === 401) {
        reject(kRefusals[401]);
      } else if (status === 403) {
        reject("The server does not let this user delete from the collection (403 Forbidden): check the user's rights on collectionURL.");
      } else if (status === 405) {
        reject("The server does not delete files in the collection (405 Method Not Allowed): allow DELETE on it.");
      } else if ((status < 200 || status > 299) && status !== 404) {
        reject("The WebDAV server refused the deletion with status " + status + ".");
      } else {
        resolve(upload.url);
      }
    }, { retries: kRetries });
  });
}
