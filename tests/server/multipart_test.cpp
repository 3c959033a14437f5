// The multipart/form-data reader over a whole body.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/multipart.h"

namespace tessara::server {
namespace {

// The media type and the parameter name match in any letter case, and a quoted value may hold
// blanks and semicolons, as "a b;c" does. An empty value, a missing closing quote and 71
// characters each give nullopt; RFC 2046 allows at most 70.
TEST(MultipartBoundary, ReadsOnlyFormDataWithAUsableBoundary) {
  struct Case {
    std::string type;
    std::optional<std::string> boundary;
  };
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;BOUNDARY=\"a b;c\"", "a b;c"},
      {"multipart/form-data; charset=utf-8; boundary=x1", "x1"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"unterminated", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(multipart_boundary(c.type), c.boundary) << c.type;
}

TEST(MultipartReader, RefusesARequestWithoutBoundary) {
  Request req;
  req.headers.set("Content-Type", "application/json");
  try {
    MultipartReader reader(req);
    FAIL() << "accepted";
  } catch (const Rejection& r) {
    EXPECT_EQ(r.status(), 400u);
    EXPECT_EQ(r.text(), "Invalid `boundary` for `multipart/form-data` request");
  }
}

TEST(MultipartReader, ReadsPartsAndPassesOverUnreadOnes) {
  // The line "--B not a delimiter" starts like a delimiter but stays content, because other text
  // follows the boundary. The image part's content holds a CRLF and ends in a line feed, so just
  // the CRLF directly before "--B" may be cut off.
  const std::string body =
      "preamble\r\n"
      "--B\r\n"
      "Content-Disposition: form-data; name=\"skipped\"\r\n\r\n"
      "not read\r\n--B not a delimiter\r\n"
      "--B\r\n"
      "content-disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".png\"\r\n"
      "Content-Type: image/png\r\n\r\n"
      "\x89PNG\r\n\x1a\n"
      "\r\n--B\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "nameless\r\n"
      "--B--\r\n"
      "epilogue";
  MultipartReader reader(body, "B");
  auto first = reader.next_part();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "skipped");
  auto second = reader.next_part();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "file");
  EXPECT_EQ(second->filename, "a \"b\".png");
  EXPECT_EQ(reader.read(), std::string_view("\x89PNG\r\n\x1a\n"));
  auto third = reader.next_part();
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->name);
  EXPECT_EQ(reader.read(), "nameless");
  // Once the closing "--B--" is reached, further calls keep returning nothing, and the epilogue is
  // not taken for a part.
  EXPECT_FALSE(reader.next_part());
  EXPECT_FALSE(reader.next_part());
}

TEST(MultipartReader, ACutBodyFailsAtTheStepThatReachesTheCut) {
  const std::string whole =
      "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n0123456789\r\n--B--\r\n";
  // Cut inside the second part's content: its read fails.
  {
    // The tail after the digits is 9 bytes long, so dropping 12 leaves "0123456" with no delimiter
    // behind it. The part's headers are complete, which is why next_part() still succeeds.
    MultipartReader reader(std::string_view(whole).substr(0, whole.size() - 12), "B");
    ASSERT_TRUE(reader.next_part());
    EXPECT_EQ(reader.read(), "one");
    ASSERT_TRUE(reader.next_part());
    EXPECT_THROW(reader.read(), MultipartError);
  }
  // Cut inside the first part, which is passed over: fetching the next part fails.
  {
    // The delimiter line and the headers take 49 bytes, so 50 leave just the "o" of "one".
    MultipartReader reader(std::string_view(whole).substr(0, 50), "B");
    ASSERT_TRUE(reader.next_part());
    EXPECT_THROW(reader.next_part(), MultipartError);
  }
  // In turn: an empty body, no delimiter, headers without their closing blank line, and a
  // delimiter line with extra text after the boundary.
  for (const std::string bad : {"", "no delimiter at all", "--B\r\nno blank line", "--Bx\r\n\r\n"}) {
    MultipartReader reader(bad, "B");
    EXPECT_THROW(reader.next_part(), MultipartError) << bad;
  }
  // The loop above already shows that an empty body throws; this block checks the message.
  try {
    MultipartReader reader("", "B");
    reader.next_part();
  } catch (const MultipartError& e) {
    EXPECT_STREQ(e.what(), "Error parsing `multipart/form-data` request");
  }
}

}  // namespace
}  // namespace tessara::server
