#pragma once
// A reader of multipart/form-data bodies over the already-read request body. Parts are taken one
// after another: next_part() gives the next part's name and file name, and read() its content; a
// part that is not read is passed over by the following next_part().
//
// The body is limited like every buffered body (2 MiB). A body cut off at that limit is read as far
// as it goes, so the limit shows up as a failure of whichever step reaches the cut: the route's own
// texts, never a 413.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "server/http_types.h"

namespace tessara::server {

inline constexpr std::string_view kMultipartBoundaryText = "Invalid `boundary` for `multipart/form-data` request";
inline constexpr std::string_view kMultipartErrorText = "Error parsing `multipart/form-data` request";

// Any failure to read the form; what() is always kMultipartErrorText.
class MultipartError : public std::runtime_error {
 public:
  MultipartError() : std::runtime_error(std::string(kMultipartErrorText)) {}
};

struct MultipartPartHead {
  std::optional<std::string> name;      // the name parameter of Content-Disposition
  std::optional<std::string> filename;  // its filename parameter
};

// The boundary parameter of a multipart/form-data Content-Type, or nothing when the type is another
// or has no usable boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type);

class MultipartReader {
 public:
  // Throws Rejection 400 kMultipartBoundaryText when the request's Content-Type is not
  // multipart/form-data with a boundary. The request must outlive the reader.
  explicit MultipartReader(const Request& req);
  MultipartReader(std::string_view body, std::string boundary);

  // The next part's head, or nothing at the end of the form. Throws MultipartError.
  std::optional<MultipartPartHead> next_part();
  // The content of the part last given by next_part(). Throws MultipartError.
  std::string_view read();

 private:
  std::string_view find_content_end();
  bool delimiter_line_at(std::size_t after) const;

  std::string_view body_;
  std::string delimiter_;  // "--" + boundary
  std::size_t pos_ = 0;
  bool started_ = false;
  bool finished_ = false;
  bool in_part_ = false;  // a part's head was given and its content not yet consumed
};

}  // namespace tessara::server
