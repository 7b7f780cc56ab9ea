/*
 * Trades a one-time secret for a session cookie. make draws both values, writeLinkFile puts the
 * secret into a page that posts it back, offer accepts it once and deletes that page, and
 * setCookie and admits hand out and recognise the session. Secret, session and cookie name are
 * const, so the atomic flag alone settles concurrent offers. The link file's path has no such
 * guard, so writeLinkFile must finish before offers can arrive.
 */
#include "launch_secret.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "secret.h"

namespace {

// Random bytes behind the secret and the session: 256 bits each.
constexpr size_t launchRandomBytes = 32;

std::string launchRandom() {
  unsigned char raw[launchRandomBytes];
  randombytes_buf(raw, sizeof raw);
  std::string text = base64url(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  // A plain memset of an array about to go out of scope could be dropped by the compiler;
  // sodium_memzero is not.
  sodium_memzero(raw, sizeof raw);
  return text;
}

// Whether `a` and `b` are the same text, in a time that depends on their
// lengths alone (which are no secret: both are made by launchRandom).
bool sameSecret(std::string_view a, std::string_view b) {
  // sodium_memcmp reads a.size() bytes from both, so the lengths must agree first. A missing
  // cookie arrives here as empty text and never matches.
  return a.size() == b.size() && !a.empty() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string launchFileIn(const std::string& dir) { return joinPath(dir, std::string(launchFileName)); }

std::string pendingLaunchFile(const std::string& dir) {
  std::string file = launchFileIn(dir);
  struct stat info {};
  if (stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  return file;
}

// The secret goes into the attribute unescaped, so it must hold no quotes or ampersands; base64url
// text has none.
std::string launchFilePage(int port, std::string_view secret) {
  std::string action = "http://127.0.0.1:" + std::to_string(port) + std::string(launchPath);
  return "<!doctype html>\n"
         "<html lang=\"it\">\n"
         "<head>\n"
         "<meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<title>vemra installer</title>\n"
         "</head>\n"
         "<body>\n"
         "<form method=\"post\" action=\"" + action + "\">\n"
         "<input type=\"hidden\" name=\"secret\" value=\"" + std::string(secret) + "\">\n"
         "<p>Apertura dell'installer di vemra...</p>\n"
         "<button type=\"submit\">Apri l'installer</button>\n"
         "</form>\n"
         "<script>document.forms[0].submit();</script>\n"
         "</body>\n"
         "</html>\n";
}

std::string launchedPage() {
  return "<!doctype html>\n"
         "<html lang=\"it\">\n"
         "<head>\n"
         "<meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"refresh\" content=\"0; url=/\">\n"
         "<title>vemra installer</title>\n"
         "</head>\n"
         "<body>\n"
         "<p>Apertura dell'installer di vemra... <a href=\"/\">Continua</a></p>\n"
         "</body>\n"
         "</html>\n";
}

std::string cookieValue(std::string_view cookieHeader, std::string_view name) {
  std::string_view rest = cookieHeader;
  while (!rest.empty()) {
    size_t semicolon = rest.find(';');
    std::string_view pair = rest.substr(0, semicolon);
    // For "a=1; b=2" the first pass leaves " b=2"; the second finds no semicolon, takes it all and
    // ends the loop.
    rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
    while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
    size_t eq = pair.find('=');
    // Splits at the first '=', so a value may itself contain one; the first pair of that name
    // wins.
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
  }
  return {};
}

std::unique_ptr<launchSecret> launchSecret::make(int port) {
  // A repeated sodium_init returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) return nullptr;
  return std::unique_ptr<launchSecret>(new launchSecret(port, launchRandom(), launchRandom()));
}

launchSecret::launchSecret(int port, std::string secret, std::string session)
    // Cookies are kept per host, not per port: each installer's has a name
    // of its own, so that one on another port never replaces it.
    : cookieName("vemra_installer_" + std::to_string(port)),
      secret(std::move(secret)),
      session(std::move(session)),
      port(port) {}

launchSecret::~launchSecret() { removeLinkFile(); }

std::string launchSecret::writeLinkFile(const std::string& dir) {
  std::string failure = writeFileAtomically(dir, std::string(launchFileName), launchFilePage(port, secret), 0600);
  // Set only on success, so a failed write leaves the destructor nothing to unlink.
  if (failure.empty()) file = launchFileIn(dir);
  return failure;
}

void launchSecret::removeLinkFile() {
  if (!file.empty()) ::unlink(file.c_str());
}

launchSecret::trade launchSecret::offer(std::string_view offered) {
  // Compared before the flag is touched, so a wrong offer does not use up the one trade.
  if (!sameSecret(offered, secret)) return trade::refused;
  // exchange returns the previous value: of two correct offers at once, just one sees false.
  if (traded.exchange(true)) return trade::refused;
  removeLinkFile();
  return trade::traded;
}

bool launchSecret::admits(std::string_view cookieHeader) const {
  return sameSecret(cookieValue(cookieHeader, cookieName), session);
}

std::string launchSecret::setCookie() const {
  // With no Expires or Max-Age, the browser keeps it as a session cookie.
  return cookieName + "=" + session + "; Path=/; HttpOnly; SameSite=Strict";
}
