// The runner of custom uploader files. tessary-upload --sxcu writes `sxcuConfig` above it: the
// file's request and response rules, each template already parsed into an array of literal
// strings and calls {f: name, a: [argument templates]}, every call with all of its arguments (a
// json, xml or regex call of the response has {response} as its first). This file only evaluates
// them.

// A failure of one call, reported as a sentence naming the function and the key.
function SxcuFunctionError(reason) {
  this.reason = reason;
}

function sxcuFail(reason) {
  throw new SxcuFunctionError(reason);
}

// True for a text that the worker would not take as a link: white space, the line breaks and
// U+0085 only (a little more than the worker's rule, never less: a text this keeps is never blank).
function sxcuIsBlank(text) {
  return /^[\s\u0085]*$/.test(text);
}

// Encodes UTF-8 bytes, given as a binary string, as base64.
function sxcuBase64(text) {
  var bytes = unescape(encodeURIComponent(text));
  var alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  var out = "";
  for (var i = 0; i < bytes.length; i += 3) {
    var a = bytes.charCodeAt(i), b = bytes.charCodeAt(i + 1), c = bytes.charCodeAt(i + 2);
    var triple = (a << 16) | ((b || 0) << 8) | (c || 0);
    out += alphabet.charAt(triple >> 18) + alphabet.charAt((triple >> 12) & 63) +
           (i + 1 < bytes.length ? alphabet.charAt((triple >> 6) & 63) : "=") +
           (i + 2 < bytes.length ? alphabet.charAt(triple & 63) : "=");
  }
  return out;
}

// A value as application/x-www-form-urlencoded writes it: space as "+".
function sxcuFormEncode(text) {
  return encodeURIComponent(text).replace(/[!'()~]/g, function (c) {
    return "%" + c.charCodeAt(0).toString(16).toUpperCase();
  }).replace(/%20/g, "+");
}

// The most characters of a text of the server's that a sentence quotes, the ellipsis included.
var kSxcuQuotedCharacters = 200;

// A text in a sentence: at most kSxcuQuotedCharacters characters, the last "…" when it was cut,
// quoted by the rule of the converter's messages (a JSON string, with DEL, the C1 controls and the
// line separators escaped too), so that the sentence stays one line of plain text.
function sxcuQuoted(text) {
  var characters = Array.from(text.slice(0, 2 * kSxcuQuotedCharacters));
  if (characters.length > kSxcuQuotedCharacters || text.length > 2 * kSxcuQuotedCharacters) {
    text = characters.slice(0, kSxcuQuotedCharacters - 1).join("") + "\u2026";
  }
  return JSON.stringify(text).replace(/[\u007f-\u009f\u2028\u2029]/g, function (c) {
    return "\\u" + ("000" + c.charCodeAt(0).toString(16)).slice(-4);
  });
}

// False for a NUL character, as in a binary answer that happens to be UTF-8 (for one that is not
// UTF-8 the natives give "").
function sxcuIsText(text) {
  return text.indexOf("\u0000") < 0;
}

// "; it begins \"…\"", or "; it is empty", for a sentence saying that a text was not understood.
function sxcuTextBeginning(text) {
  if (text === "") return "; it is empty";
  return sxcuIsText(text) ? "; it begins " + sxcuQuoted(text) : "";
}

