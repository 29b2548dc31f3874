// Uploads to a tus server (the open protocol for resumable uploads, version 1.0 with its creation
// extension): the upload is created with a POST, then the file is sent in chunks of chunkSize bytes
// with PATCH requests. An upload that was interrupted (a cancelled run, a lost connection) is
// resumed by the next run of the same file: the server is asked how much it has (HEAD), and only
// the rest is sent.
//
// @destination tus server
// @setting endpoint required — where the server creates uploads, such as https://tus.example.com/files/
// @setting headerName — a header field sent with every request to authenticate it, such as Authorization (none when not given)
// @setting headerValue secret — the value of that field, such as Bearer TOKEN
// @setting namePattern — the file's name the server is told (its filename metadata): {random:N} (N hex digits), {original} (the file's name without extension), {ext} (its extension, with the dot), {date:FORMAT} (the time in UTC: %Y %y %m %d %H %M %S %j %%), text; no / (else the file's own name)
// @setting chunkSize default=32MiB — the most bytes one request carries, under what a proxy in front takes (bytes, or a number with KiB, MiB or GiB)
//
// The settings come from the host (try it with tessary-upload --settings FILE.json or --set
// NAME=VALUE; tessary-upload describe tus.js prints them as JSON). The answer is the upload's own
// URL on the server (the creation's Location): the server names it. namePattern names the file in
// the upload's filename metadata, which many servers store it under; a name with a /, a . or .. or
// no name is refused with a sentence.
//
// endpoint takes no query (?...), fragment (#...), user name or password (NAME:PASSWORD@), nor a
// . or .. segment in its path: each is refused with a sentence. The header field goes only to the
// endpoint's own server: an upload's address on another server is refused, and so is a request
// that a redirect leads to another server (the header field is not sent there, but the bytes are).
//
// deleteUpload deletes an upload with the protocol's termination extension (DELETE of its address)
// when the server offers it, and says so when it does not.
//
// The HEAD that asks for the offset, the OPTIONS and the DELETE are sent again (up to kRetries
// times, the worker waiting longer each time, as long as a server's Retry-After asks) after a lost
// connection, a timeout, 429 or a 5xx; the creation's POST is not. A chunk that fails so, or meets
// another offset (409), is not sent again as it was: the server may hold part of it, so it is asked
// for its offset after a wait that grows with each failure in a row, and the upload goes on from
// there.
//
// To resume, the script asks the host to keep the upload's address as soon as it is created
// (rememberForResume); a host that does so gives it back as the second argument of uploadFile on
// the next run of the same file. An address the server no longer knows (404, 410 or 403 to the
// HEAD), or one for a file of another size, is dropped and a new upload created.

var kTusVersion = "1.0.0";
// How many times a request that is safe to send again is sent again after a lost connection, a
// timeout, 429 or a 5xx: the worker waits between attempts (retries). The creation's POST is not.
var kRetries = 4;
// The statuses of a chunk after which the server is asked for its offset and the upload goes on:
// 409, the server's offset is not the chunk's (it kept part of one that failed), and those that
// may pass.
var kPassingStatuses = [408, 409, 429, 500, 502, 503, 504];
// The fields the protocol itself sets, which headerName cannot replace.
var kProtocolFields = ["tus-resumable", "upload-length", "upload-offset", "upload-metadata", "content-type",
                       "content-length", "host", "transfer-encoding"];

// scheme://host[:port] in lower case, without the scheme's own port.
function originOf(url) {
  var authority = url.authority.toLowerCase().replace(url.scheme === "https" ? /:443$/ : /:80$/, "");
  return url.scheme + "://" + authority;
}

// The worker defines settings for a script that declares them, an empty object at the least.
function readSettings() {
  requireSettings(["endpoint"]);
  // A token in the query would show wherever the address is printed.
  var endpoint = urlSetting("endpoint", settings.endpoint, {
    credentials: "give them as the headerName and headerValue settings instead",
    query: ": give the address without it, and a token as the headerName and headerValue settings.",
  });
  var headers = { "Tus-Resumable": kTusVersion };
  var name = settings.headerName || "";
  if (name) {
    if (!/^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/.test(name)) {
      throw "The setting headerName is no header field's name: give a name such as Authorization.";
    }
    if (kProtocolFields.indexOf(name.toLowerCase()) >= 0) {
      throw "The setting headerName is " + name + ", which the tus protocol sets itself: give the field that authenticates.";
    }
    if (!settings.headerValue) throw "The setting headerValue is missing: headerName " + name + " needs its value.";
    headers[name] = settings.headerValue;
  } else if (settings.headerValue) {
    throw "The setting headerName is missing: headerValue needs the name of its header field.";
  }
  return {
    endpoint: settings.endpoint,
    endpointURL: endpoint,
    headers: headers,
    chunkBytes: sizeSetting("chunkSize", settings.chunkSize || "32MiB"),
  };
}

