/*
 * Pins the framing down to the byte. A table of inputs drives the comparison of whole heads, and
 * the size tests add up head, file and tail for a complete body, all with one fixed boundary. Only
 * the last test calls makeBoundary, whose result differs from call to call and so is matched by
 * its form.
 */
#include "upload/multipart.h"

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>

namespace tessary {
namespace {

// A boundary of the real length (52), fixed so that documents compare byte for byte.
const std::string kB = "TessaryBoundary-0123ABCD-4567-89EF-0123-456789ABCDEF";

// One row of the table below. Rows are filled by position, and the members after fields are all
// strings, so swapping two of them would still compile while every row changed its meaning.
struct HeadCase {
  const char* label;
  MultipartFields fields;
  std::string field;
  std::string fileName;
  std::string mimeType;
  std::string expectedHead;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HeadCase. Without it a failing case would be described by a dump of the struct's bytes.
void PrintTo(const HeadCase& c, std::ostream* stream) { *stream << c.label; }

class MultipartHeadTest : public ::testing::TestWithParam<HeadCase> {};

// Compares the whole head at once, so a lost CR LF, a part out of order or a missed escape fails
// the case, even where the length happens to agree.
TEST_P(MultipartHeadTest, HeadIsByteExact) {
  const HeadCase& c = GetParam();
  EXPECT_EQ(multipartHead(kB, c.fields, c.field, c.fileName, c.mimeType), c.expectedHead);
}

// The lambda at the end turns each label into the test's name, so labels must be unique within the
// table and keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Documents, MultipartHeadTest,
    ::testing::Values(HeadCase{"NoField",
                               {},
                               "file",
                               "photo.png",
                               "application/octet-stream",
                               "--" + kB +
                                   "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"photo.png\"\r\n"
                                   "Content-Type: application/octet-stream\r\n\r\n"},
                      HeadCase{"OneField",
                               {{"a", "x"}},
                               "file",
                               "photo.png",
                               "application/octet-stream",
                               "--" + kB +
                                   "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n"
                                   "--" +
                                   kB +
                                   "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"photo.png\"\r\n"
                                   "Content-Type: application/octet-stream\r\n\r\n"},
                      // List order, not name order; a value keeps its CR LF.
                      HeadCase{"TwoFieldsInListOrder",
                               {{"zeta", "1"}, {"alpha", "two\r\nlines"}},
                               "upload",
                               "a.txt",
                               "text/plain",
                               "--" + kB +
                                   "\r\nContent-Disposition: form-data; name=\"zeta\"\r\n\r\n1\r\n"
                                   "--" +
                                   kB +
                                   "\r\nContent-Disposition: form-data; name=\"alpha\"\r\n\r\ntwo\r\nlines\r\n"
                                   "--" +
                                   kB +
                                   "\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\n"
                                   "Content-Type: text/plain\r\n\r\n"},
                      // a " b CR LF c becomes a%22bc in a field name, in field and in fileName.
                      HeadCase{"QuoteAndLineBreaksInNames",
                               {{"a\"b\r\nc", "v"}},
                               "a\"b\r\nc",
                               "a\"b\r\nc",
                               "text/plain",
                               "--" + kB +
                                   "\r\nContent-Disposition: form-data; name=\"a%22bc\"\r\n\r\nv\r\n"
                                   "--" +
                                   kB +
                                   "\r\nContent-Disposition: form-data; name=\"a%22bc\"; filename=\"a%22bc\"\r\n"
                                   "Content-Type: text/plain\r\n\r\n"},
                      HeadCase{"ExistingPercent22Kept",
                               {},
                               "file",
                               "x%22y.png",
                               "image/png",
                               "--" + kB +
                                   "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x%22y.png\"\r\n"
                                   "Content-Type: image/png\r\n\r\n"},
                      // A quotation mark in mimeType stays; CR and LF go, so no part header can be added.
                      HeadCase{"MimeTypeLineBreaksRemoved",
                               {},
                               "file",
                               "f",
                               "text/plain; x=\"1\"\r\nX-Injected: yes",
                               "--" + kB +
                                   "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n"
                                   "Content-Type: text/plain; x=\"1\"X-Injected: yes\r\n\r\n"}),
    [](const ::testing::TestParamInfo<HeadCase>& info) { return std::string(info.param.label); });

// The sums a sender needs to know a body's length before sending it: head, then file, then tail.
TEST(MultipartSizes, WorkedExamples) {
  const std::string noField = multipartHead(kB, {}, "file", "photo.png", "application/octet-stream");
  const std::string oneField = multipartHead(kB, {{"a", "x"}}, "file", "photo.png", "application/octet-stream");
  const std::string tail = multipartTail(kB);
  EXPECT_EQ(tail, "\r\n--" + kB + "--\r\n");
  // 2 for the leading CR LF, 2 hyphens, 52 for the boundary, 2 more hyphens and the last CR LF.
  EXPECT_EQ(tail.size(), 60u);
  // 54 for the delimiter, 40 up to the open quotation mark, 4 for file, 13 up to the file name, 9
  // for photo.png, 17 up to the MIME type, 24 for the type itself and 4 for the blank line.
  EXPECT_EQ(noField.size(), 165u);
  // With a file of 1000 bytes: 165 + 1000 + 60.
  EXPECT_EQ(noField.size() + 1000 + tail.size(), 1225u);
  // The field part adds 103 bytes: 54 for the delimiter, 40 up to the open quotation mark, 1 for
  // a, 5 for the closing mark and blank line, 1 for x and 2 for the final CR LF.
  EXPECT_EQ(oneField.size(), 268u);
  EXPECT_EQ(oneField.size() + 1000 + tail.size(), 1328u);
  // An empty file: the blank line of the part header runs straight into "\r\n--".
  const std::string emptyFileBody = noField + tail;
  EXPECT_EQ(emptyFileBody.size(), 225u);
  // Three line breaks in a row: two end the part header and the third belongs to the closing
  // delimiter, so the part's content is empty.
  EXPECT_NE(emptyFileBody.find("\r\n\r\n\r\n--" + kB + "--\r\n"), std::string::npos);
}

TEST(MultipartSizes, TwoByteUtf8FileNameCountsTwoBytes) {
  // A hex escape takes in every hex digit that follows, so this literal works because the
  // character after the second escape is a full stop.
  const std::string name = "phot\xC3\xB6.png";  // nine characters, ten bytes
  const std::string head = multipartHead(kB, {}, "file", name, "application/octet-stream");
  // One more than the 165 bytes of the same head with photo.png, since the name is counted in
  // bytes, not characters.
  EXPECT_EQ(head.size(), 166u);
  EXPECT_NE(head.find("filename=\"phot\xC3\xB6.png\""), std::string::npos);
}

TEST(MultipartBoundary, PrefixAndUpperCaseUuidFreshEachTime) {
  const std::string first = makeBoundary();
  const std::string second = makeBoundary();
  // 16 for the prefix and 36 for the UUID with its four hyphens.
  EXPECT_EQ(first.size(), 52u);
  // regex_match has to cover the whole string, so text before or after the UUID fails here, as
  // does a lower-case digit.
  EXPECT_TRUE(std::regex_match(
      first, std::regex("TessaryBoundary-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
      << first;
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace tessary
