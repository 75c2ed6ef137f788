// The library's boxes and questions on a command line. Boxes are recorded, not printed:
// each command turns the outcome of its requests into exactly one error line. Questions
// go to the terminal when there is one, and are otherwise answered by policy.
#pragma once

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/stop_token.h"
#include "ops/prompter.h"

namespace deze::cli {

// The shared client library's names (UnitLink, Failure, StopToken, ...).
using namespace ::deze::client;

struct AskPolicy {
  bool interactive = false;  // ask on the terminal (stdin is one)
  bool assumeYes = false;    // --yes: confirmations are granted without asking
  int retryBudget = 3;       // download-error questions answered Yes when not asking
};

class CliPrompter : public Prompter {
 public:
  CliPrompter(StopToken& stop, std::string portName, int inFd = 0, FILE* talk = stderr);

  BoxResult ShowBox(const BoxRequest& box) override;
  // There is no file dialog: files come from the command line.
  std::optional<std::string> ChooseOpenFile(const FileRequest&) override { return std::nullopt; }

  // A yes/no question: on the terminal when interactive (No on end of input or Ctrl-C),
  // otherwise `fallback`.
  bool Ask(const std::string& question, bool fallback);
  // The download's retry question (the unit reported an error or did not confirm an
  // exchange): on the terminal when interactive, else Yes within the retry budget.
  bool AskDownloadRetry();

  void SetPolicy(const AskPolicy& p);
  std::vector<BoxRequest> Boxes() const;
  int DownloadQuestions() const;

 private:
  bool AskTerminal(const std::string& question);

  StopToken& m_stop;
  std::string m_portName;
  int m_inFd;
  FILE* m_talk;
  mutable std::mutex m_mu;
  AskPolicy m_policy;
  std::vector<BoxRequest> m_boxes;
  int m_downloadQuestions = 0;
};

}  // namespace deze::cli
