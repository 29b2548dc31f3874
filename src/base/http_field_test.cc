/*
 * Checks the header field rules through tables of accepted and refused input. The first test
 * judges name and value together, then the token rule alone; the second runs the credential rule
 * over names that must match and names that must not.
 */
#include "base/http_field.h"

#include <gtest/gtest.h>

#include <string>

namespace tessary {
namespace {

TEST(HttpField, ANameIsATokenAndAValueHoldsNoControlCharacterButTab) {
  struct Case {
    std::string name;
    std::string value;
    bool valid;
  };
  // Each refused row has one bad part, either its name or its value, so a failure shows which
  // check let it through. The NUL row gives its length, 3, because a string built from the bare
  // literal would end at "a".
  const Case cases[] = {
      {"X-Custom", "plain value", true},
      {"!#$%&'*+-.^_`|~09azAZ", "", true},
      {"X-Tab", "a\tb", true},
      {"X-Utf8", "caf\xc3\xa9 \xc2\x85", true},  // bytes beyond ASCII, a C1 control among them
      {"", "v", false},
      {"X Bad", "v", false},
      {"Authorization ", "v", false},
      {"X:Colon", "v", false},
      {"X-New\nLine", "v", false},
      {"X-Tab\t", "v", false},
      {"X-Caf\xc3\xa9", "v", false},
      {"X-\"Quoted\"", "v", false},
      {"X-Split", "a\r\nInjected: yes", false},
      {"X-Nul", std::string("a\0b", 3), false},
      {"X-Vt", "a\vb", false},
      {"X-Esc", "\x1b[2J", false},
      {"X-Del", "a\x7f", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isValidHeaderField(c.name, c.value), c.valid) << c.name << ": " << c.value;
  }
  EXPECT_TRUE(isHttpToken("PATCH"));
  EXPECT_FALSE(isHttpToken("GET /other"));
}

// One rule for the names of header fields and query parameters that carry credentials.
TEST(HttpField, NamesCredentialsByOneRule) {
  // Several names match only through a part of a word: "passwd" through "pass", "X-Amz-Signature"
  // through "sig".
  for (const char* name :
       {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie", "X-Api-Key", "apikey", "Client-Secret",
        "x-auth-TOKEN", "Password", "passwd", "X-Amz-Signature", "sig", "SessionId", "X-Credential"}) {
    EXPECT_TRUE(namesCredential(name)) << name;
  }
  for (const char* name : {"Accept", "Content-Type", "Content-Length", "Keep-Alive", "name", "q", ""}) {
    EXPECT_FALSE(namesCredential(name)) << name;
  }
}

}  // namespace
}  // namespace tessary
