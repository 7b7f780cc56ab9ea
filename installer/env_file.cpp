#include "env_file.h"

#include <string_view>
#include <utility>

namespace {

// How Compose reads a value of its ".env" file (Compose 2.20 and later):
//  - an unquoted value runs to the end of the line, is cut at " #" (older
//    readers cut at any "#"), loses the white space around it and has "$"
//    references interpolated;
//  - a value that starts with ' or " is a quoted one;
//  - in a double-quoted value \\ \" \n \r (and a few more) are escapes and
//    "$$" stands for a literal "$".
// So a value is safe to write as it stands unless it holds one of the
// characters below or starts or ends with white space; anything else goes in
// double quotes with the escapes Compose undoes.

constexpr std::string_view specialCharacters("$#\"'\\\t\n\r", 8);

// The first or last code point of a UTF-8 text; 0xFFFD where the bytes do
// not decode (which no white space check matches).
char32_t decodeAt(std::string_view s, size_t start, size_t length) {
  unsigned char lead = static_cast<unsigned char>(s[start]);
  if (length == 1) return lead < 0x80 ? lead : 0xFFFD;
  char32_t cp = lead & (0xFF >> (length + 1));
  for (size_t i = 1; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(s[start + i]);
    if ((c & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (c & 0x3F);
  }
  return cp;
}

size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

char32_t firstCodePoint(std::string_view s) {
  size_t n = sequenceLength(static_cast<unsigned char>(s.front()));
  return n <= s.size() ? decodeAt(s, 0, n) : 0xFFFD;
}

char32_t lastCodePoint(std::string_view s) {
  size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t n = s.size() - start;
  return sequenceLength(static_cast<unsigned char>(s[start])) == n ? decodeAt(s, start, n) : 0xFFFD;
}

// White space as Compose's reader trims it around an unquoted value: the
// ASCII blanks and control spaces plus the Unicode space separators (a
// non-breaking space pasted at the end of a password included).
bool isTrimmedSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool needsQuoting(std::string_view v) {
  if (v.empty()) return false;
  if (v.find_first_of(specialCharacters) != std::string_view::npos) return true;
  return isTrimmedSpace(firstCodePoint(v)) || isTrimmedSpace(lastCodePoint(v));
}

std::string doubleQuoted(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '$': out += "$$"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::string envValue(std::string_view v) { return needsQuoting(v) ? doubleQuoted(v) : std::string(v); }

// The settings a user can put a NUL into, named as the page labels them, in
// the order of the page; then the values the install run derives or
// generates, which never hold one.
std::string nulError(const envSettings& s) {
  const std::pair<const std::string*, const char*> settings[] = {
      {&s.Hostname, "Hostname pubblico"},
      {&s.HTTPPort, "Porta HTTP"},
      {&s.HTTPSPort, "Porta HTTPS"},
      {&s.AdminEmail, "Email amministratore"},
      {&s.SMTPHost, "Host SMTP"},
      {&s.SMTPPort, "Porta SMTP"},
      {&s.SMTPUser, "Utente SMTP"},
      {&s.SMTPPass, "Password SMTP"},
      {&s.PublicURL, "Indirizzo pubblico"},
      {&s.DBPassword, "Password del database"},
      {&s.JWTSecret, "Chiave JWT"},
  };
  for (const auto& [value, label] : settings)
    if (value->find('\0') != std::string::npos)
      return std::string("l'impostazione «") + label +
             "» contiene un carattere NUL, che non può essere passato ai container";
  return {};
}

}  // namespace

std::string proxySiteAddress(const std::string& hostname) {
  return hostname == "localhost" ? "http://localhost" : hostname;
}

renderedEnvFile renderEnvFile(const envSettings& s) {
  if (std::string error = nulError(s); !error.empty()) return {{}, error};

  std::string t;
  auto line = [&](std::string_view name, std::string_view value) {
    t += name;
    t += '=';
    t += envValue(value);
    t += '\n';
  };
  line("VEMRA_DB_USER", "vemra");
  line("VEMRA_DB_PASSWORD", s.DBPassword);
  line("VEMRA_DB_NAME", "vemra");
  line("VEMRA_JWT_SECRET", s.JWTSecret);
  line("VEMRA_SMTP_HOST", s.SMTPHost);
  line("VEMRA_SMTP_PORT", s.SMTPPort);
  line("VEMRA_SMTP_USER", s.SMTPUser);
  line("VEMRA_SMTP_PASSWORD", s.SMTPPass);
  line("VEMRA_SMTP_USE_TLS", s.SMTPTLS ? "true" : "false");
  line("VEMRA_SMTP_USE_SSL", "false");
  line("VEMRA_SMTP_FROM_ADDRESS", "vemra@" + s.Hostname);
  line("VEMRA_ADMIN_NOTIFICATION_EMAIL", s.AdminEmail);
  line("VEMRA_PUBLIC_HOSTNAME", proxySiteAddress(s.Hostname));
  line("VEMRA_PUBLIC_FRONTEND_URL", s.PublicURL);
  line("VEMRA_PUBLIC_BACKEND_URL", s.PublicURL);
  line("VEMRA_CORS_ORIGINS", s.PublicURL);
  line("VEMRA_HTTP_PORT", s.HTTPPort);
  line("VEMRA_HTTPS_PORT", s.HTTPSPort);
  return {t, ""};
}
