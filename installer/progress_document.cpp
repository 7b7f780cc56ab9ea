/*
 * Builds one JSON object out of a run's view and its work directory. Steps, services and advice
 * are gathered as arrays first, then moved into the object, whose keys keep the order in which
 * they are written because the type is ordered_json. A missing outcome, percentage or diagnosis is
 * written as null, while "rolledBack" and an advice item's "service" are left out when they do not
 * apply.
 */
#include "progress_document.h"

#include <nlohmann/json.hpp>

#include "run_advice.h"
#include "status_document.h"

namespace {

using orderedJson = nlohmann::ordered_json;

orderedJson serviceJSON(const serviceProgress& s) {
  return {{"name", s.name},
          {"download",
           {{"state", s.downloadState},
            {"bytesDone", s.bytesDone},
            {"bytesTotal", s.bytesTotal},
            {"layersDone", s.layersDone},
            {"layersSeen", s.layersSeen}}},
          {"container", s.container},
          {"health", s.health}};
}

}  // namespace

std::string progressDocument(const runView& run, const std::string& workDir) {
  const runProgress& p = run.Progress;
  orderedJson steps = orderedJson::array();
  for (const stepProgress& s : p.steps())
    steps.push_back({{"id", stepId(s.step)}, {"label", stepLabel(s.step)}, {"state", stepStateName(s.state)}});
  orderedJson services = orderedJson::array();
  for (const serviceProgress& s : p.services()) services.push_back(serviceJSON(s));
  std::optional<int> percent = p.percent();
  downloadBytes download = p.downloadSoFar();
  std::optional<runStep> failed = p.failedStep();
  // Stays an empty array until the run has an outcome, which runAdvice needs along with the failed
  // step, if there is one.
  orderedJson advice = orderedJson::array();
  if (run.Outcome)
    for (const adviceItem& a : runAdvice(run.Action, *run.Outcome, failed, run.Diagnosis)) {
      orderedJson item = {{"text", a.text}, {"action", adviceActionName(a.action)}};
      if (!a.service.empty()) item["service"] = a.service;
      advice.push_back(std::move(item));
    }

  // Both branches of a nullable value are wrapped in orderedJson because the conditional operator
  // needs one common type. "failedStep" is an empty string, not null, when no step failed, and
  // "waitingFor" is an empty array unless the ready step is running.
  orderedJson doc = {{"run", run.Run},
              {"phase", phaseName(run.Phase)},
              {"action", actionName(run.Action)},
              {"outcome", run.Outcome ? orderedJson(outcomeName(*run.Outcome)) : orderedJson(nullptr)},
              {"logStart", run.LogStart},
              {"from", run.From},
              {"logEnd", run.LogEnd},
              {"log", run.LogPart},
              {"steps", std::move(steps)},
              {"services", std::move(services)},
              {"percent", percent ? orderedJson(*percent) : orderedJson(nullptr)},
              {"download", {{"bytesDone", download.done}, {"bytesKnown", download.known}}},
              {"waitingFor", p.stepOf(runStep::ready) == stepState::running ? p.waitingFor()
                                                                            : std::vector<std::string>{}},
              {"error", run.Error},
              {"failedStep", failed ? stepId(*failed) : ""},
              {"diagnosis", nullptr},
              {"advice", std::move(advice)},
              {"url", run.URL},
              {"workDir", workDir}};
  // An install over existing data rolls back as an update does.
  if (run.Action == runAction::update || run.RolledBack) doc["rolledBack"] = run.RolledBack;
  // Assigning to the existing key replaces its null in place, so "diagnosis" stays between
  // "failedStep" and "advice".
  if (run.Diagnosis)
    doc["diagnosis"] = {{"kind", run.Diagnosis->kind},
                        {"title", run.Diagnosis->title},
                        {"message", run.Diagnosis->message},
                        {"action", run.Diagnosis->action}};
  // Indent -1 gives compact output, and line breaks inside strings are escaped, so the only raw
  // newline is the final one. With the default strict handler, a single invalid UTF-8 byte, say in
  // the log part, would make dump throw.
  return doc.dump(-1, ' ', false, orderedJson::error_handler_t::replace) + "\n";
}
