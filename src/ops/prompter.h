// The seam through which the library asks the operator: modal message boxes and the
// file-open dialog. Front-ends implement it (the window shows real boxes on its own
// thread, tests answer them, the command-line client prints). Callable from any thread;
// blocks until the question has an answer.
#pragma once

#include <optional>
#include <string>

namespace deze {

constexpr const char* kBoxCaption = "DEZE Demo";

enum class BoxIcon { Error, Information, Exclamation, Question };
enum class BoxButtons { Ok, YesNo };
enum class BoxResult { Ok, Yes, No };

struct BoxRequest {
  std::string text;    // the box's own text, exact
  std::string detail;  // optional detail (the OS's reason), shown apart from the text
  BoxIcon icon = BoxIcon::Information;
  BoxButtons buttons = BoxButtons::Ok;
};

struct FileRequest {
  std::string title;
  std::string filter;            // "FW Bin File (*.Bin)|*.Bin;|All Files (*.*)|*.*||"
  std::string defaultExtension;  // "*.Bin"
};

class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual BoxResult ShowBox(const BoxRequest& box) = 0;
  // The chosen existing file, or nothing when cancelled.
  virtual std::optional<std::string> ChooseOpenFile(const FileRequest& req) = 0;
};

}  // namespace deze
