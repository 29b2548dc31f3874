// Uploads to an S3-compatible object store: the big clouds' object storage, or a server of your own
// that speaks the same API. The file is sent raw with one PUT, or, when it is larger than
// multipartThreshold, as a multipart upload whose parts go up side by side; every request is signed
// with Signature Version 4.
//
// @destination S3-compatible storage
// @setting endpoint required — the service's address, such as https://s3.eu-west-1.amazonaws.com or http://192.168.1.20:9000
// @setting region required — the region that requests are signed for, such as eu-west-1 (self-hosted servers mostly use us-east-1)
// @setting bucket required — the bucket to upload into
// @setting accessKeyId required — the access key's id
// @setting secretAccessKey required secret — the access key's secret
// @setting keyPrefix — text before every object's key, such as screenshots/ (none when not given)
// @setting publicBaseURL — where the objects can be read, such as https://cdn.example.com/ (else the object's URL on the endpoint)
// @setting linkExpiry — answer with a link that reads the object for this many seconds (1 to 604800, 7 days), for a private bucket (else the object's plain URL)
// @setting namePattern default={random:16}{ext} — the object's name after keyPrefix: {random:N} (N hex digits), {original} (the file's name without extension), {ext} (its extension, with the dot), {date:FORMAT} (the time in UTC: %Y %y %m %d %H %M %S %j %%), text; a / makes folders
// @setting acl — a canned ACL for the object, such as public-read (else the bucket's own policy decides)
// @setting addressing default=path — path: ENDPOINT/BUCKET/KEY, which every S3-compatible server takes; virtual: BUCKET.HOST/KEY
// @setting multipartThreshold default=64MiB — a file larger than this goes up in parts (bytes, or a number with KiB, MiB or GiB)
// @setting partSize default=16MiB — the size of each part, at least 5MiB; raised when the file would need more than 10,000 parts
// @setting concurrency default=4 — how many parts are sent at once
//
// The settings come from the host (try it with tessary-upload --settings FILE.json or --set
// NAME=VALUE; tessary-upload describe s3.js prints them as JSON). With publicBaseURL the answer is
// it followed by the object's key. With linkExpiry the answer is a presigned GET of the object
// (Signature Version 4 in the query, X-Amz-Expires=linkExpiry), which reads a private bucket's
// object without credentials until it expires, counted from the end of the upload; S3 takes 7 days
// at the most. A presigned link is valid at the endpoint only, so linkExpiry with publicBaseURL is
// refused with a sentence. Path addressing works at an IP address too; virtual addressing
// puts the bucket in the endpoint's host name.
//
// endpoint and publicBaseURL take no query (?...), fragment (#...), user name or password
// (NAME:PASSWORD@), nor a . or .. segment in their path; bucket and keyPrefix no . or .. segment:
// each is refused with a sentence.
//
// The object's key is keyPrefix and the name that namePattern gives (by default a random part and
// the file's extension); a name with a . or .. folder, an empty folder or no name is refused with a
// sentence, so that no object lands outside keyPrefix. The body is not hashed
// (x-amz-content-sha256: UNSIGNED-PAYLOAD), since a script cannot read the file.
//
// A multipart upload starts with CreateMultipartUpload, sends the parts (each a range of the file,
// partSize bytes but the last) with concurrency of them in flight, and completes with their ETags
// in order. S3 takes parts of 5 MiB at the least (but the last) and 10,000 parts at the most, so a
// smaller partSize is refused with a sentence, and one that would need more parts is raised to the
// smallest whole number of MiB that fits. When a part fails, the parts in flight are let finish and
// the upload is aborted (AbortMultipartUpload), so that no unfinished upload is left to bill; the
// answer is the same URL as for one PUT.
//
// A PUT, each part and each DELETE is sent again (up to kRetries times, the worker waiting longer
// each time, as long as a server's Retry-After asks) after a lost connection, a timeout, 429 or a
// 5xx; CreateMultipartUpload and CompleteMultipartUpload are not.
//
// The upload reports its bucket and key (reportUploadDetails' deleteWith), and deleteUpload sends a
// signed DELETE of that object with the settings of the time of deletion. For an upload that
// reported none, the key is read back from its URL when the URL lies under the bucket's address or
// publicBaseURL.

