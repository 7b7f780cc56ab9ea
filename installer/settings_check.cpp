#include "settings_check.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "stack.h"
#include "text.h"

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool allDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isDigit); }

// Blanks, line breaks and every other control character, plus the
// no-break space a copy from a web page or a document often carries.
bool hasSpaceOrControl(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7F) return true;
  return s.find("\xC2\xA0") != std::string_view::npos;
}


std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Four decimal parts 0-255. A part with a leading zero is refused: some
// programs read "010" as octal, so it would not name one address for all.
bool isIPv4(std::string_view s) {
  std::vector<std::string_view> parts = split(s, '.');
  if (parts.size() != 4) return false;
  for (std::string_view p : parts) {
    if (!allDigits(p) || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    if (std::stoi(std::string(p)) > 255) return false;
  }
  return true;
}

enum class hostProblem { none, characters, label, length, ipv4 };

// What keeps `h` from being "localhost", a DNS name or an IPv4 address.
// A name whose last label is all digits is read as an address, as browsers
// do, so "999.1.1.1" is a bad address rather than a name.
hostProblem hostnameProblem(std::string_view h) {
  for (char c : h)
    if (!isLetter(c) && !isDigit(c) && c != '-' && c != '.') return hostProblem::characters;
  if (h.size() > 253) return hostProblem::length;
  std::vector<std::string_view> labels = split(h, '.');
  for (std::string_view l : labels)
    if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return hostProblem::label;
  if (allDigits(labels.back())) return isIPv4(h) ? hostProblem::none : hostProblem::ipv4;
  return hostProblem::none;
}

// The name a pasted address most likely meant: without blanks around it, a
// scheme, a path, a port or a final dot.
std::string bareHostname(std::string_view h) {
  h = trimmed(h);
  if (size_t scheme = h.find("://"); scheme != std::string_view::npos) h.remove_prefix(scheme + 3);
  h = h.substr(0, h.find_first_of("/?#"));
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos && allDigits(h.substr(colon + 1)))
    h = h.substr(0, colon);
  while (!h.empty() && h.back() == '.') h.remove_suffix(1);
  return std::string(h);
}

const char* hostnameExample = "per esempio vemra.example.com, oppure localhost per usare vemra solo su questo computer";

fieldError hostnameError(std::string_view h) {
  hostProblem problem = hostnameProblem(h);
  if (problem == hostProblem::none) return {};
  fieldError e{"hostname", "", ""};
  std::string bare = bareHostname(h);
  if (bare != h && hostnameProblem(bare) == hostProblem::none) e.suggestion = bare;

  if (h.find("://") != std::string_view::npos || h.find('/') != std::string_view::npos)
    e.message = "Scrivi solo il nome del server, senza «https://» e senza «/»: " + std::string(hostnameExample) + ".";
  else if (h.find(':') != std::string_view::npos)
    e.message =
        "Scrivi solo il nome del server, senza «:» e il numero di porta: le porte si impostano nei loro campi.";
  else if (hasSpaceOrControl(h))
    e.message = "Il nome del server non può contenere spazi né andare a capo.";
  else if (problem == hostProblem::characters)
    e.message = "Il nome del server può contenere solo lettere senza accenti, cifre, trattini e punti (" +
                std::string(hostnameExample) + ").";
  else if (problem == hostProblem::length)
    e.message = "Il nome del server è troppo lungo: può avere al massimo 253 caratteri.";
  else if (problem == hostProblem::label)
    e.message =
        "Ogni parte del nome tra due punti deve avere da 1 a 63 caratteri e non può iniziare o finire con un "
        "trattino: controlla che non ci siano punti doppi o all'inizio e alla fine.";
  else
    e.message = "Questo non è un indirizzo IPv4 valido: servono quattro numeri da 0 a 255 separati da punti, "
                "per esempio 192.168.1.10.";
  return e;
}

std::string portLabel(const std::string& field) {
  if (field == "httpPort") return "La porta HTTP";
  if (field == "httpsPort") return "La porta HTTPS";
  if (field == "smtpPort") return "La porta SMTP";
  return "La porta";
}

// The obvious fix for an e-mail address or a server name: the same text
// without blanks around it, when that is all that is wrong.
template <typename Check>
std::string trimmedIfFixed(std::string_view value, Check&& isFine) {
  std::string_view t = trimmed(value);
  return t.size() != value.size() && isFine(t) ? std::string(t) : std::string();
}

bool emailShapeOK(std::string_view e) {
  if (hasSpaceOrControl(e)) return false;
  size_t at = e.find('@');
  return at != std::string_view::npos && at > 0 && at + 1 < e.size() && e.find('@', at + 1) == std::string_view::npos;
}

fieldError emailError(std::string_view e) {
  // A link copied from a web page: the address is what follows "mailto:".
  if (e.size() > 7 && (e.substr(0, 7) == "mailto:" || e.substr(0, 7) == "MAILTO:")) {
    fieldError err{"adminEmail", "Scrivi solo l'indirizzo email, senza «mailto:».", ""};
    if (emailShapeOK(e.substr(7))) err.suggestion = std::string(e.substr(7));
    return err;
  }
  if (emailShapeOK(e)) return {};
  fieldError err{"adminEmail", "", trimmedIfFixed(e, emailShapeOK)};
  if (hasSpaceOrControl(e))
    err.message = "L'indirizzo email non può contenere spazi né andare a capo.";
  else
    err.message = "Scrivi un solo indirizzo email, con una «@» e del testo prima e dopo: per esempio "
                  "admin@example.com.";
  return err;
}

