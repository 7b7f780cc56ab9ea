// The progress document as a run ends each way: its outcome, its steps and
// the advice the page shows, from a real installer state driven as the
// procedures drive it.
#include "progress_document.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "run_advice.h"
#include "run_steps.h"
#include "state.h"

namespace {

using json = nlohmann::json;

// Takes the whole run from the state, has it written as the page's JSON and parses that text back,
// so the checks see the fields a reader of the document gets. Text that is not valid JSON makes
// parse throw, which fails the test.
json documentOf(const state& st) { return json::parse(progressDocument(st.runSince(0), "/home/u/.config/vemra")); }

// Flattens each step to "id:state", such as "files:done", so that one vector comparison checks the
// ids, the states and their order together. The document must hold a "steps" array: operator[] on
// a const json cannot add a missing key.
std::vector<std::string> stepStates(const json& doc) {
  std::vector<std::string> out;
  for (const json& s : doc["steps"]) out.push_back(s["id"].get<std::string>() + ":" + s["state"].get<std::string>());
  return out;
}

// An advice item without an action must carry an empty string here, not null, because the
// conversion to std::string throws on null. That is why the expected lists contain "" entries.
std::vector<std::string> adviceActions(const json& doc) {
  std::vector<std::string> out;
  for (const json& a : doc["advice"]) out.push_back(a["action"]);
  return out;
}

// Used only as the message of a failed comparison: the action ids alone do not tell two "" items
// apart.
std::string adviceText(const json& doc) {
  std::string text;
  for (const json& a : doc["advice"]) text += a["text"].get<std::string>() + "\n";
  return text;
}

// Applies one state to several steps in the order given, for the stretch of a run that went the
// same way.
void settle(state& st, std::initializer_list<runStep> steps, stepState to) {
  for (runStep s : steps) setStep(st, s, to);
}

// One row of the table below. withBackup goes to runSteps and decides whether a restore lists a
// backup step: "restoreBadFile" passes false and has none, "restoreFailedAtRestore" passes true
// and has it after verify. An update lists its backup step even with false.
struct endingCase {
  const char* name;
  runAction action;
  bool withBackup;
  std::function<void(state&)> run;  ///< what the procedure does, to its end
  std::string outcome;              ///< "" for null: still under way
  std::vector<std::string> steps;
  std::vector<std::string> advice;  ///< the advice's action ids, in order
  std::string adviceService = "";   ///< the service the logs advice names
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// endingCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const endingCase& c, std::ostream* os) { *os << c.name; }

class RunEnding : public ::testing::TestWithParam<endingCase> {};

// Begins the run with the case's own steps, lets the case drive the state to its end, then
// compares the document with the row. The state is local, so no case sees what another one left.
TEST_P(RunEnding, GivesItsOutcomeStepsAndAdvice) {
  const endingCase& c = GetParam();
  state st;
  // Stops the case if the run was not begun, since the later comparisons would then say nothing
  // about the ending.
  ASSERT_TRUE(st.beginRun(c.action, runSteps(c.action, c.withBackup)).begun);
  c.run(st);
  json doc = documentOf(st);
  // The row's "" stands for JSON null, and null does not compare equal to an empty string, so this
  // case needs its own check.
  if (c.outcome.empty())
    EXPECT_TRUE(doc["outcome"].is_null()) << doc["outcome"];
  else
    EXPECT_EQ(doc["outcome"], c.outcome);
  EXPECT_EQ(stepStates(doc), c.steps);
  EXPECT_EQ(adviceActions(doc), c.advice) << adviceText(doc);
  for (const json& step : doc["steps"]) EXPECT_FALSE(step["label"].get<std::string>().empty()) << step;
  if (!c.adviceService.empty()) {
    bool named = false;
    // Only an item whose action is "logs" counts, and value() gives "" for items that have no
    // service. Once found, named stays true.
    for (const json& a : doc["advice"]) named = named || (a["action"] == "logs" && a.value("service", "") == c.adviceService);
    EXPECT_TRUE(named) << doc["advice"];
  }
}

// Kept at namespace scope so that the captureless lambdas of the table can use it. Its service is
// the "backend" those rows expect in adviceService.
const diagnosis backendUnhealthy = serviceFailure({"backend"}, serviceTrouble::unhealthy);

// The last lambda makes each row's name part of the test's name, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Runs, RunEnding,
    ::testing::Values(
        endingCase{"underWay", runAction::install, false,
                   [](state& st) { setStep(st, runStep::files, stepState::running); }, "",
                   {"files:running", "download:pending", "start:pending", "ready:pending"}, {}},
        endingCase{"installed", runAction::install, false,
                   [](state& st) {
                     settle(st, {runStep::files, runStep::download, runStep::start, runStep::ready}, stepState::done);
                     // With no outcome given, the action decides it: the same call ends the update
                     // below as "updated".
                     st.finishRun("http://localhost");
                   },
                   "installed", {"files:done", "download:done", "start:done", "ready:done"}, {}},
        // Nothing new: the steps it did not need are settled, not left to do.
        endingCase{"upToDate", runAction::update, false,
                   [](state& st) {
                     setStep(st, runStep::download, stepState::done);
                     // The outcome is passed explicitly, since the default for an update is
                     // "updated".
                     st.finishRun("http://localhost", runOutcome::upToDate);
                   },
                   "upToDate", {"download:done", "backup:skipped", "start:skipped", "ready:skipped"}, {}},
        endingCase{"updated", runAction::update, false,
                   [](state& st) {
                     settle(st, {runStep::download, runStep::backup, runStep::start, runStep::ready}, stepState::done);
                     st.finishRun("http://localhost");
                   },
                   "updated", {"download:done", "backup:done", "start:done", "ready:done"}, {}},
        endingCase{"rolledBack", runAction::update, false,
                   [](state& st) {
                     settle(st, {runStep::download, runStep::backup, runStep::start}, stepState::done);
                     setStep(st, runStep::ready, stepState::failed);
                     // Rollback is not among the steps an update starts with: the list shows it
                     // only in the cases that set it, after the failed step.
                     setStep(st, runStep::rollback, stepState::done);
                     // Makes this failure end as "rolledBack" instead of "failed". The ready step
                     // still shows as failed beside the finished rollback.
                     st.markRolledBack();
                     st.failRun("L'aggiornamento non è riuscito: vemra è tornato alla versione precedente.",
                                backendUnhealthy);
                   },
                   "rolledBack", {"download:done", "backup:done", "start:done", "ready:failed", "rollback:done"},
                   {"", "", "logs", "retry"}, "backend"},
        endingCase{"rollbackFailed", runAction::update, false,
                   [](state& st) {
                     settle(st, {runStep::download, runStep::backup, runStep::start}, stepState::done);
                     setStep(st, runStep::ready, stepState::failed);
                     // Failing the rollback step itself gives "rollbackFailed", and the advice
                     // then opens with "restore" and offers no "retry".
                     failStep(st, runStep::rollback, "e non è riuscito nemmeno il ritorno", backendUnhealthy);
                   },
                   "rollbackFailed",
                   {"download:done", "backup:done", "start:done", "ready:failed", "rollback:failed"},
                   {"restore", "", "logs"}, "backend"},
        endingCase{"updatePullFailed", runAction::update, false,
                   [](state& st) {
                     // No diagnosis is passed, so no "logs" advice is expected. The steps after a
                     // failure stay pending, whereas a successful end turns them to skipped.
                     failStep(st, runStep::download, commandStepError(runStep::download, processEnding::exited));
                   },
                   "failed", {"download:failed", "backup:pending", "start:pending", "ready:pending"},
                   {"", "", "retry"}},
        endingCase{"stopFailed", runAction::stop, false,
                   [](state& st) { failStep(st, runStep::stop, commandStepError(runStep::stop, processEnding::exited)); },
                   "failed", {"stop:failed"}, {"", "", "retry"}},
        endingCase{"startNotReady", runAction::start, false,
                   [](state& st) {
                     setStep(st, runStep::start, stepState::done);
                     failStep(st, runStep::ready, "il servizio backend non è pronto", backendUnhealthy);
                   },
                   "failed", {"start:done", "ready:failed"}, {"", "logs", "retry"}, "backend"},
        endingCase{"restoreBadFile", runAction::restore, false,
                   [](state& st) { failStep(st, runStep::verify, "il backup non è utilizzabile"); }, "failed",
                   {"verify:failed", "stop:pending", "restore:pending", "start:pending", "ready:pending"},
                   {"", "", "restore"}},
        endingCase{"restoreFailedAtRestore", runAction::restore, true,
                   [](state& st) {
                     // Stop is already done when the restore fails, and the expected advice
                     // includes "start". In "restoreBadFile", which fails before stop, it does
                     // not.
                     settle(st, {runStep::verify, runStep::backup, runStep::stop}, stepState::done);
                     failStep(st, runStep::restore, "ripristino del database non riuscito");
                   },
                   "failed",
                   {"verify:done", "backup:done", "stop:done", "restore:failed", "start:pending", "ready:pending"},
                   {"", "", "start", "restore"}},
        endingCase{"backupDiskFull", runAction::backup, false,
                   [](state& st) {
                     // The recognised cause adds one item: three "" entries before "retry",
                     // against two in "stopFailed", which has no diagnosis.
                     std::optional<diagnosis> full = diagnoseFailure("write /x: no space left on device", "");
                     failStep(st, runStep::backup, "backup non riuscito", full);
                   },
                   "failed", {"backup:failed"}, {"", "", "", "retry"}},
        endingCase{"uninstalled", runAction::uninstall, false,
                   [](state& st) {
                     setStep(st, runStep::remove, stepState::done);
                     st.finishRun("");
                   },
                   "uninstalled", {"remove:done"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever failed, the advice is true to the action: only an install is
// retried as an install, the log is below the message (never "qui sopra")
// and is pointed to once, and no other program's window is named (beyond
// the remedy of a cause outside vemra).
TEST(RunAdvice, EveryFailureIsAdvisedForItsOwnAction) {
  const runAction actions[] = {runAction::install, runAction::stop,    runAction::start,    runAction::update,
                               runAction::backup,  runAction::restore, runAction::uninstall};
  const runOutcome failures[] = {runOutcome::failed, runOutcome::rolledBack, runOutcome::rollbackFailed};
  // No known cause, a failing service of the stack, and a cause outside it, so that the advice is
  // checked with and without a remedy of its own.
  const std::optional<diagnosis> causes[] = {std::nullopt, backendUnhealthy,
                                             diagnoseFailure("no space left on device", "")};
  // Tries each outcome and cause with each step of the action, including pairs no procedure here
  // produces, such as a stop that was rolled back. Passing true to runSteps brings in a restore's
  // backup step.
  for (runAction action : actions)
    for (runOutcome outcome : failures)
      for (const std::optional<diagnosis>& why : causes)
        for (const runStep& step : runSteps(action, true)) {
          std::vector<adviceItem> advice = runAdvice(action, outcome, step, why);
          std::string all;
          int logPointers = 0;
          for (const adviceItem& a : advice) {
            // The cause's own remedy speaks of Docker as it must.
            if (why && a.text == why->action) continue;
            // The newline keeps a searched phrase from matching across the end of one item and the
            // start of the next.
            all += a.text + "\n";
            // Counts items that point to the log, not occurrences: a text with the phrase twice
            // adds one.
            if (a.text.find("log qui sotto") != std::string::npos) ++logPointers;
            EXPECT_FALSE(a.text.empty());
          }
          // All combinations run inside one test, so each message must name its action, outcome,
          // step and cause.
          std::string where = std::string(actionName(action)) + "/" + outcomeName(outcome) + "/" + stepId(step) +
                              "/" + (why ? why->kind : "none") + ":\n" + all;
          // An empty list ends the whole test here, while the EXPECT checks below let the
          // remaining combinations run.
          ASSERT_FALSE(advice.empty()) << where;
          EXPECT_EQ(logPointers, 1) << where;
          EXPECT_EQ(all.find("qui sopra"), std::string::npos) << where;
          EXPECT_EQ(all.find("Docker Desktop"), std::string::npos) << where;
          if (action != runAction::install) {
            EXPECT_EQ(all.find("l'installazione"), std::string::npos) << where;
          }
        }
}

TEST(RunAdvice, ARunThatEndedWellNeedsNone) {
  for (runAction action : {runAction::install, runAction::update, runAction::stop})
    EXPECT_TRUE(runAdvice(action, doneOutcome(action), std::nullopt, std::nullopt).empty());
  // Checked apart from the loop because an update has a second good ending besides its default
  // one.
  EXPECT_TRUE(runAdvice(runAction::update, runOutcome::upToDate, std::nullopt, std::nullopt).empty());
}

// A cause outside vemra comes first, with its own remedy; a port in use
// leads to the settings.
TEST(RunAdvice, ACauseOutsideVemraComesFirstWithItsRemedy) {
  std::optional<diagnosis> port = diagnoseFailure("Bind for 0.0.0.0:80 failed: port is already allocated", "");
  // The cause is dereferenced below, so the test must stop here if the message was not recognised.
  ASSERT_TRUE(port);
  std::vector<adviceItem> advice = runAdvice(runAction::start, runOutcome::failed, runStep::start, port);
  // Guards front(), which is undefined on an empty vector.
  ASSERT_FALSE(advice.empty());
  EXPECT_EQ(advice.front().text, port->action);
  EXPECT_EQ(advice.front().action, adviceAction::settings);
}

// The error a failed docker step shows is Italian and names the step; the
// command's own ending is for the log.
TEST(CommandStepError, NamesTheStepInItalianWithoutTheExitCode) {
  // The same step goes through each ending, so a text that leaks the ending for just one of them
  // is caught.
  for (processEnding ending : {processEnding::exited, processEnding::killed, processEnding::timedOut,
                               processEnding::notStarted, processEnding::unknown}) {
    std::string error = commandStepError(runStep::stop, ending);
    EXPECT_NE(error.find("«Arresto dei container»"), std::string::npos) << error;
    // A plain substring search, so "exited" would fail it as well as "exit".
    EXPECT_EQ(error.find("exit"), std::string::npos) << error;
    EXPECT_EQ(error.find("status"), std::string::npos) << error;
  }
}

}  // namespace
