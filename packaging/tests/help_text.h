// What the programs say about themselves (--help) and what the manual pages say about them,
// both reduced to names: options, positionals, subcommands and listed items.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace deze::packaging {

// Runs a shell command line; returns its standard output (and sets *exitCode).
std::string Run(const std::string& commandLine, int* exitCode = nullptr);

// One --help text. Sections are the lines "Name:", "Name: ..." or "Name (...):" at the margin;
// their items are the lines indented by exactly two spaces, reduced to their first word.
struct HelpText {
  std::map<std::string, std::vector<std::string>> sections;

  const std::vector<std::string>& Items(const std::string& section) const;
  std::set<std::string> Options() const;  // every spelling: -h, --help, --port
  std::vector<std::string> Positionals() const;
  std::vector<std::string> Subcommands() const { return Items("Subcommands"); }
};
HelpText ParseHelp(const std::string& text);

// `program args... --help`, parsed.
HelpText ReadHelp(const std::string& program, const std::vector<std::string>& args = {});

// Every command path of a program with subcommands, from its root ("") down: "wl", "wl set"...
std::map<std::string, HelpText> CommandTree(const std::string& program);

// One definition in a manual page's source: a line at the margin that starts with a bold or
// underlined span, followed by a tab-indented paragraph.
struct ManTerm {
  std::string line;
  std::string name;                      // the first span's text: "wl set", "-h", "0", "late"
  std::set<std::string> options;         // bold spans that start with '-'
  std::vector<std::string> positionals;  // underlined spans that are no option's value
};
// Section name ("OPTIONS", "COMMANDS", ...) to its terms.
std::map<std::string, std::vector<ManTerm>> ReadManPage(const std::string& path);

// A name up to the first ':' or '[' ("late:TIME" -> "late", "truncate[:BYTES]" -> "truncate").
std::string BareName(const std::string& word);

}  // namespace deze::packaging