// The headers of every request, with `extra` ones.
function headersWith(config, extra) {
  var all = {};
  Object.keys(config.headers).forEach(function (name) { all[name] = config.headers[name]; });
  Object.keys(extra).forEach(function (name) { all[name] = extra[name]; });
  return all;
}

// The server's Location, resolved against the endpoint; refused when it is on another server, which
// would be sent the header field.
function uploadAddress(config, location) {
  var endpoint = config.endpointURL;
  var absolute;
  if (/^https?:\/\//i.test(location)) {
    absolute = location;
  } else if (location.indexOf("//") === 0) {
    absolute = endpoint.scheme + ":" + location;
  } else if (location.charAt(0) === "/") {
    absolute = endpoint.scheme + "://" + endpoint.authority + location;
  } else {
    absolute = endpoint.scheme + "://" + endpoint.authority + endpoint.path.replace(/[^\/]*$/, "") + location;
  }
  var url = splitURL(absolute);
  if (!url || url.authority.indexOf("@") >= 0 || originOf(url) !== originOf(endpoint)) {
    throw "The tus server gave the upload an address on another server (" + location + "), which the request's header " +
          "fields would be sent to: the upload was not sent.";
  }
  return absolute.replace(/#[\s\S]*$/, "");
}

// A sentence when the reply to `what` came from another server than the endpoint's, which a redirect
// leads to: the URL layer keeps the header field from it, but the bytes went there, and the
// endpoint's server holds nothing of them. Null when the endpoint's server answered.
function redirectedElsewhere(config, what, response, outcome) {
  var answered = response && response.url ? splitURL(response.url) : null;
  if (!answered || originOf(answered) === originOf(config.endpointURL)) return null;
  return "The tus server redirected " + what + " to another server (" + response.url + "), which this destination " +
         "does not follow: " + (outcome || "nothing was uploaded.");
}

// What to say of a status the server refused `what` with.
function refusal(what, status) {
  if (status === 401 || status === 403) {
    return "The tus server refused " + what + " (" + status + "): check the headerName and headerValue settings.";
  }
  if (status === 412) {
    return "The server refused " + what + " (412): it does not speak version " + kTusVersion + " of the tus protocol; check the endpoint setting.";
  }
  if (status === 413) {
    return "The tus server refused " + what + " as too large (413): lower the chunkSize setting, or the file is larger than the server takes.";
  }
  return "The tus server refused " + what + " with status " + status + ".";
}

// Creates the upload; resolves with its address, kept by the host for a later run to resume.
function create(config, file) {
  return new Promise(function (resolve, reject) {
    // The name the server is told: namePattern's when it is given, else the file's own.
    var fileName = settings.namePattern ? patternName(file, new Date(), "the server's uploads", false) : file.fileName;
    var metadata = (fileName ? "filename " + base64(fileName) + "," : "") +
                   "filetype " + base64(file.mimeType || "application/octet-stream");
    var headers = headersWith(config, { "Upload-Length": String(file.size), "Upload-Metadata": metadata });
    nativeHTTPRequest(config.endpoint, "POST", headers, "", function (error, status, body, response) {
      if (error !== null) return reject("Could not reach the tus server: " + error);
      var elsewhere = redirectedElsewhere(config, "the creation of the upload", response);
      if (elsewhere) return reject(elsewhere);
      if (status !== 201) return reject(refusal("to create the upload", status));
      var location = response.headers.location;
      if (!location) return reject("The tus server created the upload without saying where it is (no Location).");
      try {
        var address = uploadAddress(config, location);
      } catch (elsewhere) {
        return reject(elsewhere);
      }
      rememberForResume({ location: address });
      resolve(address);
    });
  });
}

// How much of an earlier upload at `address` the server holds; none when that upload is gone or
// was of another file, so that a new one is made. With `backoff`, asked after the wait of that
// retry (the server may still be storing what a failed chunk brought).
function offsetOf(config, file, address, backoff) {
  return new Promise(function (resolve, reject) {
    nativeHTTPRequest(address, "HEAD", headersWith(config, {}), null, function (error, status, body, response) {
      if (error !== null) return reject("Could not reach the tus server: " + error);
      var elsewhere = redirectedElsewhere(config, "the question how much of the upload it holds", response);
      if (elsewhere) return reject(elsewhere);
      if (status === 404 || status === 410 || status === 403) return resolve(null);
      if (status < 200 || status > 299) return reject(refusal("to say how much of the upload it holds", status));
      var offset = response.headers["upload-offset"];
      var length = response.headers["upload-length"];
      if (!/^[0-9]+$/.test(offset || "") || Number(offset) > file.size || (length !== undefined && Number(length) !== file.size)) {
        return resolve(null);
      }
      resolve(Number(offset));
    }, { retries: kRetries, backoff: backoff || 0 });
  });
}

// Sends the file from `offset` to its end, one chunk a request; the progress runs over what is sent.
// A chunk that fails (no answer, 409, 429, a 5xx) is not sent again as it was: the server may have
// kept part of it, so it is asked for its offset, after a wait that grows with each failure, and
// the upload goes on from there. Up to kRetries failures in a row with no byte taken in between.
function sendFrom(config, file, address, offset) {
  var start = offset;
  var total = file.size - offset;
  var failures = 0;
  return new Promise(function (resolve, reject) {
    function continueFromServer(failure) {
      if (failures >= kRetries) return reject(failure);
      failures++;
      offsetOf(config, file, address, failures).then(function (held) {
        if (held === null || held < start) return reject("The tus server lost the upload's bytes while they were sent.");
        if (held > offset) failures = 0;  // the server took bytes: the upload moves on
        offset = held;
        sendChunk();
      }, reject);
    }
    function sendChunk() {
      if (offset >= file.size) return resolve(address);
      var length = Math.min(config.chunkBytes, file.size - offset);
      var headers = headersWith(config, { "Upload-Offset": String(offset), "Content-Type": "application/offset+octet-stream" });
      var options = { multipart: false, offset: offset, length: length, progressTotal: total };
      nativeUploadFile(address, "PATCH", headers, file.path, options, function (error, status, body, response) {
        if (error !== null) return continueFromServer("Could not reach the tus server: " + error);
        var elsewhere = redirectedElsewhere(config, "the bytes from " + offset, response);
        if (elsewhere) return reject(elsewhere);
        if (kPassingStatuses.indexOf(status) >= 0) return continueFromServer(refusal("the bytes from " + offset, status));
        if (status !== 204 && status !== 200) return reject(refusal("the bytes from " + offset, status));
        var reached = response.headers["upload-offset"];
        if (!/^[0-9]+$/.test(reached || "") || Number(reached) <= offset || Number(reached) > offset + length) {
          return reject("The tus server took the bytes from " + offset + " but answered with the offset " + reached + ".");
        }
        failures = 0;
        offset = Number(reached);
        sendChunk();
      });
    }
    sendChunk();
  });
}

function uploadFile(file, resume) {
  return new Promise(function (resolve) {
    var config = readSettings();
    var earlier = null;
    if (resume && resume.location) {
      try {
        earlier = uploadAddress(config, resume.location);
      } catch (elsewhere) {
        earlier = null;  // kept for another endpoint's server
      }
    }
    var start = earlier === null ? Promise.resolve(null) : offsetOf(config, file, earlier);
    resolve(start.then(function (offset) {
      if (offset !== null) return sendFrom(config, file, earlier, offset);
      return create(config, file).then(function (address) { return sendFrom(config, file, address, 0); });
    }));
  });
}

// Whether the server offers `extension` (its OPTIONS answer's Tus-Extension).
function offers(config, extension) {
  return new Promise(function (resolve, reject) {
    nativeHTTPRequest(config.endpoint, "OPTIONS", headersWith(config, {}), null, function (error, status, body, response) {
      if (error !== null) return reject("Could not reach the tus server: " + error);
      if (status < 200 || status > 299) return reject(refusal("to say what it offers", status));
      var offered = (response.headers["tus-extension"] || "").split(",").map(function (name) { return name.trim(); });
      resolve(offered.indexOf(extension) >= 0);
    }, { retries: kRetries });
  });
}

// Deletes the upload at its address with the termination extension, when the server offers it. An
// upload the server no longer knows (404 or 410) counts as deleted.
function deleteUpload(upload) {
  return new Promise(function (resolve) {
    var config = readSettings();
    var address = uploadAddress(config, upload.url);
    resolve(offers(config, "termination").then(function (offered) {
      if (!offered) {
        throw "The tus server does not offer deletion (the termination extension), so the upload cannot be deleted " +
              "from here.";
      }
      return new Promise(function (deleted, reject) {
        nativeHTTPRequest(address, "DELETE", headersWith(config, {}), null, function (error, status, body, response) {
          if (error !== null) return reject("Could not reach the tus server: " + error);
          var elsewhere = redirectedElsewhere(config, "the deletion", response, "the upload was not deleted.");
          if (elsewhere) return reject(elsewhere);
          if ((status < 200 || status > 299) && status !== 404 && status !== 410) {
            return reject(refusal("to delete the upload", status));
          }
          deleted(upload.url);
        }, { retries: kRetries });
      });
    }));
  });
}
