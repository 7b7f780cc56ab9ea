// Environment file rendering: for any bytes in any setting, the ".env" file
// either is refused with an error (exactly when a setting holds a NUL,
// which no environment variable can carry) or is 18 lines that Compose
// reads back as the 18 variables, in order, each equal to what the install
// run passed in.

#include <cstdint>
#include <string>
#include <string_view>

#include "../bundle/compose_env_reader.h"
#include "env_file.h"
#include "fuzz_support.h"

// Splits the input into one flag and eleven strings, renders them as settings, and reads the
// rendered text back with a separate reader. A NUL in any string sends the run down the refusal
// branch, which ends early; otherwise the entries read back are compared by position with a table
// built from the same settings. Each check aborts when it fails, so later steps can rely on
// earlier ones.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::fieldReader in(data, size);
  envSettings s;
  // Taken from the lowest bit of the first byte, before any string: "1" gives true, "0" false.
  // Moving this read would shift every field of the existing seeds.
  s.SMTPTLS = in.flag();
  // This is the order of the fields in the input; when the input runs out early, the remaining
  // settings are empty strings.
  std::string* fields[] = {&s.SMTPPass,  &s.Hostname,   &s.SMTPHost,  &s.SMTPPort, &s.SMTPUser, &s.AdminEmail,
                           &s.PublicURL, &s.HTTPPort,   &s.HTTPSPort, &s.DBPassword, &s.JWTSecret};
  bool hasNul = false;
  for (std::string* f : fields) {
    *f = in.next();
    hasNul = hasNul || f->find('\0') != std::string::npos;
  }

  renderedEnvFile env = renderEnvFile(s);
  using fuzzing::check;
  if (hasNul) {
    check(!env.ok(), "a setting with a NUL was rendered", env.text);
    check(env.text.empty(), "a refused file still has text", env.text);
    check(env.error.find('\0') == std::string::npos, "the error carries the NUL (and so the value)", env.error);
    return 0;
  }
  check(env.ok(), "a setting without a NUL was refused", env.error);

  const std::string& text = env.text;
  size_t lineCount = 0;
  // A line break copied raw from a setting would push the count past 18.
  for (char c : text) lineCount += c == '\n';
  check(lineCount == 18 && !text.empty() && text.back() == '\n', "the file is not 18 lines each ending in a newline",
        text);

  compose_env::result read = compose_env::read(text);
  check(read.error.empty(), ("Compose cannot read the file: " + read.error).c_str(), text);

  const std::pair<const char*, std::string> expected[] = {
      {"VEMRA_DB_USER", "vemra"},
      {"VEMRA_DB_PASSWORD", s.DBPassword},
      {"VEMRA_DB_NAME", "vemra"},
      {"VEMRA_JWT_SECRET", s.JWTSecret},
      {"VEMRA_SMTP_HOST", s.SMTPHost},
      {"VEMRA_SMTP_PORT", s.SMTPPort},
      {"VEMRA_SMTP_USER", s.SMTPUser},
      {"VEMRA_SMTP_PASSWORD", s.SMTPPass},
      {"VEMRA_SMTP_USE_TLS", s.SMTPTLS ? "true" : "false"},
      {"VEMRA_SMTP_USE_SSL", "false"},
      {"VEMRA_SMTP_FROM_ADDRESS", "vemra@" + s.Hostname},
      {"VEMRA_ADMIN_NOTIFICATION_EMAIL", s.AdminEmail},
      {"VEMRA_PUBLIC_HOSTNAME", proxySiteAddress(s.Hostname)},
      {"VEMRA_PUBLIC_FRONTEND_URL", s.PublicURL},
      {"VEMRA_PUBLIC_BACKEND_URL", s.PublicURL},
      {"VEMRA_CORS_ORIGINS", s.PublicURL},
      {"VEMRA_HTTP_PORT", s.HTTPPort},
      {"VEMRA_HTTPS_PORT", s.HTTPSPort},
  };
  // Must come before the loop, which indexes the entries up to 17 without a bounds check.
  check(read.entries.size() == 18, "Compose does not read 18 variables", text);
  for (size_t i = 0; i < 18; ++i) {
    check(read.entries[i].name == expected[i].first, "a variable is missing or out of place", text);
    check(read.entries[i].value == expected[i].second,
          (std::string("Compose reads another value for ") + expected[i].first).c_str(), expected[i].second);
  }
  return 0;
}
