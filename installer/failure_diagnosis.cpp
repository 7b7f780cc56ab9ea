/*
 * Turns the text of a failed Docker or Compose run into a diagnosis in Italian: an id, a title, a
 * message, an action and, for service failures, the services concerned. diagnoseFailure picks the
 * pieces of text to look at and their order, and classify tests one piece against known phrases,
 * where the first kind that matches wins. Helpers then pull the port or the container name out of
 * the matched text. serviceFailure words the trouble of named services, both for outside callers
 * and for classify when a dependency is unhealthy. Nothing is kept between calls.
 */
#include "failure_diagnosis.h"

#include <cctype>
#include <initializer_list>
#include <vector>

#include "compose_progress.h"
#include "docker_errors.h"
#include "stack.h"

namespace {

// Works byte by byte, so the result has the length of the input and an offset found in it also
// holds in the original; unhealthyContainerIn relies on that. The cast is needed because tolower
// is undefined for negative char values, which UTF-8 bytes can be.
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The needles must be in lower case, since callers pass lowered text and the comparison is exact.
bool containsAny(const std::string& text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles)
    if (text.find(n) != std::string::npos) return true;
  return false;
}

// The port in the last "HOST:PORT" before `end`: "Bind for 0.0.0.0:80
// failed", "listen tcp4 0.0.0.0:443: bind: …", "exposing port TCP
// [::]:8080 -> …". 0 when there is none.
int portBefore(const std::string& text, size_t end) {
  // Looks back at most 200 bytes, so that a port mentioned much earlier in a long output is not
  // taken for this one.
  size_t start = end > 200 ? end - 200 : 0;
  for (size_t i = end; i-- > start;) {
    if (text[i] != ':') continue;
    // Reads at most five digits after the colon, which keeps the number far from overflow.
    size_t j = i + 1;
    long port = 0;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) && j - i <= 5)
      port = port * 10 + (text[j++] - '0');
    if (j == i + 1 || (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])))) continue;
    // A number outside the port range, such as 0 or 70000, does not end the search: an earlier
    // colon may still hold a port.
    if (port >= 1 && port <= 65535) return static_cast<int>(port);
  }
  return 0;
}

// The port named by a "port in use" message, 0 when it names none.
int portInUseIn(const std::string& text) {
  // The markers are tried in this order, and one that yields no port leaves the turn to the next.
  // Only the first place where each occurs is examined.
  for (std::string_view marker : {"failed: port is already allocated", "address already in use", "exposing port tcp "}) {
    size_t at = text.find(marker);
    if (at == std::string::npos) continue;
    // "exposing port TCP 0.0.0.0:80 -> …" names the port after the marker.
    size_t end = marker == "exposing port tcp " ? text.find(" ", at + marker.size()) : at;
    // With no blank after the address, it runs to the end of the text.
    if (end == std::string::npos) end = text.size();
    if (int port = portBefore(text, end)) return port;
  }
  return 0;
}

diagnosis portInUse(int port) {
  diagnosis d{"portInUse", "", "", "", {}};
  // The message named no port, so the texts stay general and no alternative is proposed.
  if (port == 0) {
    d.title = "Una delle porte scelte è già in uso";
    d.message = "Un altro programma su questo computer usa già una delle porte scelte per vemra, quindi il "
                "proxy web di vemra non è potuto partire.";
    d.action = "Chiudi il programma che la usa oppure scegli altre porte nelle impostazioni, poi riprova.";
    return d;
  }
  std::string p = std::to_string(port);
  d.title = "La porta " + p + " è già in uso";
  d.message = "Un altro programma su questo computer usa già la porta " + p +
              ", quindi vemra non può ricevere connessioni su quella porta.";
  // 0 means there is no other port to suggest, and the example is then left out of the action.
  int other = alternativePort(port);
  if (other != 0)
    d.action = "Chiudi il programma che usa la porta " + p + " oppure scegli un'altra porta nelle impostazioni (per "
               "esempio " + std::to_string(other) + "), poi riprova.";
  else
    d.action = "Chiudi il programma che usa la porta " + p + " oppure scegli un'altra porta nelle impostazioni, "
               "poi riprova.";
  return d;
}

