/*
 * Turns the end of a run into the advice the page shows: a list of sentences, some with an action
 * to offer. runAdvice puts the remedy of a known outside cause first, then chooses by outcome;
 * plain failures go on to afterFailure, by action and failed step, and failed restores to
 * afterFailedRestore. They all append to one adviceList, so the order of the calls is the order on
 * the page. The list also remembers the failing services, which decide where the reader is sent
 * for the reason.
 */
#include "run_advice.h"

namespace {

// Where the reason of every failure can be read: the run's log, which the
// page shows below its message.
constexpr const char* reasonInLog = "Il motivo è nel log qui sotto, in «Dettagli».";

// One name stands alone, two give "a e b", three give "a, b e c": with three, i = 1 is not the
// last and takes a comma, i = 2 is and takes " e ". The test for the first name comes before the
// one for the last, so a single name gets no separator.
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : i + 1 == names.size() ? " e " : ", ") + names[i];
  return text;
}

class adviceList {
 public:
  // The services stay empty for any other diagnosis or none; reason() then points to the log in
  // general and currentLogs() names no service.
  explicit adviceList(const std::optional<diagnosis>& why) {
    if (why && why->kind == "serviceFailed" && !why->services.empty()) services = why->services;
  }

  void add(std::string text, adviceAction action = adviceAction::none, std::string service = "") {
    items.push_back({std::move(text), action, std::move(service)});
  }

  // Where the reason is: the failing services' last lines, or the log.
  void reason() {
    if (services.empty())
      add(reasonInLog);
    else
      add(std::string(services.size() == 1 ? "Le ultime righe del servizio " : "Le ultime righe dei servizi ") +
          joined(services) + " sono nel log qui sotto, in «Dettagli».");
  }

  // The services' own logs, now, for a stack whose containers stay.
  void currentLogs(const char* text) { add(text, adviceAction::logs, services.empty() ? "" : services.front()); }

  std::vector<std::string> services;
  std::vector<adviceItem> items;
};

// A restore is advised by where it stopped: before the data were touched,
// while they were replaced, or once they were back.
void afterFailedRestore(adviceList& a, runStep step) {
  using enum adviceAction;
  // The cases follow what has happened to the data: untouched at verify and backup, already
  // replaced at start and ready. The other steps fall to the default, where the outcome is less
  // certain.
  switch (step) {
    case runStep::verify:
      a.add("Il file di backup non è utilizzabile: i dati attuali non sono stati toccati.");
      a.reason();
      a.add("Scegli un altro backup da ripristinare.", restore);
      return;
    case runStep::backup:
      a.add("Il backup dei dati attuali, che precede il ripristino, non è riuscito: il ripristino non è partito e "
            "i dati attuali non sono stati toccati.");
      a.reason();
      a.add("Quando hai risolto, riprova il ripristino.", restore);
      return;
    case runStep::start:
    case runStep::ready:
      a.add("I dati del backup sono stati ripristinati, ma vemra non è partito.");
      a.reason();
      // Offered only at ready, when "up" has succeeded and there are containers whose messages can
      // be read.
      if (step == runStep::ready) a.currentLogs("Per capire cosa non va, guarda i messaggi dei servizi.");
      // The action is start, not restore: the data are already back, and a second restore would
      // only repeat that work.
      a.add("Quando hai risolto, avvia vemra.", start);
      return;
    default:
      // The step alone cannot tell what became of the data here, so the reader is referred to the
      // error message, which restoreDataStep words for this purpose.
      a.add("Il messaggio dell'errore dice quali dati, se qualcuno, sono cambiati.");
      a.reason();
      a.add("Per il ripristino l'installer ferma i servizi backend e frontend: se vemra risulta fermo, avvialo.",
            start);
      a.add("Quando hai risolto, riprova il ripristino.", restore);
      return;
  }
}

