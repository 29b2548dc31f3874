#pragma once

// What an HTTP header field may be made of. One rule for the bridges, which refuse a field before
// anything is traced or sent, and for the URL layer, which checks again before sending. Every
// function is pure and safe from any thread.

#include <string_view>

namespace tessary {

// True when `text` is an HTTP token: one or more letters, digits and !#$%&'*+-.^_`|~ (ASCII).
// What a method and a field name are made of.
bool isHttpToken(std::string_view text);

// True when `name` can name an HTTP field: a token.
inline bool isHeaderFieldName(std::string_view name) { return isHttpToken(name); }

// True when a header field's or a query parameter's name says that its value is a credential: it
// holds "auth", "cookie", "credential", "key", "pass", "pwd", "secret", "session", "sig" or "token",
// letter case ignored. The trace hides such values, and the URL layer keeps such fields from a
// redirect's other origin.
bool namesCredential(std::string_view name);

// True when `text` holds a character that no HTTP field may carry: a control character (CR, LF
// and NUL among them, which would split or cut the request) other than horizontal tab, or DEL.
bool holdsFieldControlCharacter(std::string_view text);

// True when the field can be sent as it is: its name is a token and its value holds no control
// character but horizontal tab.
inline bool isValidHeaderField(std::string_view name, std::string_view value) {
  return isHeaderFieldName(name) && !holdsFieldControlCharacter(value);
}

}  // namespace tessary
