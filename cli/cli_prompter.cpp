/*
 * Answers the library's boxes and questions for a command-line program, by asking on a terminal or
 * by a fixed policy. Every box is recorded for later reading, and only yes/no boxes need a
 * decision. One mutex guards the policy, the records and the retry count; it is released before a
 * terminal question, since that may wait as long as the user does.
 */
#include "cli_prompter.h"

#include <cctype>
#include <cstring>

#include "os.h"
#include "wire/answer_decoder.h"

namespace deze::cli {

CliPrompter::CliPrompter(StopToken& stop, std::string portName, int inFd, FILE* talk)
    : m_stop(stop), m_portName(std::move(portName)), m_inFd(inFd), m_talk(talk) {}

void CliPrompter::SetPolicy(const AskPolicy& p) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_policy = p;
}

std::vector<BoxRequest> CliPrompter::Boxes() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_boxes;
}

int CliPrompter::DownloadQuestions() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_downloadQuestions;
}

BoxResult CliPrompter::ShowBox(const BoxRequest& box) {
  AskPolicy policy;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_boxes.push_back(box);
    policy = m_policy;
  }
  if (box.buttons != BoxButtons::YesNo) return BoxResult::Ok;

  const bool yes = policy.interactive ? AskTerminal(box.text) : policy.assumeYes;
  return yes ? BoxResult::Yes : BoxResult::No;
}

bool CliPrompter::AskDownloadRetry() {
  AskPolicy policy;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    policy = m_policy;
  }
  bool yes = false;
  if (policy.interactive) {
    yes = AskTerminal("The unit did not confirm the last firmware exchange. Send it again?");
  } else {
    std::lock_guard<std::mutex> lock(m_mu);
    // Earlier questions count whether they were answered on the terminal or not: with a budget of
    // 3, counts 0, 1 and 2 give Yes and the fourth question No. A requested stop gives No at once.
    yes = m_downloadQuestions < m_policy.retryBudget && !m_stop.Requested();
    std::fprintf(m_talk, "dezectl: %s: the unit did not confirm a firmware exchange; %s\n",
                 m_portName.c_str(), yes ? "sending it again" : "giving up");
  }
  std::lock_guard<std::mutex> lock(m_mu);
  ++m_downloadQuestions;
  return yes;
}

bool CliPrompter::Ask(const std::string& question, bool fallback) {
  bool interactive;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    interactive = m_policy.interactive;
  }
  return interactive ? AskTerminal(question) : fallback;
}

bool CliPrompter::AskTerminal(const std::string& question) {
  std::fprintf(m_talk, "%s [y/N] ", question.c_str());
  std::fflush(m_talk);
  std::string line;
  for (;;) {
    const std::optional<char> c = os::ReadTerminalChar(m_inFd, m_stop);
    if (!c) {  // end of input, or Ctrl-C
      std::fputc('\n', m_talk);
      return false;
    }
    if (*c == '\n') break;
    // tolower is undefined for negative char values, hence the unsigned char.
    line.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*c))));
  }
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  // An empty line is a No, as the [y/N] prompt promises.
  return line == "y" || line == "yes";
}

}  // namespace deze::cli
