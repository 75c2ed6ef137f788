// The bash completion (packaging/completion/dezectl) run in a real bash: it completes what
// dezectl's --help lists, level by level, and nothing else.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "help_text.h"

namespace deze::packaging {
namespace {

// What Tab offers for the line `words` (the last word is the one being completed).
std::vector<std::string> Complete(const std::vector<std::string>& words) {
  std::string array;
  for (const std::string& w : words) array += " '" + w + "'";
  char path[] = "/tmp/deze-completion-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "source '" DEZE_PACKAGING_DIR "/completion/dezectl'\n"
                      << "COMP_WORDS=(" << array << ")\n"
                      << "COMP_CWORD=" << words.size() - 1 << "\n"
                      << "_dezectl\n"
                      << "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  int code = -1;
  const std::string out = Run(std::string("bash --norc --noprofile ") + path + " 2>&1", &code);
  unlink(path);
  EXPECT_EQ(code, 0) << out;
  std::vector<std::string> offered;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) offered.push_back(line);
  std::sort(offered.begin(), offered.end());
  return offered;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  if (line.ends_with(" ")) words.push_back("");
  return words;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& w : v) s += w + " ";
  return s;
}

struct Case {
  const char* line;
  std::vector<std::string> offered;  // sorted
};

TEST(DezectlCompletion, CompletesTypicalLines) {
  const Case cases[] = {
      {"dezectl wl s", {"set"}},
      {"dezectl la", {"laser"}},
      {"dezectl --port COM4 --baud 9600 sw", {"sweep"}},
      {"dezectl --json fw f", {"flash"}},
      {"dezectl sweep cont 1270 1330 --speed 1", {"100", "120", "150", "160"}},
      {"dezectl sweep step 1270 1330 --cy", {"--cycles"}},
      {"dezectl wl set 1550 ", {}},
      {"dezectl --baud ", {}},
      {"dezectl --ti", {"--timeout"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Complete(Words(c.line)), c.offered) << c.line;
}

// At every level, an empty word offers exactly the subcommands, and "--" exactly the long
// options, that `dezectl ... --help` lists there.
TEST(DezectlCompletion, OffersWhatHelpListsAtEveryLevel) {
  const auto tree = CommandTree(DEZECTL_PROGRAM);
  ASSERT_GE(tree.size(), 20u) << "the command tree was not read";
  for (const auto& [path, help] : tree) {
    const std::string line = "dezectl " + (path.empty() ? "" : path + " ");
    std::vector<std::string> subs = help.Subcommands();
    std::sort(subs.begin(), subs.end());
    if (!subs.empty()) {
      EXPECT_EQ(Complete(Words(line)), subs) << "'" << line << "'";
    }

    std::vector<std::string> longOptions;
    for (const std::string& o : help.Options())
      if (o.starts_with("--")) longOptions.push_back(o);
    EXPECT_EQ(Complete(Words(line + "--")), longOptions)
        << "'" << line << "--' (help lists " << Joined(longOptions) << ")";
  }
}

}  // namespace
}  // namespace deze::packaging
