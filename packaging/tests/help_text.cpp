/*
 * Reads a program's --help output and its scdoc man page into comparable structures for the
 * packaging tests. CommandTree() starts at the bare program and follows the subcommands each help
 * text lists, calling ReadHelp(), which runs the program through Run() and hands the text to
 * ParseHelp(). ReadManPage() collects the terms of each man page section, split up by MakeTerm().
 * Failures to run a command or open a page are recorded as test failures, and the functions still
 * return what they have.
 */
#include "help_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/wait.h>

namespace deze::packaging {

std::string Run(const std::string& commandLine, int* exitCode) {
  std::string out;
  FILE* p = popen(commandLine.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << commandLine;
    return out;
  }
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = pclose(p);
  // A command that was ended by a signal has no exit status and is given -1.
  if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

const std::vector<std::string>& HelpText::Items(const std::string& section) const {
  // Static, because the function returns a reference that must stay valid when the section is
  // absent.
  static const std::vector<std::string> kNone;
  const auto it = sections.find(section);
  return it == sections.end() ? kNone : it->second;
}

// Splits "-h,--help" into its two spellings. The set also keeps them sorted, which the completion
// test relies on when it compares them with a sorted list.
std::set<std::string> HelpText::Options() const {
  std::set<std::string> spellings;
  for (const std::string& item : Items("Options")) {
    std::stringstream parts(item);  // "-h,--help"
    for (std::string s; std::getline(parts, s, ',');) spellings.insert(s);
  }
  return spellings;
}

std::vector<std::string> HelpText::Positionals() const { return Items("Positionals"); }

HelpText ParseHelp(const std::string& text) {
  // "Name:", "Name: text" or "Name (a remark):".
  static const std::regex kSection(R"(^([A-Z][A-Za-z ]*?)( \([^)]*\))?:( .*)?$)");
  // Exactly two spaces, then the first word: "  -h,--help  text" gives "-h,--help", while lines
  // indented further do not match and are skipped.
  static const std::regex kItem(R"(^  (\S+))");
  HelpText help;
  std::string section;
  std::istringstream in(text);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, kSection)) {
      section = m[1];
      // Creates the entry even if no item follows, so an empty section can be told from an absent
      // one.
      help.sections[section];
    } else if (!section.empty() && std::regex_search(line, m, kItem)) {
      help.sections[section].push_back(m[1]);
    }
  }
  return help;
}

HelpText ReadHelp(const std::string& program, const std::vector<std::string>& args) {
  // The time limit keeps a program that hangs from blocking the tests. The words are put in single
  // quotes, so none may contain one.
  std::string line = "timeout 20 '" + program + "'";
  for (const std::string& a : args) line += " '" + a + "'";
  int code = -1;
  const std::string out = Run(line + " --help 2>&1", &code);
  EXPECT_EQ(code, 0) << line << " --help:\n" << out;
  return ParseHelp(out);
}

std::map<std::string, HelpText> CommandTree(const std::string& program) {
  std::map<std::string, HelpText> tree;
  std::vector<std::vector<std::string>> todo{{}};
  while (!todo.empty()) {
    // A copy, since pop_back() destroys the element and the loop below pushes onto the same
    // vector.
    const std::vector<std::string> path = todo.back();
    todo.pop_back();
    std::string key;
    for (const std::string& word : path) key += (key.empty() ? "" : " ") + word;
    const HelpText& help = tree[key] = ReadHelp(program, path);
    for (const std::string& sub : help.Subcommands()) {
      todo.push_back(path);
      todo.back().push_back(sub);
    }
  }
  return tree;
}

// Cuts a word at the first ':' or '[': "NAME:TEXT" gives "NAME". A word with neither comes back
// whole.
std::string BareName(const std::string& word) { return word.substr(0, word.find_first_of(":[")); }

namespace {

struct Span {
  bool bold;
  std::string text;
};

// The bold (*x*) and underlined (_x_) spans of an scdoc line, in order. Underscores inside a
// word (snake_case) are plain text, as scdoc reads them.
std::vector<Span> Spans(const std::string& line) {
  static const std::regex kSpan(R"(\*([^*]+)\*|(^|[^A-Za-z0-9])_([^_]+)_(?![A-Za-z0-9]))");
  std::vector<Span> spans;
  for (auto it = std::sregex_iterator(line.begin(), line.end(), kSpan); it != std::sregex_iterator();
       ++it) {
    const std::smatch& m = *it;
    spans.push_back(m[1].matched ? Span{true, m[1]} : Span{false, m[3]});
  }
  return spans;
}

// An underlined span right after a bold option is that option's value, not a positional. "*--port*
// _NAME_" yields the option --port and no positional, whereas "*set* _NM_" yields the positional
// NM.
ManTerm MakeTerm(const std::string& line) {
  ManTerm term;
  term.line = line;
  const std::vector<Span> spans = Spans(line);
  if (!spans.empty()) term.name = spans.front().text;
  bool afterOption = false;
  for (const Span& s : spans) {
    const bool option = s.bold && s.text.starts_with("-");
    if (option) term.options.insert(s.text);
    if (!s.bold && !afterOption) term.positionals.push_back(s.text);
    afterOption = option;
  }
  return term;
}

}  // namespace

std::map<std::string, std::vector<ManTerm>> ReadManPage(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  std::map<std::string, std::vector<ManTerm>> page;
  std::string section;
  bool inExample = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.starts_with("```")) inExample = !inExample;
    if (inExample) continue;
    if (line.starts_with("# ")) {
      section = line.substr(2);
      // As in ParseHelp(), a heading without terms still gets its entry. A term is a line that
      // starts with a bold or underlined mark and has a tab-indented line right after it; other
      // text is passed over.
      page[section];
    } else if (!section.empty() && (line.starts_with("*") || line.starts_with("_")) &&
               i + 1 < lines.size() && lines[i + 1].starts_with("\t")) {
      page[section].push_back(MakeTerm(line));
    }
  }
  return page;
}

}  // namespace deze::packaging
