// The manual pages (packaging/man/*.scd) against what the programs say in --help: a new or
// renamed option, command, argument, exit status or fault kind must reach the manual too.
#include <gtest/gtest.h>

#include <algorithm>

#include "help_text.h"

namespace deze::packaging {
namespace {

// Holds the manual pages to the programs' own --help output. Each test reads one side by running
// the program and the other with ReadManPage, reduces both to names and compares them, so a
// different description passes but a name found on one side alone fails. The help side is checked
// first for having been read, because two empty sets are equal and would pass with nothing
// compared.
std::string ManPage(const std::string& name) {
  return std::string(DEZE_PACKAGING_DIR "/man/") + name;
}

// A set drops order and repeats, so a term listed twice on a page goes unnoticed here.
std::set<std::string> TermNames(const std::vector<ManTerm>& terms) {
  std::set<std::string> names;
  for (const ManTerm& t : terms) names.insert(t.name);
  return names;
}

// Help prints an item with its argument syntax: "late:TIME" is cut to "late", the form in which
// TermNames gives the page's term.
std::set<std::string> BareNames(const std::vector<std::string>& words) {
  std::set<std::string> names;
  for (const std::string& w : words) names.insert(BareName(w));
  return names;
}

struct OptionsCase {
  const char* program;
  const char* page;
};

class ManPageOptions : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(ManPageOptions, ListTheOptionsOfHelp) {
  const HelpText help = ReadHelp(GetParam().program);
  ASSERT_FALSE(help.Options().empty()) << "no options read from " << GetParam().program;
  // Not const, because operator[] below adds an empty list for a missing section; a page without
  // OPTIONS then fails the comparison instead of throwing.
  auto page = ReadManPage(ManPage(GetParam().page));
  std::set<std::string> documented;
  for (const ManTerm& t : page["OPTIONS"]) documented.insert(t.options.begin(), t.options.end());
  EXPECT_EQ(documented, help.Options());
}

const OptionsCase kOptionsCases[] = {
    {DEZECTL_PROGRAM, "dezectl.1.scd"},       {DEZE_SIM_PROGRAM, "deze-sim.1.scd"},
#ifdef DEZE_SCPI_PROGRAM
    {DEZE_SCPI_PROGRAM, "deze-scpi.1.scd"},
#endif
#ifdef DEZE_TANGO_PROGRAM
    {DEZE_TANGO_PROGRAM, "deze-tango.1.scd"},
#endif
#ifdef DEZE_WINDOW_PROGRAM
    {DEZE_WINDOW_PROGRAM, "deze.1.scd"},
#endif
};

INSTANTIATE_TEST_SUITE_P(Programs, ManPageOptions, ::testing::ValuesIn(kOptionsCases),
                         [](const auto& info) {
                           std::string name = info.param.page;
                           // "deze-sim.1.scd" is cut at the first dot to "deze-sim", then becomes
                           // "deze_sim", since GoogleTest allows only letters, digits and
                           // underscores in a test name.
                           name = name.substr(0, name.find('.'));
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// Each command that does something (a leaf, or one with options of its own) is one term of
// COMMANDS, with its options (but --help, which every command has) and its arguments.
TEST(DezectlManPage, ListsEveryCommandWithItsOptionsAndArguments) {
  struct Usage {
    std::set<std::string> options;
    std::vector<std::string> positionals;
    bool operator==(const Usage&) const = default;
  };
  std::map<std::string, Usage> fromHelp, fromPage;
  for (const auto& [path, help] : CommandTree(DEZECTL_PROGRAM)) {
    if (path.empty()) continue;
    Usage u{help.Options(), help.Positionals()};
    // These two must go before the test below: left in, they would make a mere group of
    // subcommands count as a command with options of its own.
    u.options.erase("-h");
    u.options.erase("--help");
    if (help.Subcommands().empty() || !u.options.empty()) fromHelp[path] = u;
  }
  ASSERT_GE(fromHelp.size(), 10u) << "the command tree was not read";
  auto page = ReadManPage(ManPage("dezectl.1.scd"));
  for (const ManTerm& t : page["COMMANDS"]) {
    // Checked before the assignment, which would silently replace the earlier entry of the same
    // name.
    EXPECT_FALSE(fromPage.contains(t.name)) << "twice: " << t.line;
    fromPage[t.name] = {t.options, t.positionals};
  }
  for (const auto& [path, u] : fromHelp) {
    if (!fromPage.contains(path)) {
      ADD_FAILURE() << "not in the manual: dezectl " << path;
      continue;
    }
    EXPECT_EQ(fromPage[path].options, u.options) << "options of dezectl " << path;
    EXPECT_EQ(fromPage[path].positionals, u.positionals) << "arguments of dezectl " << path;
  }
  // The loop above finds commands the page lacks; this one finds entries left behind after a
  // command was removed or renamed.
  for (const auto& [path, u] : fromPage)
    EXPECT_TRUE(fromHelp.contains(path)) << "in the manual but not in --help: dezectl " << path;
}

TEST(DezectlManPage, ListsTheExitStatusesOfHelp) {
  const HelpText help = ReadHelp(DEZECTL_PROGRAM);
  const auto& codes = help.Items("Exit codes");
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(TermNames(ReadManPage(ManPage("dezectl.1.scd"))["EXIT STATUS"]),
            std::set<std::string>(codes.begin(), codes.end()));
}

TEST(DezeSimManPage, ListsTheFaultKindsOfHelp) {
  const HelpText help = ReadHelp(DEZE_SIM_PROGRAM);
  ASSERT_FALSE(help.Items("Kinds").empty());
  EXPECT_EQ(TermNames(ReadManPage(ManPage("deze-sim.1.scd"))["FAULTS"]),
            BareNames(help.Items("Kinds")));
}

}  // namespace
}  // namespace deze::packaging
