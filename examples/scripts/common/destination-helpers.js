// What every shipped destination checks and builds the same way. The build joins this file into
// each of them (cmake/join_script.cmake), after the script's leading comment, so that an installed
// script stays one file. A sentence thrown here is the script's refusal of a setting.

var kMebibyte = 1024 * 1024;

// Refuses the run, naming every setting of `names` that was not given.
function requireSettings(names) {
  var missing = names.filter(function (name) { return !settings[name]; });
  if (missing.length > 0) {
    throw "The setting" + (missing.length > 1 ? "s " : " ") + missing.join(", ") + (missing.length > 1 ? " are" : " is") +
          " missing.";
  }
}

// An address split into its scheme, authority, path, query and fragment; null when it is no
// http:// or https:// address.
function splitURL(value) {
  var parts = /^(https?):\/\/([^\/?#]*)([^?#]*)(\?[^#]*)?(#[\s\S]*)?$/i.exec(value);
  if (!parts || parts[2] === "") return null;
  return { scheme: parts[1].toLowerCase(), authority: parts[2], path: parts[3], query: parts[4], fragment: parts[5] };
}

// True when a "/"-separated path has a "." or ".." segment.
function hasDotSegment(path) {
  return path.split("/").some(function (segment) { return segment === "." || segment === ".."; });
}

// A URL setting split into its scheme, authority and path. Refused with a sentence: a query or a
// fragment (the file's name would land inside it, and the request would go elsewhere than the
// answer says), a user name or password (it would show in every URL printed or copied), and a "."
// or ".." segment (the transport removes it, so the request would go elsewhere too; percent-encoded
// dots count, as the server decodes them). `advice` says where the credentials go instead
// (`credentials`, such as "give them as the username and password settings instead") and, when the
// script has its own, what to do about a query (`query`, said after "has a query (?...)").
function urlSetting(name, value, advice) {
  var url = splitURL(value);
  if (!url) throw "The setting " + name + " is not an http:// or https:// address.";
  if (url.fragment !== undefined) throw "The setting " + name + " has a fragment (#...): give the address without it.";
  if (url.query !== undefined) {
    throw "The setting " + name + " has a query (?...)" +
          (advice.query || ", which a file's name cannot follow: give the address without it.");
  }
  if (url.authority.indexOf("@") >= 0) {
    throw "The setting " + name + " has a user name or password in it (NAME:PASSWORD@), which would show in every URL printed: " +
          advice.credentials + ".";
  }
  if (hasDotSegment(url.path.replace(/%2e/gi, "."))) {
    throw "The setting " + name + " has a . or .. segment in its path, which would send the request elsewhere: write the path without it.";
  }
  return { scheme: url.scheme, authority: url.authority, path: url.path };
}

// A size setting in bytes: a whole number, or one followed by KiB, MiB or GiB. 0 is refused: no
// setting of a size means nothing (a chunk of none would never end, a threshold of none is 1).
function sizeSetting(name, value) {
  var units = { "": 1, KiB: 1024, MiB: kMebibyte, GiB: 1024 * kMebibyte };
  var parts = /^([0-9]{1,15}) ?(KiB|MiB|GiB)?$/.exec(value);
  if (!parts || Number(parts[1]) === 0) {
    throw "The setting " + name + " is not a size: give a number of bytes, or a number followed by KiB, MiB or GiB (such as 16MiB).";
  }
  return Number(parts[1]) * units[parts[2] || ""];
}

// The text's bytes in UTF-8.
function utf8Bytes(text) {
  var bytes = [];
  var encoded = unescape(encodeURIComponent(text));
  for (var i = 0; i < encoded.length; i++) bytes.push(encoded.charCodeAt(i));
  return bytes;
}

// The text's UTF-8 bytes in base64, by the engine's own encoder.
function base64(text) {
  return Uint8Array.from(utf8Bytes(text)).toBase64();
}

// A random part and the file's extension, so that no upload replaces another.
function randomName(fileName) {
  var name = "";
  for (var i = 0; i < 16; i++) name += Math.floor(Math.random() * 16).toString(16);
  var extension = /\.[A-Za-z0-9]{1,10}$/.exec(fileName || "");
  return name + (extension ? extension[0].toLowerCase() : "");
}

function withSlash(url) {
  return /\/$/.test(url) ? url : url + "/";
}

// ---- Names of uploads: the namePattern setting -------------------------------------------------

// Today's name: 16 random hex digits and the file's extension.
var kDefaultNamePattern = "{random:16}{ext}";
var kNameParts = "{random:N}, {original}, {ext} and {date:FORMAT}";
var kDateFields = {
  Y: function (date) { return String(date.getUTCFullYear()); },
  y: function (date) { return twoDigits(date.getUTCFullYear() % 100); },
  m: function (date) { return twoDigits(date.getUTCMonth() + 1); },
  d: function (date) { return twoDigits(date.getUTCDate()); },
  H: function (date) { return twoDigits(date.getUTCHours()); },
  M: function (date) { return twoDigits(date.getUTCMinutes()); },
  S: function (date) { return twoDigits(date.getUTCSeconds()); },
  j: function (date) {
    var day = Math.floor((date - Date.UTC(date.getUTCFullYear(), 0, 1)) / 86400000) + 1;
    return ("00" + day).slice(-3);
  },
  "%": function () { return "%"; },
};

function twoDigits(number) {
  return (number < 10 ? "0" : "") + number;
}

// The file's extension with its dot, in lower case ("" when it has none).
function extensionOf(fileName) {
  var match = /\.[A-Za-z0-9]{1,10}$/.exec(fileName || "");
  return match ? match[0].toLowerCase() : "";
}

// The file's name without its extension, kept to letters, digits, marks, "-", "_" and "." (a run
// of anything else is one "-"), without dots or dashes at either end, at most 100 characters.
function originalName(fileName) {
  var stem = fileName.slice(0, fileName.length - extensionOf(fileName).length).normalize("NFC");
  return stem.replace(/[^\p{L}\p{M}\p{N}_.-]+/gu, "-").replace(/^[.-]+|[.-]+$/g, "").slice(0, 100).replace(/[.-]+$/, "");
}

// The namePattern setting read into its parts; refused with a sentence when it has a part that
// is none of kNameParts, or a brace that opens or closes none.
function readNamePattern(pattern) {
  var parts = [];
  var piece = /\{([^{}]*)\}|([^{}]+)|([{}])/g;
  for (var match = piece.exec(pattern); match !== null; match = piece.exec(pattern)) {
    if (match[3] !== undefined) {
      throw "The setting namePattern has a " + match[3] + " that opens or closes no part: write each part as {NAME}, " +
            "such as {random:16}.";
    }
    if (match[2] !== undefined) {
      parts.push({ text: match[2] });
      continue;
    }
    var random = /^random(?::([0-9]{1,3}))?$/.exec(match[1]);
    var date = /^date:([\s\S]+)$/.exec(match[1]);
    if (random) {
      var digits = Number(random[1] || "16");
      if (digits < 1 || digits > 64) throw "The setting namePattern has {" + match[1] + "}: give from 1 to 64 random digits.";
      parts.push({ random: digits });
    } else if (match[1] === "original" || match[1] === "ext") {
      parts.push({ file: match[1] });
    } else if (date) {
      var unknown = null;
      date[1].replace(/%([\s\S]?)/g, function (all, field) {
        if (unknown === null && !Object.prototype.hasOwnProperty.call(kDateFields, field)) unknown = field;
      });
      if (unknown !== null) {
        throw "The setting namePattern has " + (unknown ? "%" + unknown : "a % at the end") + " in {" + match[1] +
              "}: the date takes %Y, %y, %m, %d, %H, %M, %S, %j and %%.";
      }
      parts.push({ date: date[1] });
    } else {
      throw "The setting namePattern has {" + match[1] + "}, which is no part of a name: use " + kNameParts + ".";
    }
  }
  return parts;
}

// Why `name` cannot name an upload in `place` (such as "the collection"), as the end of a sentence;
// null when it can. With `slashes` the name may hold folders ("/"), under `place` still. Refused:
// a name that would leave it (a "." or ".." part, a slash where there are no folders), no name (or
// an extension alone, or an empty folder), a control character or a backslash, a part longer than
// file systems take.
function nameRefusal(name, place, slashes) {
  var segments = name.split("/");
  var last = segments[segments.length - 1];
  if (extensionOf(last) === last) return ", which is no name: add a part such as {random:16} or {original}.";
  if (hasDotSegment(name)) return ", which would leave " + place + ": write the pattern without . or .. parts.";
  if (segments.length > 1 && !slashes) return ", whose / would put the file outside " + place + ": write the pattern without /.";
  if (segments.some(function (segment) { return segment === ""; })) {
    return ", which has an empty folder (a / at either end or two together): write the pattern without it.";
  }
  if (/[\u0000-\u001f\u007f\\]/.test(name)) return ", which has a control character or a backslash: write the pattern without it.";
  if (segments.some(function (segment) { return utf8Bytes(segment).length > 255; })) {
    return ", which is longer than 255 bytes, more than file systems take: write a shorter pattern.";
  }
  return null;
}

// The name that the namePattern setting gives `file` at `now`, refused with a sentence when
// nameRefusal has one.
function patternName(file, now, place, slashes) {
  var fileName = file.fileName || file.path.replace(/^[\s\S]*\//, "");
  var name = readNamePattern(settings.namePattern || kDefaultNamePattern).map(function (part) {
    if (part.text !== undefined) return part.text;
    if (part.file === "ext") return extensionOf(fileName);
    if (part.file === "original") return originalName(fileName);
    if (part.date !== undefined) {
      return part.date.replace(/%([YymdHMSj%])/g, function (all, field) { return kDateFields[field](now); });
    }
    var digits = "";
    for (var i = 0; i < part.random; i++) digits += Math.floor(Math.random() * 16).toString(16);
    return digits;
  }).join("");
  var refusal = nameRefusal(name, place, slashes);
  if (refusal) throw "The setting namePattern gives " + JSON.stringify(name) + " for " + JSON.stringify(fileName) + refusal;
  return name;
}