var kRequiredSettings = ["endpoint", "region", "bucket", "accessKeyId", "secretAccessKey"];
var kSmallestPartBytes = 5 * kMebibyte;
var kMostParts = 10000;
// How many times a step that is safe to send again (a PUT, a part, a DELETE) is sent again after a
// lost connection, a timeout, 429 or a 5xx: the worker waits between attempts (retries).
var kRetries = 4;
var kLongestLinkSeconds = 7 * 24 * 60 * 60;

// ---- SHA-256 and HMAC-SHA256, on arrays of bytes ----------------------------------------------

var kRoundConstants = [
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
];

function sha256(bytes) {
  var hash = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19];
  var message = bytes.slice();
  var bitLength = bytes.length * 8;
  message.push(0x80);
  while (message.length % 64 !== 56) message.push(0);
  for (var shift = 56; shift >= 0; shift -= 8) message.push(Math.floor(bitLength / Math.pow(2, shift)) & 0xff);
  var words = new Array(64);
  for (var block = 0; block < message.length; block += 64) {
    for (var t = 0; t < 16; t++) {
      var at = block + t * 4;
      words[t] = (message[at] << 24) | (message[at + 1] << 16) | (message[at + 2] << 8) | message[at + 3];
    }
    for (t = 16; t < 64; t++) {
      var w15 = words[t - 15], w2 = words[t - 2];
      var s0 = ((w15 >>> 7) | (w15 << 25)) ^ ((w15 >>> 18) | (w15 << 14)) ^ (w15 >>> 3);
      var s1 = ((w2 >>> 17) | (w2 << 15)) ^ ((w2 >>> 19) | (w2 << 13)) ^ (w2 >>> 10);
      words[t] = (words[t - 16] + s0 + words[t - 7] + s1) | 0;
    }
    var a = hash[0], b = hash[1], c = hash[2], d = hash[3], e = hash[4], f = hash[5], g = hash[6], h = hash[7];
    for (t = 0; t < 64; t++) {
      var sum1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
      var choice = (e & f) ^ (~e & g);
      var temp1 = (h + sum1 + choice + kRoundConstants[t] + words[t]) | 0;
      var sum0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
      var majority = (a & b) ^ (a & c) ^ (b & c);
      var temp2 = (sum0 + majority) | 0;
      h = g; g = f; f = e; e = (d + temp1) | 0; d = c; c = b; b = a; a = (temp1 + temp2) | 0;
    }
    hash[0] = (hash[0] + a) | 0; hash[1] = (hash[1] + b) | 0; hash[2] = (hash[2] + c) | 0; hash[3] = (hash[3] + d) | 0;
    hash[4] = (hash[4] + e) | 0; hash[5] = (hash[5] + f) | 0; hash[6] = (hash[6] + g) | 0; hash[7] = (hash[7] + h) | 0;
  }
  var digest = [];
  for (var i = 0; i < 8; i++) digest.push((hash[i] >>> 24) & 0xff, (hash[i] >>> 16) & 0xff, (hash[i] >>> 8) & 0xff, hash[i] & 0xff);
  return digest;
}

function hmacSha256(key, message) {
  if (key.length > 64) key = sha256(key);
  var inner = [], outer = [];
  for (var i = 0; i < 64; i++) {
    var byte = i < key.length ? key[i] : 0;
    inner.push(byte ^ 0x36);
    outer.push(byte ^ 0x5c);
  }
  return sha256(outer.concat(sha256(inner.concat(message))));
}

function hex(bytes) {
  var text = "";
  for (var i = 0; i < bytes.length; i++) text += (bytes[i] < 16 ? "0" : "") + bytes[i].toString(16);
  return text;
}

// ---- Signature Version 4 -----------------------------------------------------------------------

// RFC 3986's encoding, which the signature's canonical form uses: everything but A-Z a-z 0-9 - . _ ~
function uriEncode(text) {
  return encodeURIComponent(text).replace(/[!'()*]/g, function (c) {
    return "%" + c.charCodeAt(0).toString(16).toUpperCase();
  });
}

function encodeKey(key) {
  return key.split("/").map(uriEncode).join("/");
}

// A query's canonical form, which the request's URL uses too: names in order, names and values
// encoded; a name without a value is written NAME=.
function canonicalQuery(query) {
  return Object.keys(query).sort().map(function (name) { return uriEncode(name) + "=" + uriEncode(query[name]); }).join("&");
}