// The container named in "dependency failed to start: container
// vemra-postgres-1 is unhealthy".
std::string unhealthyContainerIn(const std::string& original, const std::string& text) {
  // Written in lower case because it is sought in the lowered text.
  std::string_view marker = "dependency failed to start: container ";
  size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  size_t begin = at + marker.size();
  size_t end = text.find(' ', begin);
  // 13 is the length of " is unhealthy". A container that failed to start for another reason gives
  // no name here.
  if (end == std::string::npos || text.compare(end, 13, " is unhealthy") != 0) return "";
  // Cut from the original text, so the name keeps its own capitals.
  std::string name = original.substr(begin, end - begin);
  // Docker's container names are [a-zA-Z0-9][a-zA-Z0-9_.-]*; anything else
  // is not a name, and must not reach the page's texts.
  bool valid = !name.empty() && std::isalnum(static_cast<unsigned char>(name[0]));
  for (char c : name)
    valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-');
  return valid ? name : "";
}

std::string capitalised(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

// Expects at least one service. The wording is singular for exactly one and plural otherwise, and
// the id is the same for each kind of trouble.
diagnosis serviceFailure(const std::vector<std::string>& services, serviceTrouble what) {
  bool one = services.size() == 1;
  std::string names, labels;
  for (size_t i = 0; i < services.size(); ++i) {
    // Joins as an Italian list: three services give "a, b e c", two give "a e b".
    const char* joint = i == 0 ? "" : i + 1 == services.size() ? " e " : ", ";
    names += joint + services[i];
    labels += joint + serviceLabel(services[i]);
  }
  diagnosis d{"serviceFailed", "", "", "", {}};
  d.title = one ? "Il servizio " + names + " non si è avviato correttamente"
                : "I servizi " + names + " non si sono avviati correttamente";
  // Each text starts with a blank because the labels are put in front of it after the switch.
  switch (what) {
    case serviceTrouble::unhealthy:
      d.message = one ? " è partito, ma il suo controllo di funzionamento continua a fallire."
                      : " sono partiti, ma i loro controlli di funzionamento continuano a fallire.";
      break;
    case serviceTrouble::exited:
      d.message = one ? " si è fermato poco dopo l'avvio." : " si sono fermati poco dopo l'avvio.";
      break;
    case serviceTrouble::restarting:
      d.message = one ? " si arresta e si riavvia di continuo." : " si arrestano e si riavviano di continuo.";
      break;
    case serviceTrouble::notReady:
      d.message = one ? " non è diventato pronto nel tempo previsto." : " non sono diventati pronti nel tempo previsto.";
      break;
  }
  // The message uses the readable labels, while the title and the action use the service names.
  d.message = capitalised(labels) + d.message;
  d.action = std::string("Guarda i messaggi ") + (one ? "del servizio " : "dei servizi ") + names +
             " per capire perché.";
  d.services = services;
  return d;
}

namespace {

// The failure one text tells of, checked kind by kind.
std::optional<diagnosis> classify(std::string_view piece) {
  // Both forms are kept: the phrases are matched in lower case, while the container's name must
  // come from the text as written.
  std::string original(piece);
  std::string text = lowered(original);

  // Order matters: the permission and daemon messages also talk of
  // connecting, and say "permission denied" or "connect" in ways the later
  // kinds would take for theirs.
  engineTrouble engine = engineTroubleIn(original);
  if (engine == engineTrouble::permission)
    return diagnosis{"permission", "Non hai il permesso di usare Docker",
                     "Docker è in esecuzione, ma il tuo utente non ha il permesso di comunicare con lui.",
                     "Su Linux aggiungi il tuo utente al gruppo \u00abdocker\u00bb, esci e rientra nella sessione; su "
                     "macOS riavvia Docker Desktop. Poi riprova.", {}};

  if (engine == engineTrouble::notRunning)
    return diagnosis{"daemonDown", "Docker non è in esecuzione",
                     "L'installatore non riesce a contattare Docker: sembra spento, o non ancora pronto.",
                     "Avvia Docker (su macOS apri Docker Desktop) e attendi che sia pronto, poi riprova.", {}};

  if (text.find("no space left on device") != std::string::npos)
    return diagnosis{"diskFull", "Lo spazio su disco è esaurito",
                     "Docker ha finito lo spazio su disco mentre scaricava o avviava i servizi di vemra.",
                     "Libera spazio su disco (su macOS anche lo spazio assegnato a Docker Desktop, nelle sue "
                     "impostazioni), poi riprova.", {}};

  // "ports are not available" may come without a recognisable port; portInUseIn then gives 0 and
  // the general wording is used.
  if (containsAny(text, {"port is already allocated", "address already in use", "ports are not available"}))
    return portInUse(portInUseIn(text));

  // Tested before the missing image: "failed to resolve reference …: dial tcp …: no such host" is
  // a connection problem, although it also names an image.
  if (containsAny(text, {"dial tcp", "connection refused", "no such host", "i/o timeout", "tls handshake timeout",
                         "net/http: request canceled", "network is unreachable", "temporary failure in name resolution",
                         "server misbehaving", "connection reset by peer", "client.timeout exceeded"}))
    return diagnosis{"network", "Non è stato possibile scaricare le immagini",
                     "Docker non riesce a raggiungere il registro delle immagini: la connessione a Internet sembra "
                     "assente, lenta o bloccata.",
                     "Controlla la connessione a Internet (ed eventuali proxy o firewall), poi riprova.", {}};

  // "not found" alone is too common to prove anything, so it counts only beside a phrase about a
  // manifest or an image reference.
  if (containsAny(text, {"manifest unknown", "pull access denied", "repository does not exist", "unauthorized",
                         "requested access to the resource is denied", "no matching manifest"}) ||
      (text.find("not found") != std::string::npos &&
       containsAny(text, {"manifest for ", "failed to resolve reference"})))
    return diagnosis{"imageMissing", "Un'immagine di vemra non è disponibile",
                     "Il registro delle immagini non ha fornito un'immagine richiesta: non esiste con questo nome o "
                     "questa versione, oppure richiede un accesso che questo computer non ha.",
                     "Riprova più tardi; se il problema resta, contatta chi ti ha fornito vemra.", {}};

  std::string container = unhealthyContainerIn(original, text);
  if (!container.empty()) {
    // When no service is known for the container, its own name takes the service's place.
    std::string service = serviceOfContainer(container);
    return serviceFailure({service.empty() ? container : service}, serviceTrouble::unhealthy);
  }
  return std::nullopt;
}

}  // namespace

std::optional<diagnosis> diagnoseFailure(std::string_view output, std::string_view errorText) {
  // Compose ends a failed command with the error that stopped it, on a line
  // of its own (progress lines begin with a blank). That error is the
  // cause; the other pulls it cancelled may say something else before it
  // ("frontend Error Cannot connect to the Docker daemon …" after the
  // registry refused the backend's), so the error lines are read first,
  // the last one first.
  std::vector<std::string_view> errors;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t nl = output.find('\n', pos);
    std::string_view line = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? output.size() : nl + 1;
    // Drops progress lines, which begin with a blank, and lines holding only tabs or a carriage
    // return.
    if (!line.empty() && line.front() != ' ' && line.find_first_not_of(" \t\r") != std::string_view::npos)
      errors.push_back(line);
  }
  // An unrecognised line does not stop the search; the line before it is tried next.
  for (auto it = errors.rbegin(); it != errors.rend(); ++it)
    if (std::optional<diagnosis> d = classify(*it)) return d;
  if (std::optional<diagnosis> d = classify(errorText)) return d;
  // Last resort: the whole output, indented progress lines included. Here the order of the kinds
  // in classify decides, not where a phrase stands. No match gives nullopt.
  return classify(output);
}