void afterFailure(adviceList& a, runAction action, std::optional<runStep> failedStep) {
  using enum adviceAction;
  // With no failed step known, `files` stands in and selects the cautious texts: an install does
  // not claim that nothing changed, a restore takes the default case, and an uninstall says that
  // it may be partial.
  runStep step = failedStep.value_or(runStep::files);
  switch (action) {
    case runAction::install:
      // Backup is the first step of an install over existing data, so only a failure there allows
      // this sentence.
      if (step == runStep::backup) a.add("Non è cambiato nulla: vemra resta com'era.");
      a.reason();
      a.add("Quando hai risolto, riprova l'installazione: il modulo tiene le impostazioni che hai scritto.", retry);
      return;
    case runAction::update:
      // rolledBack and rollbackFailed are handled in runAdvice and do not reach this text, which
      // speaks of the version still in use.
      a.add("vemra continua a funzionare con la versione in uso: l'aggiornamento non ha cambiato nulla.");
      a.reason();
      a.add("Riprova l'aggiornamento più tardi.", retry);
      return;
    case runAction::stop:
      a.add("vemra potrebbe essere ancora in esecuzione, in tutto o in parte: «La tua installazione» ne mostra lo "
            "stato.");
      a.reason();
      a.add("Quando hai risolto, riprova a fermarlo.", retry);
      return;
    case runAction::start:
      a.reason();
      if (step == runStep::ready) a.currentLogs("Per capire cosa non va, guarda i messaggi dei servizi.");
      a.add("Quando hai risolto, riprova ad avviarlo.", retry);
      return;
    case runAction::backup:
      a.add("I dati di vemra non sono stati toccati e vemra resta com'era.");
      a.reason();
      a.add("Quando hai risolto, riprova il backup.", retry);
      return;
    case runAction::restore:
      afterFailedRestore(a, step);
      return;
    case runAction::uninstall:
      // The backup precedes the removal, so its failure means that nothing was removed; after that
      // point no such promise can be made.
      a.add(step == runStep::backup ? "Non è stato rimosso nulla: il backup richiesto prima non è riuscito."
                                    : "vemra potrebbe essere stato rimosso solo in parte.");
      a.reason();
      a.add("Quando hai risolto, riprova la disinstallazione.", retry);
      return;
  }
}

}  // namespace

const char* adviceActionName(adviceAction action) {
  switch (action) {
    case adviceAction::none: return "";
    case adviceAction::retry: return "retry";
    case adviceAction::logs: return "logs";
    case adviceAction::restore: return "restore";
    case adviceAction::start: return "start";
    case adviceAction::settings: return "settings";
  }
  return "";
}

std::vector<adviceItem> runAdvice(runAction action, runOutcome outcome, std::optional<runStep> failedStep,
                                  const std::optional<diagnosis>& why) {
  using enum adviceAction;
  if (endedWell(outcome)) return {};
  // The list takes the failing services from the diagnosis at once, before any sentence is added,
  // because reason() and currentLogs() depend on them.
  adviceList a(why);
  // A cause outside vemra comes with its own remedy; a port in use is
  // changed in the settings.
  if (why && why->kind != "serviceFailed" && !why->action.empty())
    a.add(why->action, why->kind == "portInUse" ? settings : none);
  // Both rollback outcomes are told apart before the action is considered: what matters then is
  // which version runs and where the data are, not the step that failed.
  switch (outcome) {
    case runOutcome::rolledBack:
      a.add("vemra funziona di nuovo con la versione di prima e con i dati com'erano prima: non devi fare nulla "
            "subito.");
      a.reason();
      a.currentLogs("I messaggi dei servizi mostrano come va la versione in funzione ora.");
      // Only an install or another action gets the hint about different settings; an update is
      // simply tried again later.
      a.add(action == runAction::update
                ? "Puoi riprovare l'aggiornamento più tardi; se non riesce di nuovo, chiedi aiuto a chi ti fornisce "
                  "vemra mostrando il log."
                : "Puoi riprovare, anche con altre impostazioni; se non riesce di nuovo, chiedi aiuto a chi ti "
                  "fornisce vemra mostrando il log.",
            retry);
      break;
    case runOutcome::rollbackFailed:
      // The offered action is restore rather than retry, because the backup made before the run is
      // the way back to the data.
      a.add("Né la nuova versione né quella di prima sono partite. I dati di prima sono nel backup fatto appena "
            "prima: ripristinalo per riaverli.",
            restore);
      a.reason();
      a.currentLogs("Per capire cosa non va, guarda anche i messaggi dei servizi.");
      break;
    default:
      afterFailure(a, action, failedStep);
      break;
  }
  return a.items;
}