// The text of the value that `steps` lead to in `text`, which JSON.parse has read, so that an
// integer too large for a number keeps the digits the text holds (services send long identifiers
// as numbers too). It reads the text, not the parsed value, and loops instead of recursing: no
// nesting is too deep for it. Of repeated names the last wins, as in JSON.parse.
function sxcuJsonSource(text, steps) {
  var position = 0;
  var literal = /[^\s,:\]}]*/y;
  function skipSpace() {
    while (position < text.length && " \t\r\n".indexOf(text.charAt(position)) >= 0) position++;
  }
  function skipValue() {
    var depth = 0;
    do {
      skipSpace();
      var c = text.charAt(position);
      if (c === "\"") {
        for (position++; text.charAt(position) !== "\""; position++) {
          if (text.charAt(position) === "\\") position++;
        }
        position++;
      } else if (c === "[" || c === "{") {
        depth++;
        position++;
      } else if (c === "]" || c === "}") {
        depth--;
        position++;
      } else if (c === "," || c === ":") {
        position++;
      } else {
        literal.lastIndex = position;
        position += literal.exec(text)[0].length;
      }
    } while (depth > 0);
  }
  for (var i = 0; i < steps.length; i++) {
    skipSpace();
    var isObject = text.charAt(position++) === "{";
    var found = -1;
    for (var index = 0; ; index++) {
      skipSpace();
      if (text.charAt(position) === ",") position++;
      skipSpace();
      var c = text.charAt(position);
      if (c === "}" || c === "]") break;
      var name = index;
      if (isObject) {
        var nameStart = position;
        skipValue();
        name = JSON.parse(text.slice(nameStart, position));
        skipSpace();
        position++;  // the colon
        skipSpace();
      }
      if (String(name) === String(steps[i])) found = position;
      skipValue();
    }
    position = found;
  }
  var start = position;
  skipValue();
  return text.slice(start, position).trim();
}

