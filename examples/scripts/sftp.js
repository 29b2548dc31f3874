// Uploads to your own server over SSH file transfer (SFTP), into a directory that its web server
// serves, with the server's host key checked on every run.
//
// @destination Your own server over SFTP
// @setting host required — the server's name or address, such as files.example.org
// @setting port default=22 — the server's SSH port
// @setting username required — the user to log in as
// @setting directory required — where the files go on the server, such as /var/www/shots (a path without a leading / is taken from the user's home directory)
// @setting publicBaseURL required — the web address of that directory, such as https://files.example.org/shots/
// @setting privateKeyFile — a private key to log in with, such as ~/.ssh/id_ed25519 (else the keys in ssh-agent)
// @setting privateKeyPassphrase secret — the private key's passphrase
// @setting password secret — a password to log in with, for servers that take one
// @setting knownHostsFile default=~/.ssh/known_hosts — the known_hosts file that holds the server's host key
// @setting hostKeySha256 — the server's host key fingerprint (SHA256:...), checked in place of knownHostsFile
// @setting namePattern default={random:16}{ext} — the file's name in the directory: {random:N} (N hex digits), {original} (the file's name without extension), {ext} (its extension, with the dot), {date:FORMAT} (the time in UTC: %Y %y %m %d %H %M %S %j %%), text; no /
// @setting filePermissions default=0644 — the uploaded file's mode, octal (0644 lets the web server read it)
//
// The file's name is the one namePattern gives (by default a random part and the file's extension,
// so that no upload replaces another; a name with a /, a . or .. or no name is refused with a
// sentence); the answer is publicBaseURL followed by that name, percent-encoded. The file is written under a temporary name
// (a dot, the name and .part) in the directory, made when missing, and renamed when it is
// complete, so a cut upload never leaves a half file under the public name. A cut upload is resumed
// by the next run of the same file from what the server holds of the temporary file. The upload
// reports the file's path on the server (reportUploadDetails' deleteWith), and deleteUpload
// removes it there; a file gone already counts as deleted.
//
// Logging in: with privateKeyFile (ed25519 or ECDSA: the libssh2 of Debian 12 signs only with
// ssh-rsa, which current OpenSSH servers refuse), with password, or else through ssh-agent.

var kRequiredSettings = ["host", "username", "directory", "publicBaseURL"];

function sftp(operation, url, options) {
  return new Promise(function (resolve, reject) {
    nativeSFTP(operation, url, options, function (error, result) {
      if (error !== null) reject(error);
      else resolve(result);
    });
  });
}

// The worker defines settings for a script that declares them, an empty object at the least.
function readSettings() {
  requireSettings(kRequiredSettings);
  if (!/^[0-9]{1,5}$/.test(settings.port) || Number(settings.port) < 1 || Number(settings.port) > 65535) {
    throw "The setting port is not a port number (1 to 65535).";
  }
  if (!/^0?[0-7]{3,4}$/.test(settings.filePermissions)) {
    throw "The setting filePermissions is not an octal file mode, such as 0644.";
  }
  if (!/^https?:\/\/[^\/?#]+/i.test(settings.publicBaseURL) || /[?#]/.test(settings.publicBaseURL)) {
    throw "The setting publicBaseURL is not an http:// or https:// address without a query or fragment.";
  }
  if (hasDotSegment(settings.directory)) {
    throw "The setting directory has a . or .. in its path: write the path without it.";
  }
  return settings;
}

// sftp://host:port/ and the directory's path, each part percent-encoded; a relative directory is
// taken from the home directory (/~/).
function directoryURL(config) {
  var host = config.host.indexOf(":") >= 0 ? "[" + config.host + "]" : config.host;
  var parts = config.directory.split("/").filter(function (part) { return part !== ""; });
  var path = (config.directory.charAt(0) === "/" ? "/" : "/~/") + parts.map(encodeURIComponent).join("/");
  return "sftp://" + host + ":" + config.port + (/\/$/.test(path) ? path : path + "/");
}

// The options of every call: the host key check and the login.
function connection(config) {
  var options = { username: config.username };
  if (config.hostKeySha256) options.hostKeySha256 = config.hostKeySha256;
  else options.knownHostsFile = config.knownHostsFile;
  if (config.privateKeyFile) options.privateKeyFile = config.privateKeyFile;
  if (config.privateKeyPassphrase) options.privateKeyPassphrase = config.privateKeyPassphrase;
  if (config.password) options.password = config.password;
  return options;
}

function joined(options, more) {
  return Object.assign({}, options, more);
}

// How many bytes of the temporary file the server holds; 0 when it holds none, or more than the
// file has (another file's, so it starts afresh).
async function heldBytes(url, options, size) {
  try {
    var held = (await sftp("size", url, options)).size;
    return held <= size ? held : 0;
  } catch (error) {
    return 0;
  }
}

async function uploadFile(file, resume) {
  var config = readSettings();
  var directory = directoryURL(config);
  var options = connection(config);
  var resumed = resume !== undefined && typeof resume.name === "string" && nameRefusal(resume.name, "", false) === null;
  var name = resumed ? resume.name : patternName(file, new Date(), "the directory", false);
  var temporary = directory + encodeURIComponent("." + name + ".part");
  var final = directory + encodeURIComponent(name);
  var mode = parseInt(config.filePermissions, 8);

  var offset = resumed ? await heldBytes(temporary, options, file.size) : 0;
  if (!resumed) rememberForResume({ name: name });
  var upload = joined(options, { path: file.path, permissions: mode });
  if (offset > 0) {
    upload = joined(upload, { offset: offset, append: true });
  } else {
    upload = joined(upload, { createDirectories: true });
  }
  try {
    await sftp("upload", temporary, upload);
    await sftp("rename", temporary, joined(options, { to: final }));
  } catch (error) {
    throw "Could not upload to " + config.host + ": " + error;
  }
  reportUploadDetails({ deleteWith: { path: config.directory.replace(/\/+$/, "") + "/" + name } });
  return withSlash(config.publicBaseURL) + encodeURIComponent(name);
}

// The file's name in the directory: from the path the upload reported, or for an upload that
// reported none, from its public URL. Only a file directly in the directory is taken.
function nameOf(config, upload) {
  var path = upload.deleteWith && upload.deleteWith.path;
  var base = withSlash(config.publicBaseURL);
  var name;
  if (path) {
    var prefix = config.directory.replace(/\/+$/, "") + "/";
    name = path.indexOf(prefix) === 0 ? path.slice(prefix.length) : "";
  } else if (upload.url.indexOf(base) === 0) {
    try {
      name = decodeURIComponent(upload.url.slice(base.length));
    } catch (error) {
      name = "";
    }
  }
  if (!name || name.indexOf("/") >= 0 || name === "." || name === "..") {
    throw "The upload's file " + (path || upload.url) + " is not in the directory " + config.directory +
          ", so it is not removed.";
  }
  return name;
}

async function deleteUpload(upload) {
  var config = readSettings();
  var options = connection(config);
  var url = directoryURL(config) + encodeURIComponent(nameOf(config, upload));
  try {
    await sftp("remove", url, options);
  } catch (error) {
    // A file that is gone already is deleted; any other failure is reported.
    if (String(error).indexOf("There is no ") !== 0) throw "Could not remove the file from " + config.host + ": " + error;
  }
  return upload.url;
}