function amzDateTime(date) {
  return date.toISOString().replace(/[-:]/g, "").replace(/\.\d+/, "");
}

// The credential's scope and the signature of `canonicalRequest` at `dateTime`.
function sign(config, canonicalRequest, dateTime) {
  var day = dateTime.slice(0, 8);
  var scope = day + "/" + config.region + "/s3/aws4_request";
  var stringToSign = ["AWS4-HMAC-SHA256", dateTime, scope, hex(sha256(utf8Bytes(canonicalRequest)))].join("\n");
  var key = hmacSha256(utf8Bytes("AWS4" + config.secretAccessKey), utf8Bytes(day));
  key = hmacSha256(key, utf8Bytes(config.region));
  key = hmacSha256(key, utf8Bytes("s3"));
  key = hmacSha256(key, utf8Bytes("aws4_request"));
  return { scope: scope, signature: hex(hmacSha256(key, utf8Bytes(stringToSign))) };
}

// The Authorization header of a request whose headers are all signed; `query` is canonical.
function authorization(config, method, canonicalPath, query, headers, dateTime) {
  var names = Object.keys(headers).map(function (name) { return name.toLowerCase(); }).sort();
  var lowered = {};
  Object.keys(headers).forEach(function (name) { lowered[name.toLowerCase()] = String(headers[name]).trim(); });
  var canonicalHeaders = names.map(function (name) { return name + ":" + lowered[name] + "\n"; }).join("");
  var signedHeaders = names.join(";");
  var canonicalRequest = [method, canonicalPath, query, canonicalHeaders, signedHeaders, "UNSIGNED-PAYLOAD"].join("\n");
  var signed = sign(config, canonicalRequest, dateTime);
  return "AWS4-HMAC-SHA256 Credential=" + config.accessKeyId + "/" + signed.scope + ", SignedHeaders=" + signedHeaders +
         ", Signature=" + signed.signature;
}

// A GET of the object that anyone holding the URL may send until `seconds` after now: the
// signature is in the query, over the Host header alone.
function presignedURL(config, object, seconds) {
  var dateTime = amzDateTime(new Date());
  var query = {
    "X-Amz-Algorithm": "AWS4-HMAC-SHA256",
    "X-Amz-Credential": config.accessKeyId + "/" + dateTime.slice(0, 8) + "/" + config.region + "/s3/aws4_request",
    "X-Amz-Date": dateTime,
    "X-Amz-Expires": String(seconds),
    "X-Amz-SignedHeaders": "host",
  };
  var canonical = canonicalQuery(query);
  var canonicalRequest = ["GET", object.path, canonical, "host:" + object.host + "\n", "host", "UNSIGNED-PAYLOAD"].join("\n");
  return object.url + "?" + canonical + "&X-Amz-Signature=" + sign(config, canonicalRequest, dateTime).signature;
}

// ---- The upload ---------------------------------------------------------------------------------