// A host name or address for the mail server: Compose and the backend take
// it as it stands, so only what can never be a host is refused.
bool smtpHostOK(std::string_view h) {
  if (hasSpaceOrControl(h) || h.find("://") != std::string_view::npos || h.find('/') != std::string_view::npos)
    return false;
  // "host:587": one colon followed by digits (an IPv6 address has several).
  size_t colon = h.find(':');
  return colon == std::string_view::npos || h.find(':', colon + 1) != std::string_view::npos ||
         !allDigits(h.substr(colon + 1));
}

fieldError smtpHostError(std::string_view h) {
  if (smtpHostOK(h)) return {};
  fieldError e{"smtpHost", "", ""};
  std::string_view t = trimmed(h);
  if (hasSpaceOrControl(t)) {
    e.message = "Il nome del server SMTP non può contenere spazi né andare a capo.";
    return e;
  }
  std::string bare(t);
  if (size_t scheme = bare.find("://"); scheme != std::string::npos) bare.erase(0, scheme + 3);
  bare = bare.substr(0, bare.find('/'));
  bool withPort = false;
  if (size_t colon = bare.find(':');
      colon != std::string::npos && bare.find(':', colon + 1) == std::string::npos && allDigits(bare.substr(colon + 1))) {
    bare.erase(colon);
    withPort = true;
  }
  if (!bare.empty() && smtpHostOK(bare) && bare != h) e.suggestion = bare;
  if (t.find("://") != std::string_view::npos || t.find('/') != std::string_view::npos)
    e.message = "Scrivi solo il nome del server SMTP, senza «smtp://» e senza «/»: per esempio smtp.example.com.";
  else if (withPort)
    e.message = "Scrivi solo il nome del server SMTP: il numero di porta va nel campo «Porta SMTP».";
  else
    e.message = "Il nome del server SMTP non può contenere spazi né andare a capo.";
  return e;
}

// What to offer for a port that clashes with `taken`: the field's default,
// or that default's alternative when the clash is on the default itself.
std::string defaultOtherThan(std::string_view fieldDefault, const std::string& taken) {
  if (taken != fieldDefault) return std::string(fieldDefault);
  return std::to_string(alternativePort(std::stoi(taken)));
}

}  // namespace

fieldError portNumberError(const std::string& field, std::string_view port) {
  if (port.empty()) return {};
  fieldError e{field, "", ""};
  std::string_view digits = trimmed(port);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!allDigits(digits)) {
    e.message = portLabel(field) + " deve essere un numero da 1 a 65535, scritto con le sole cifre.";
    return e;
  }
  std::string_view number = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
  if (number.empty()) {
    e.message = portLabel(field) + " non può essere 0: scegli un numero da 1 a 65535.";
    return e;
  }
  if (number.size() > 5 || std::stoi(std::string(number)) > 65535) {
    e.message = portLabel(field) + " deve essere un numero da 1 a 65535.";
    return e;
  }
  if (number.size() != port.size()) {
    e.message = portLabel(field) + " va scritta con le sole cifre, senza spazi, segni o zeri iniziali.";
    e.suggestion = std::string(number);
    return e;
  }
  return {};
}

std::vector<fieldError> checkSettings(const installReq& req) {
  std::vector<fieldError> errors;
  auto add = [&errors](fieldError e) {
    if (!e.message.empty()) errors.push_back(std::move(e));
  };
  if (!req.Hostname.empty()) add(hostnameError(req.Hostname));

  fieldError httpError = portNumberError("httpPort", req.HTTPPort);
  fieldError httpsError = portNumberError("httpsPort", req.HTTPSPort);
  if (httpError.message.empty() && httpsError.message.empty()) {
    installReq effective = applyDefaults(req);
    const std::string& http = effective.HTTPPort;
    const std::string& https = effective.HTTPSPort;
    if (http == https) {
      // The complaint goes beside the port the user typed; with both typed,
      // beside the HTTPS one.
      if (req.HTTPSPort.empty()) {
        httpError = {"httpPort", "La porta HTTP deve essere diversa dalla porta HTTPS (" + https + ").",
                     defaultOtherThan(defaultHTTPPort, https)};
      } else {
        httpsError = {"httpsPort", "La porta HTTPS deve essere diversa dalla porta HTTP (" + http + ").",
                      defaultOtherThan(defaultHTTPSPort, http)};
      }
    }
  }
  add(httpError);
  add(httpsError);

  if (!req.AdminEmail.empty()) add(emailError(req.AdminEmail));
  if (!req.SMTPHost.empty()) add(smtpHostError(req.SMTPHost));
  add(portNumberError("smtpPort", req.SMTPPort));
  return errors;
}

std::string fieldErrorsDocument(const std::vector<fieldError>& errors) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const fieldError& e : errors) {
    nlohmann::ordered_json item = {{"field", e.field}, {"message", e.message}};
    if (!e.suggestion.empty()) item["suggestion"] = e.suggestion;
    list.push_back(std::move(item));
  }
  nlohmann::ordered_json doc = {{"errors", std::move(list)}};
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