// JSONPath with "$." implied: dotted names, [0] indexes and ['name'] keys. The text is parsed
// without a reviver: the engine reads any depth then, where with one it recurses without bound.
function sxcuJsonPath(text, path) {
  var value;
  try {
    value = JSON.parse(text);
  } catch (e) {
    sxcuFail("the text is not JSON" + sxcuTextBeginning(text));
  }
  var rest = path.trim();
  if (rest.charAt(0) === "$") rest = rest.slice(1);
  var steps = [];
  var pattern = /^(?:\.?([^.\[\]'"]+)|\[(\d+)\]|\['((?:[^'\\]|\\.)*)'\]|\["((?:[^"\\]|\\.)*)"\])/;
  while (rest.length > 0) {
    var m = pattern.exec(rest);
    if (m === null) sxcuFail("the path \"" + path + "\" is not understood");
    if (m[1] !== undefined) steps.push(m[1]);
    else if (m[2] !== undefined) steps.push(Number(m[2]));
    else steps.push((m[3] !== undefined ? m[3] : m[4]).replace(/\\(.)/g, "$1"));
    rest = rest.slice(m[0].length);
  }
  for (var i = 0; i < steps.length; i++) {
    if (value === null || typeof value !== "object") return "";
    var step = steps[i];
    if (Array.isArray(value) && typeof step !== "number") return "";
    if (!Object.prototype.hasOwnProperty.call(value, step)) return "";
    value = value[step];
  }
  if (value === null || value === undefined) return "";
  if (typeof value === "number" && !Number.isSafeInteger(value)) {
    var source = sxcuJsonSource(text, steps);
    if (/^-?\d+$/.test(source)) return source;
  }
  if (typeof value === "object") {
    sxcuFail("the path \"" + path + "\" gives " + (Array.isArray(value) ? "an array" : "an object") + ", not text");
  }
  return String(value);
}

// A small XML reader: elements, attributes, text, CDATA and the five named and numeric character
// references; declarations, comments, processing instructions and a document type are skipped.
function sxcuParseXml(text) {
  var entities = { amp: "&", lt: "<", gt: ">", quot: "\"", apos: "'" };
  function decode(raw) {
    return raw.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|[a-zA-Z]+);/g, function (whole, name) {
      if (name.charAt(0) === "#") {
        var code = name.charAt(1) === "x" ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
        return String.fromCodePoint(code);
      }
      if (!Object.prototype.hasOwnProperty.call(entities, name)) throw new Error("entity");
      return entities[name];
    });
  }
  var document = { name: "", attributes: {}, children: [] };
  var open = [document];
  var position = 0;
  var tag = /^<([^\s\/>]+)((?:\s+[^\s=\/>]+\s*=\s*(?:"[^"]*"|'[^']*'))*)\s*(\/?)>/;
  var attribute = /([^\s=]+)\s*=\s*(?:"([^"]*)"|'([^']*)')/g;
  while (position < text.length) {
    var next = text.indexOf("<", position);
    if (next < 0) next = text.length;
    if (next > position) {
      var piece = text.slice(position, next);
      if (open.length > 1) open[open.length - 1].children.push({ text: decode(piece) });
      else if (piece.trim() !== "") throw new Error("text outside the root");
      position = next;
      continue;
    }
    var rest = text.slice(position);
    var skip = /^(<\?[\s\S]*?\?>|<!--[\s\S]*?-->|<!DOCTYPE(?:[^\[>]|\[[^\]]*\])*>)/i.exec(rest);
    if (skip) {
      position += skip[0].length;
      continue;
    }
    var cdata = /^<!\[CDATA\[([\s\S]*?)\]\]>/.exec(rest);
    if (cdata) {
      if (open.length === 1) throw new Error("CDATA outside the root");
      open[open.length - 1].children.push({ text: cdata[1] });
      position += cdata[0].length;
      continue;
    }
    var close = /^<\/([^\s>]+)\s*>/.exec(rest);
    if (close) {
      if (open.length === 1 || open[open.length - 1].name !== close[1]) throw new Error("mismatched end tag");
      open.pop();
      position += close[0].length;
      continue;
    }
    var m = tag.exec(rest);
    if (!m) throw new Error("malformed tag");
    if (open.length === 1 && document.children.length > 0) throw new Error("two roots");
    var element = { name: m[1], attributes: {}, children: [] };
    var a;
    attribute.lastIndex = 0;
    while ((a = attribute.exec(m[2])) !== null) {
      element.attributes[a[1]] = decode(a[2] !== undefined ? a[2] : a[3]);
    }
    open[open.length - 1].children.push(element);
    if (m[3] !== "/") open.push(element);
    position += m[0].length;
  }
  if (open.length !== 1 || document.children.length === 0) throw new Error("unclosed element");
  return document;
}

// Calls `collect` with each node under `node` in document order, and only its children unless
// `deep`. It loops instead of recursing, so that no nesting is too deep for it.
function sxcuEachNodeUnder(node, deep, collect) {
  var pending = [];
  function pushChildren(parent) {
    for (var i = parent.children ? parent.children.length - 1 : -1; i >= 0; i--) pending.push(parent.children[i]);
  }
  pushChildren(node);
  while (pending.length > 0) {
    var child = pending.pop();
    collect(child);
    if (deep) pushChildren(child);
  }
}

// The text of a node as XPath's string value: an element's text with its descendants'.
function sxcuNodeText(node) {
  if (node.text !== undefined) return node.text;
  if (node.value !== undefined) return node.value;
  var out = "";
  sxcuEachNodeUnder(node, true, function (child) {
    if (child.text !== undefined) out += child.text;
  });
  return out;
}

// XPath: element steps separated by "/" or "//", "*", positions from 1 ("item[2]"), "@attr" and
// "text()" as the last step. The first matching node's text; "" when none matches.
function sxcuXPath(text, path) {
  var document;
  try {
    document = sxcuParseXml(text);
  } catch (e) {
    sxcuFail("the text is not XML" + sxcuTextBeginning(text));
  }
  var source = path.trim();
  if (source.charAt(0) !== "/") source = "/" + source;
  var stepPattern = /^(\/\/?)(@?[^\/\[\]]+|text\(\))(?:\[(\d+)\])?/;
  var nodes = [document];
  while (source.length > 0) {
    var m = stepPattern.exec(source);
    if (m === null) sxcuFail("the path \"" + path + "\" is not understood");
    source = source.slice(m[0].length);
    var deep = m[1] === "//", test = m[2], position = m[3] === undefined ? 0 : Number(m[3]);
    var found = [];
    // Nodes under an earlier node of a "//" step were searched with it: searching them again would
    // find the same nodes again, and take time growing with the square of the depth.
    var searched = new Set();
    var search = function (node, collect) {
      sxcuEachNodeUnder(node, true, function (child) {
        searched.add(child);
        collect(child);
      });
    };
    for (var n = 0; n < nodes.length; n++) {
      var node = nodes[n];
      if (deep && searched.has(node)) continue;
      if (test.charAt(0) === "@") {
        if (position !== 0) sxcuFail("the path \"" + path + "\" is not understood");
        var attributeName = test.slice(1);
        var holders = deep ? [] : [node];
        if (deep) search(node, function (child) { if (child.attributes) holders.push(child); });
        for (var h = 0; h < holders.length; h++) {
          if (holders[h].attributes && Object.prototype.hasOwnProperty.call(holders[h].attributes, attributeName)) {
            found.push({ value: holders[h].attributes[attributeName] });
          }
        }
        continue;
      }
      // Positions count among the matches of one parent.
      var byParent = [];
      var collectUnder = function (parent) {
        var matches = [];
        for (var i = 0; parent.children && i < parent.children.length; i++) {
          var child = parent.children[i];
          var isText = child.text !== undefined;
          if (test === "text()" ? isText : !isText && (test === "*" || child.name === test)) matches.push(child);
        }
        byParent.push(matches);
      };
      collectUnder(node);
      if (deep) search(node, function (child) { if (child.children) collectUnder(child); });
      for (var p = 0; p < byParent.length; p++) {
        if (position === 0) for (var k = 0; k < byParent[p].length; k++) found.push(byParent[p][k]);
        else if (position <= byParent[p].length) found.push(byParent[p][position - 1]);
      }
    }
    nodes = found;
  }
  return nodes.length > 0 ? sxcuNodeText(nodes[0]) : "";
}

function sxcuCompiledPattern(pattern) {
  try {
    return new RegExp(pattern);
  } catch (e) {
    sxcuFail(sxcuQuoted(pattern) + " is not a regular expression this engine reads (" + e.message + ")");
  }
}

// The match's GROUP (a number or a name), or the whole match without one.
function sxcuGroup(match, pattern, group) {
  if (group === undefined || group === "") return match[0];
  if (/^\d+$/.test(group)) {
    if (Number(group) >= match.length) sxcuFail(sxcuQuoted(pattern) + " has no group " + group);
    return match[Number(group)];
  }
  if (!match.groups || !Object.prototype.hasOwnProperty.call(match.groups, group)) {
    sxcuFail(sxcuQuoted(pattern) + " has no group named " + sxcuQuoted(group));
  }
  return match.groups[group];
}

function sxcuRegex(text, pattern, group) {
  var match = sxcuCompiledPattern(pattern).exec(text);
  if (match === null) return "";
  var value = sxcuGroup(match, pattern, group);
  return value === undefined ? "" : value;
}

// Fails unless the pattern reads and has the group: a match of "" holds every group of the pattern.
function sxcuCheckPattern(pattern, group) {
  sxcuCompiledPattern(pattern);
  sxcuGroup(new RegExp("(?:" + pattern + ")|").exec(""), pattern, group);
}

// Evaluates a parsed template. `state` holds the file, the response once there is one, and
// whether {input} and {filename} are percent-encoded (inside the request URL and the response's
// templates).
function sxcuEvaluate(parts, state, key) {
  var out = "";
  for (var i = 0; i < parts.length; i++) {
    var part = parts[i];
    if (typeof part === "string") {
      out += part;
      continue;
    }
    var args = [];
    for (var j = 0; part.a && j < part.a.length; j++) args.push(sxcuEvaluate(part.a[j], state, key));
    try {
      out += sxcuCall(part.f, args, state);
    } catch (e) {
      if (!(e instanceof SxcuFunctionError)) throw e;
      if (e.key === undefined) {
        e.key = key;
        e.message = "The " + part.f + " function in " + key + " failed: " + e.reason + ".";
      }
      throw e;
    }
  }
  return out;
}

// Thrown while the patterns are checked, before the request, by a call whose value is known only
// when it is used: one that reads the response, or random.
function SxcuKnownWhenUsed() {
}

function sxcuCall(name, args, state) {
  function response() {
    if (state.response === null) throw new SxcuKnownWhenUsed();
    return state.response;
  }
  switch (name) {
    case "response": return response().body;
    case "responseurl": return response().url;
    case "header": {
      // Own fields only: "constructor" or "__proto__" is a name like any other, not the object's.
      var headers = response().headers, field = args[0].toLowerCase();
      return Object.prototype.hasOwnProperty.call(headers, field) ? String(headers[field]) : "";
    }
    case "json": return sxcuJsonPath(args[0], args[1]);
    case "xml": return sxcuXPath(args[0], args[1]);
    case "regex": return sxcuRegex(args[0], args[1], args[2]);
    case "input": {
      var text = state.file.text === undefined ? "" : state.file.text;
      return state.encoded ? encodeURIComponent(text) : text;
    }
    case "filename": return state.encoded ? encodeURIComponent(state.file.fileName) : state.file.fileName;
    case "random":
      if (state.checking) throw new SxcuKnownWhenUsed();
      return args[Math.floor(Math.random() * args.length)];
    case "base64": return sxcuBase64(args[0]);
  }
  sxcuFail("it is not a known function");
}

// Checks every regex call's pattern, and the group asked of it, where they are known before the
// request, so that a pattern the engine cannot read fails the run before anything is sent.
function sxcuCheckPatterns(config, state) {
  var templates = [[config.requestUrl, "RequestURL", true]];
  [["parameters", "Parameters"], ["headers", "Headers"], ["arguments", "Arguments"]].forEach(function (kind) {
    config[kind[0]].forEach(function (pair) { templates.push([pair[1], kind[1] + " (" + pair[0] + ")", false]); });
  });
  [["url", "URL"], ["thumbnailUrl", "ThumbnailURL"], ["deletionUrl", "DeletionURL"], ["errorMessage", "ErrorMessage"]]
    .forEach(function (kind) { if (config[kind[0]] !== null) templates.push([config[kind[0]], kind[1], true]); });
  state.checking = true;
  templates.forEach(function (entry) { sxcuCheckTemplate(entry[0], state, entry[1], entry[2], config.syntax); });
  state.checking = false;
  state.encoded = false;
}

function sxcuCheckTemplate(parts, state, key, encoded, syntax) {
  // The value, or undefined when it is known only when used.
  function known(argument) {
    state.encoded = encoded;
    try {
      return sxcuEvaluate(argument, state, key);
    } catch (e) {
      if (e instanceof SxcuKnownWhenUsed) return undefined;
      throw e;
    }
  }
  parts.forEach(function (part) {
    if (typeof part === "string") return;
    (part.a || []).forEach(function (argument) { sxcuCheckTemplate(argument, state, key, encoded, syntax); });
    if (part.f !== "regex") return;
    var pattern = known(part.a[1]);
    if (pattern === undefined) return;
    var group = part.a.length === 3 ? known(part.a[2]) : "";
    try {
      if (group === undefined) sxcuCompiledPattern(pattern);
      else sxcuCheckPattern(pattern, group);
    } catch (e) {
      if (!(e instanceof SxcuFunctionError)) throw e;
      e.key = key;
      e.message = "The regex function in " + key + " cannot work, so nothing was sent: " + e.reason +
                  (syntax === "current" && part.a.length === 3 ? "; a | that belongs to a pattern is written \\|" : "") +
                  ".";
      throw e;
    }
  });
}

function sxcuEvaluatePairs(pairs, state, key) {
  var out = [];
  for (var i = 0; i < pairs.length; i++) {
    out.push([pairs[i][0], sxcuEvaluate(pairs[i][1], state, key + " (" + pairs[i][0] + ")")]);
  }
  return out;
}

// Characters that cannot stand in a URL after its authority, percent-encoded as a browser would;
// an existing %XX stays.
function sxcuFixUrlText(text) {
  return text.replace(/%(?![0-9A-Fa-f]{2})|[^\x21-\x7E]|["<>\\^`{|}\[\]]/gu, function (c) {
    return c === "%" ? "%25" : encodeURIComponent(c).replace(/[\[\]]/g, function (b) {
      return "%" + b.charCodeAt(0).toString(16).toUpperCase();
    });
  });
}

// The request URL, without white space around it: "https://" in front when it has no scheme; its own query merged with the
// Parameters, whose values win; then the Parameters left, in file order.
function sxcuRequestUrl(text, parameters) {
  text = text.trim();  // as a browser's address bar does
  if (!/^[A-Za-z][A-Za-z0-9+.\-]*:\/\//.test(text)) text = "https://" + text;
  var authorityEnd = text.slice(text.indexOf("//") + 2).search(/[\/?#]/);
  var split = authorityEnd < 0 ? text.length : text.indexOf("//") + 2 + authorityEnd;
  var head = text.slice(0, split), rest = sxcuFixUrlText(text.slice(split));
  var fragment = "";
  var hash = rest.indexOf("#");
  if (hash >= 0) {
    fragment = rest.slice(hash);
    rest = rest.slice(0, hash);
  }
  var query = [];
  var question = rest.indexOf("?");
  if (question >= 0) {
    query = rest.slice(question + 1).split("&").filter(function (pair) { return pair !== ""; });
    rest = rest.slice(0, question);
  }
  var left = parameters.slice();
  function encodedParameter(pair) {
    return pair[1] === "" ? sxcuFormEncode(pair[0]) : sxcuFormEncode(pair[0]) + "=" + sxcuFormEncode(pair[1]);
  }
  var merged = query.map(function (pair) {
    var name = pair.split("=")[0];
    try {
      name = decodeURIComponent(name.replace(/\+/g, " "));
    } catch (e) {
    }
    for (var i = 0; i < left.length; i++) {
      if (left[i][0] === name) return encodedParameter(left.splice(i, 1)[0]);
    }
    return pair;
  });
  merged = merged.concat(left.map(encodedParameter));
  return head + rest + (merged.length > 0 ? "?" + merged.join("&") : "") + fragment;
}

// An object for names the file chose: without a prototype, "__proto__" is an own field like any
// other name instead of the prototype's setter, which would drop it.
function sxcuNamedValues() {
  return Object.create(null);
}

function sxcuHasHeader(headers, name) {
  return Object.keys(headers).some(function (field) { return field.toLowerCase() === name.toLowerCase(); });
}

function sxcuEscapeData(text, body) {
  if (body === "JSON") return JSON.stringify(text).slice(1, -1);
  return text.replace(/[&<>"']/g, function (c) {
    return { "&": "&amp;", "<": "&lt;", ">": "&gt;", "\"": "&quot;", "'": "&apos;" }[c];
  });
}

// Sends the request the Body asks for; `reply` receives the native's reply.
function sxcuSend(config, file, url, headers, fields, state, reply) {
  var contentTypes = { FormURLEncoded: "application/x-www-form-urlencoded", JSON: "application/json",
                       XML: "application/xml", Binary: file.mimeType };
  if (contentTypes[config.body] !== undefined && !sxcuHasHeader(headers, "Content-Type")) {
    headers["Content-Type"] = contentTypes[config.body];
  }
  switch (config.body) {
    case "MultipartFormData":
      if (config.fileFormName !== null) {
        var fieldObject = sxcuNamedValues();
        fields.forEach(function (pair) { fieldObject[pair[0]] = pair[1]; });
        return nativeUploadFile(url, config.method, headers, file.path,
                                { field: config.fileFormName, fileName: file.fileName, mimeType: file.mimeType,
                                  fields: fieldObject }, reply);
      }
      // The converter gives the boundary's prefix and the names escaped, by the rules of the
      // worker's own forms.
      var form = config.fieldsOnlyForm;
      var boundary = form.boundaryPrefix + Math.random().toString(16).slice(2) + Math.random().toString(16).slice(2);
      var body = fields.map(function (pair, i) {
        return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + form.names[i] + "\"\r\n\r\n" +
               pair[1] + "\r\n";
      }).join("") + "--" + boundary + "--\r\n";
      if (!sxcuHasHeader(headers, "Content-Type")) headers["Content-Type"] = "multipart/form-data; boundary=" + boundary;
      return nativeHTTPRequest(url, config.method, headers, body, reply);
    case "FormURLEncoded":
      return nativeHTTPRequest(url, config.method, headers, fields.map(function (pair) {
        return sxcuFormEncode(pair[0]) + "=" + sxcuFormEncode(pair[1]);
      }).join("&"), reply);
    case "JSON":
    case "XML": {
      var data = "";
      config.data.forEach(function (part) {
        data += typeof part === "string" ? part : sxcuEscapeData(sxcuCall(part.f, [], state), config.body);
      });
      return nativeHTTPRequest(url, config.method, headers, data, reply);
    }
    case "Binary":
      return nativeUploadFile(url, config.method, headers, file.path, { multipart: false }, reply);
  }
  return nativeHTTPRequest(url, config.method, headers, null, reply);
}

function uploadFile(file) {
  var config = sxcuConfig;
  return new Promise(function (resolve, reject) {
    // Parameters are form-encoded on their own, so {input} and {filename} go in raw.
    var state = { file: file, response: null, encoded: false };
    function evaluate(parts, key, encoded) {
      state.encoded = encoded;
      return sxcuEvaluate(parts, state, key);
    }
    function finish(step) {
      try {
        step();
      } catch (e) {
        reject(e instanceof SxcuFunctionError ? e.message : e);
      }
    }
    finish(function () {
      sxcuCheckPatterns(config, state);
      var parameters = sxcuEvaluatePairs(config.parameters, state, "Parameters");
      var url = sxcuRequestUrl(evaluate(config.requestUrl, "RequestURL", true), parameters);
      state.encoded = false;
      var headers = sxcuNamedValues();
      sxcuEvaluatePairs(config.headers, state, "Headers").forEach(function (pair) { headers[pair[0]] = pair[1]; });
      var fields = sxcuEvaluatePairs(config.arguments, state, "Arguments");
      sxcuSend(config, file, url, headers, fields, state, function (error, status, body, response) {
        if (error !== null) return reject(error);
        state.response = { body: body, url: response.url, headers: response.headers };
        finish(function () {
          if (status < 200 || status > 299) {
            var message = "The server answered with status " + status;
            if (config.errorMessage !== null) {
              try {
                var detail = evaluate(config.errorMessage, "ErrorMessage", true);
                if (detail !== "") return reject(message + ". " + detail);
              } catch (e) {
                if (!(e instanceof SxcuFunctionError)) throw e;
              }
            }
            // Without the service's own message, the start of its answer, which usually says why.
            var said = body.trim();
            return reject(message + (said !== "" && sxcuIsText(said) ? ": " + sxcuQuoted(said) : "") + ".");
          }
          var link = config.url === null || config.url.length === 0 ? body : evaluate(config.url, "URL", true);
          var thumbnail = config.thumbnailUrl === null ? "" : evaluate(config.thumbnailUrl, "ThumbnailURL", true);
          var deletion = config.deletionUrl === null ? "" : evaluate(config.deletionUrl, "DeletionURL", true);
          if (link.trim() === "") return reject("The server's response gave no URL.");
          var details = {};
          if (!sxcuIsBlank(thumbnail)) details.thumbnailURL = thumbnail;
          if (!sxcuIsBlank(deletion)) details.deletionURL = deletion;
          if (details.thumbnailURL !== undefined || details.deletionURL !== undefined) reportUploadDetails(details);
          resolve(link);
        });
      });
    });
  });
}

// Deletes an upload the way a visit of its DeletionURL in a browser does: a GET of the link, without
// the file's Headers. A 2xx answer counts as deleted.
function deleteUpload(upload) {
  return new Promise(function (resolve, reject) {
    if (!upload.deletionURL) {
      return reject("The upload has no deletion link (the file's DeletionURL gave none), so it cannot be deleted from here.");
    }
    nativeHTTPRequest(upload.deletionURL, "GET", {}, null, function (error, status, body) {
      if (error !== null) return reject(error);
      if (status >= 200 && status <= 299) return resolve(upload.url);
      var said = body.trim();
      reject("The deletion link answered with status " + status +
             (said !== "" && sxcuIsText(said) ? ": " + sxcuQuoted(said) : "") + ".");
    });
  });
}