// The worker defines settings for a script that declares them, an empty object at the least.
function readSettings() {
  requireSettings(kRequiredSettings);
  var credentials = { credentials: "give the key as the accessKeyId and secretAccessKey settings instead" };
  var endpoint = urlSetting("endpoint", settings.endpoint, credentials);
  if (settings.publicBaseURL) urlSetting("publicBaseURL", settings.publicBaseURL, credentials);
  // The bucket is one segment of the path, and the key's segments are kept as they are written.
  if (hasDotSegment(settings.bucket)) {
    throw "The setting bucket is a dot or two dots, which would send the request outside every bucket: give the bucket's name.";
  }
  if (settings.keyPrefix && hasDotSegment(settings.keyPrefix)) {
    throw "The setting keyPrefix has a . or .. segment, which would store the object under another key than the URL " +
          "names: write the prefix without it.";
  }
  var scheme = endpoint.scheme;
  var addressing = settings.addressing || "path";
  if (addressing !== "path" && addressing !== "virtual") {
    throw "The setting addressing must be path or virtual.";
  }
  if (addressing === "virtual" && /^(\[[0-9a-f:.]+\]|\d+\.\d+\.\d+\.\d+)(:\d+)?$/i.test(endpoint.authority)) {
    throw "The setting addressing is virtual, but the endpoint is an IP address, which has no subdomains: use path addressing.";
  }
  var linkExpiry = 0;
  if (settings.linkExpiry) {
    if (!/^[0-9]{1,7}$/.test(settings.linkExpiry) || Number(settings.linkExpiry) < 1 ||
        Number(settings.linkExpiry) > kLongestLinkSeconds) {
      throw "The setting linkExpiry must be a whole number of seconds from 1 to 604800 (7 days, the longest S3 allows).";
    }
    if (settings.publicBaseURL) {
      throw "The settings linkExpiry and publicBaseURL are both given, but a link that expires is signed for the endpoint " +
            "and cannot be read through publicBaseURL: give one of them.";
    }
    linkExpiry = Number(settings.linkExpiry);
  }
  var partBytes = sizeSetting("partSize", settings.partSize || "16MiB");
  if (partBytes < kSmallestPartBytes) {
    throw "The setting partSize is smaller than 5MiB, the smallest part S3 takes (but the last): give 5MiB or more.";
  }
  var concurrency = settings.concurrency || "4";
  if (!/^[1-9][0-9]{0,3}$/.test(concurrency)) {
    throw "The setting concurrency must be a whole number of parts from 1 to 9999.";
  }
  return {
    multipartThreshold: sizeSetting("multipartThreshold", settings.multipartThreshold || "64MiB"),
    partBytes: partBytes,
    concurrency: Number(concurrency),
    scheme: scheme,
    // The Host header as the request sends it: without the scheme's own port.
    host: endpoint.authority.toLowerCase().replace(scheme === "https" ? /:443$/ : /:80$/, ""),
    basePath: endpoint.path.replace(/\/+$/, ""),
    region: settings.region,
    bucket: settings.bucket,
    accessKeyId: settings.accessKeyId,
    secretAccessKey: settings.secretAccessKey,
    keyPrefix: settings.keyPrefix || "",
    publicBaseURL: settings.publicBaseURL || "",
    linkExpiry: linkExpiry,
    acl: settings.acl || "",
    virtual: addressing === "virtual",
  };
}

function xmlElement(xml, name) {
  var match = new RegExp("<" + name + ">([\\s\\S]*?)</" + name + ">").exec(xml);
  if (!match) return "";
  return match[1].replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&quot;/g, "\"").replace(/&apos;/g, "'")
                 .replace(/&amp;/g, "&");
}

// S3's answer to a refused request (`what` it refused), in its own words when the body is S3's XML
// error.
function refusal(what, status, body) {
  var code = xmlElement(body, "Code");
  var message = xmlElement(body, "Message");
  if (code) {
    return "S3 refused " + what + " with status " + status + ": " + code + (message ? ": " + message : "");
  }
  return "S3 refused " + what + " with status " + status + ".";
}

function xmlText(text) {
  return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

// Where the settings' addressing puts the object `key` of `bucket`, and what every request for it
// carries: its Host, its path, its URL and the URL the upload answers with.
function objectAt(config, bucket, key) {
  var host = config.virtual ? bucket + "." + config.host : config.host;
  var path = config.basePath + (config.virtual ? "" : "/" + uriEncode(bucket)) + "/" + encodeKey(key);
  var url = config.scheme + "://" + host + path;
  var answer = config.publicBaseURL ? config.publicBaseURL.replace(/\/+$/, "") + "/" + encodeKey(key) : url;
  return { bucket: bucket, key: key, host: host, path: path, url: url, answer: answer };
}

// Where a new upload of `file` goes: under keyPrefix, named by namePattern, whose slashes make
// folders.
function objectOf(config, file) {
  var place = config.keyPrefix ? "keyPrefix " + config.keyPrefix : "the bucket";
  return objectAt(config, config.bucket, config.keyPrefix + patternName(file, new Date(), place, true));
}

// The answer of an upload stored as `object`; deleteUpload finds the object by the details it
// reports, whatever publicBaseURL says then.
function uploaded(config, object) {
  reportUploadDetails({ deleteWith: { bucket: object.bucket, key: object.key } });
  return config.linkExpiry ? presignedURL(config, object, config.linkExpiry) : object.answer;
}

// A request for the object: its URL with `query` and its signed header fields, with `extra` ones
// that are sent unsigned (Content-Type), and x-amz-acl when `withAcl`.
function signedRequest(config, object, method, query, extra, withAcl) {
  var dateTime = amzDateTime(new Date());
  var signed = {
    "host": object.host,
    "x-amz-content-sha256": "UNSIGNED-PAYLOAD",
    "x-amz-date": dateTime,
  };
  if (withAcl && config.acl) signed["x-amz-acl"] = config.acl;
  var canonical = canonicalQuery(query);
  var headers = { "x-amz-content-sha256": signed["x-amz-content-sha256"], "x-amz-date": dateTime };
  Object.keys(extra).forEach(function (name) { headers[name] = extra[name]; });
  headers["Authorization"] = authorization(config, method, object.path, canonical, signed, dateTime);
  if (signed["x-amz-acl"]) headers["x-amz-acl"] = signed["x-amz-acl"];
  return { url: object.url + (canonical ? "?" + canonical : ""), headers: headers };
}

function putObject(config, object, file) {
  return new Promise(function (resolve, reject) {
    var request = signedRequest(config, object, "PUT", {}, { "Content-Type": file.mimeType || "application/octet-stream" }, true);
    nativeUploadFile(request.url, "PUT", request.headers, file.path, { multipart: false, retries: kRetries }, function (error, status, body) {
      if (error !== null) {
        reject("Could not reach the S3 endpoint: " + error);
      } else if (status < 200 || status > 299) {
        reject(refusal("the upload", status, body));
      } else {
        resolve(uploaded(config, object));
      }
    });
  });
}

// True when the XML document's root element is `name` (with attributes, such as xmlns, or without).
function hasRootElement(xml, name) {
  var root = /^\s*(?:<\?[\s\S]*?\?>\s*)?(?:<!--[\s\S]*?-->\s*)*<([A-Za-z_][\w.:-]*)[\s\/>]/.exec(xml);
  return root !== null && root[1] === name;
}

// One signed request with a text body for the object; resolves with the reply's body. With
// `result`, a success is only an answer whose root element is that (CompleteMultipartUpload can
// fail after its 200 has been sent: the error is then the body).
function objectRequest(config, object, method, query, extra, body, what, result) {
  return new Promise(function (resolve, reject) {
    var request = signedRequest(config, object, method, query, extra, method === "POST" && "uploads" in query);
    // A DELETE is the same however often it is sent; a POST (starting or completing an upload) is not.
    var options = { retries: method === "DELETE" ? kRetries : 0 };
    nativeHTTPRequest(request.url, method, request.headers, body, function (error, status, reply) {
      if (error !== null) {
        reject("Could not reach the S3 endpoint to " + what + ": " + error);
      } else if (status < 200 || status > 299 || hasRootElement(reply, "Error")) {
        reject(refusal("to " + what, status, reply));
      } else if (result && !hasRootElement(reply, result)) {
        reject(xmlElement(reply, "Code") ? refusal("to " + what, status, reply)
                                         : "S3 answered the request to " + what + " with status " + status + " but without its " +
                                               result + ".");
      } else {
        resolve(reply);
      }
    }, options);
  });
}

// The part size for `size` bytes: partBytes, raised to whole MiB when the parts would be too many.
function partBytesFor(config, size) {
  if (Math.ceil(size / config.partBytes) <= kMostParts) return config.partBytes;
  return Math.ceil(size / kMostParts / kMebibyte) * kMebibyte;
}

// Sends every part, `concurrency` at once, and resolves with their ETags in part order; rejects with
// the first failure once the parts in flight have ended.
function sendParts(config, object, file, uploadId) {
  var partBytes = partBytesFor(config, file.size);
  var count = Math.ceil(file.size / partBytes);
  return new Promise(function (resolve, reject) {
    var etags = [];
    var next = 0;
    var inFlight = 0;
    var failure = null;
    function sendPart(index) {
      var number = index + 1;
      var offset = index * partBytes;
      var request = signedRequest(config, object, "PUT", { partNumber: String(number), uploadId: uploadId }, {}, false);
      var options = { multipart: false, offset: offset, length: Math.min(partBytes, file.size - offset), progressTotal: file.size,
                      retries: kRetries };
      inFlight++;
      nativeUploadFile(request.url, "PUT", request.headers, file.path, options, function (error, status, body, response) {
        inFlight--;
        if (failure === null) {
          var etag = response && response.headers.etag;
          if (error !== null) {
            failure = "Could not reach the S3 endpoint to send part " + number + ": " + error;
          } else if (status < 200 || status > 299) {
            failure = refusal("part " + number + " of the upload", status, body);
          } else if (!etag) {
            failure = "S3 answered part " + number + " of the upload without its ETag.";
          } else {
            etags[index] = etag;
          }
        }
        sendMore();
      });
    }
    function sendMore() {
      while (failure === null && inFlight < config.concurrency && next < count) sendPart(next++);
      if (inFlight > 0) return;
      if (failure !== null) reject(failure); else resolve(etags);
    }
    sendMore();
  });
}

function multipartUpload(config, object, file) {
  var created = objectRequest(config, object, "POST", { uploads: "" }, { "Content-Type": file.mimeType || "application/octet-stream" },
                              "", "start the multipart upload");
  return created.then(function (reply) {
    var uploadId = xmlElement(reply, "UploadId");
    if (!uploadId) throw "S3 started the multipart upload without saying its UploadId.";
    var completion = sendParts(config, object, file, uploadId).then(function (etags) {
      var parts = etags.map(function (etag, index) {
        return "<Part><PartNumber>" + (index + 1) + "</PartNumber><ETag>" + xmlText(etag) + "</ETag></Part>";
      });
      var document = "<CompleteMultipartUpload>" + parts.join("") + "</CompleteMultipartUpload>";
      return objectRequest(config, object, "POST", { uploadId: uploadId }, { "Content-Type": "application/xml" }, document,
                           "complete the multipart upload", "CompleteMultipartUploadResult");
    });
    return completion.then(function () { return uploaded(config, object); }, function (failure) {
      // Nothing is left to bill: the parts sent are dropped.
      return objectRequest(config, object, "DELETE", { uploadId: uploadId }, {}, null, "abort the multipart upload").then(
        function () { throw failure; },
        function (notAborted) {
          throw failure + " The unfinished upload " + uploadId + " could not be aborted, so its parts stay stored: " + notAborted;
        });
    });
  });
}

function uploadFile(file) {
  return new Promise(function (resolve) {
    var config = readSettings();
    var object = objectOf(config, file);
    resolve(file.size > config.multipartThreshold ? multipartUpload(config, object, file) : putObject(config, object, file));
  });
}

// The key of an upload that reported none (a result kept from before the upload reported it): the
// rest of its URL after where the settings put objects, without a presigned link's query.
function keyFromURL(config, url) {
  url = url.replace(/[?#][\s\S]*$/, "");
  var starts = [objectAt(config, config.bucket, "").url];
  if (config.publicBaseURL) starts.unshift(config.publicBaseURL.replace(/\/+$/, "") + "/");
  for (var i = 0; i < starts.length; i++) {
    if (url.indexOf(starts[i]) === 0 && url.length > starts[i].length) {
      try {
        return url.slice(starts[i].length).split("/").map(decodeURIComponent).join("/");
      } catch (e) {
        return "";
      }
    }
  }
  return "";
}

// Deletes the uploaded object with a signed DELETE. S3 answers a DELETE of a key that holds nothing
// as a success, so an object deleted already is deleted again without a word.
function deleteUpload(upload) {
  return new Promise(function (resolve) {
    var config = readSettings();
    var reported = upload.deleteWith || {};
    var bucket = reported.bucket || config.bucket;
    var key = reported.key || keyFromURL(config, upload.url);
    if (!key) {
      throw "The upload's object key is not known, and " + upload.url + " is not under the bucket's address: " +
            "it cannot be deleted with these settings.";
    }
    // A . or .. segment would make the transport send the DELETE to another key, and a bucket is
    // part of the host name in virtual addressing: anything but a bucket's characters could send
    // the signed request elsewhere.
    if (hasDotSegment(key) || hasDotSegment(bucket)) {
      throw "The upload's object key or bucket has a . or .. segment, which would delete another object: it is refused.";
    }
    if (!/^[A-Za-z0-9._-]+$/.test(bucket)) {
      throw "The upload's bucket " + JSON.stringify(bucket) + " is not a bucket's name: it is refused.";
    }
    var deleted = objectRequest(config, objectAt(config, bucket, key), "DELETE", {}, {}, null, "delete the upload");
    resolve(deleted.then(function () { return upload.url; }));
  });
}
