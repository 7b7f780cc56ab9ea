// The deployment bundle: the Compose file and the Caddyfile carried in the
// executable, checked as Compose and Caddy will see them.

#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bundle/compose_env_reader.h"
#include "embedded.h"
#include "env_file.h"
#include "install.h"
#include "process.h"
#include "stack.h"
#include "test_support.h"

namespace {

using testing_support::readFile;
using testing_support::tempDir;

const std::string embeddedDir = std::string(SOURCE_DIR) + "/installer/embedded/";

std::string composeText() { return std::string(embedded::read("embedded/docker-compose.yml")); }
std::string caddyfileText() { return std::string(embedded::read("embedded/Caddyfile")); }

TEST(Bundle, EmbeddedFilesAreTheSourceFilesByteForByte) {
  for (const char* name : {"docker-compose.yml", "Caddyfile"}) {
    std::string source = readFile(embeddedDir + name);
    // Without this, two empty texts would count as equal.
    ASSERT_FALSE(source.empty()) << name;
    EXPECT_EQ(std::string(embedded::read(std::string("embedded/") + name)), source) << name;
  }
}

TEST(Bundle, CaddyfileIsIndentedWithTabsAndEndsWithANewline) {
  std::string text = caddyfileText();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // Looks for two spaces in a row anywhere in the text, not just at the start of a line.
  EXPECT_EQ(text.find("  "), std::string::npos) << "spaces used for indentation";
  // Neighbouring literals are joined by the compiler, so the @api matcher is a single line here.
  // Caddy replaces {$NAME:default} while it parses the file, and handle blocks exclude each other:
  // a path that @api matches goes to the backend and the rest to the frontend.
  EXPECT_EQ(text,
            "{$VEMRA_PUBLIC_HOSTNAME:localhost} {\n"
            "\t@api path /auth* /nodes* /environments* /assignments* /users* /audit-log* /enrollment* /healthz "
            "/install-agent.sh\n"
            "\n"
            "\thandle @api {\n"
            "\t\treverse_proxy backend:8000\n"
            "\t}\n"
            "\n"
            "\thandle {\n"
            "\t\treverse_proxy frontend:80\n"
            "\t}\n"
            "}\n");
}

TEST(Bundle, ComposeFileIsIndentedWithTwoSpacesAndEndsWithANewline) {
  std::string text = composeText();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\t'), std::string::npos);
  for (const std::string& line : testing_support::lines(text)) {
    size_t indent = line.find_first_not_of(' ');
    // A blank line has no indent to measure; npos is the largest size_t, an odd number, and would
    // fail the check below.
    if (indent == std::string::npos) continue;
    EXPECT_EQ(indent % 2, 0u) << line;
  }
}

// ---------------------------------------------------------------------------
// The Compose file, read with a YAML parser.

std::vector<std::string> keysOf(const YAML::Node& map) {
  // Keys are kept in the order the parser yields them and repeats are kept too, so comparing with
  // a list also checks order and exact membership.
  std::vector<std::string> keys;
  for (const auto& kv : map) keys.push_back(kv.first.as<std::string>());
  return keys;
}

// A scalar as written: its text and whether it is quoted (a YAML string
// whatever it looks like) rather than plain.
struct scalar {
  std::string text;
  // Told apart because YAML types plain scalars by their look: 5432 unquoted is a number, "5432"
  // is a string.
  bool quoted;
  bool operator==(const scalar&) const = default;
};

// GoogleTest prints values through this operator, so a failed comparison shows the scalars as YAML
// would, quotes included.
std::ostream& operator<<(std::ostream& os, const scalar& s) {
  return os << (s.quoted ? "\"" : "") << s.text << (s.quoted ? "\"" : "");
}

scalar scalarOf(const YAML::Node& node) {
  // ASSERT_* can't be used in a function that returns a value, so the failure is recorded here and
  // the next line leaves with an empty, plain scalar.
  EXPECT_TRUE(node.IsScalar());
  if (!node.IsScalar()) return {};
  // yaml-cpp gives a quoted scalar the non-specific tag "!", a plain one "?".
  return {node.Scalar(), node.Tag() == "!"};
}

std::vector<std::pair<std::string, scalar>> mappingOf(const YAML::Node& map) {
  // A vector of pairs rather than a map, so that a changed order or a repeated key shows up as a
  // difference.
  std::vector<std::pair<std::string, scalar>> out;
  EXPECT_TRUE(map.IsMap());
  for (const auto& kv : map) out.emplace_back(kv.first.as<std::string>(), scalarOf(kv.second));
  return out;
}

std::vector<scalar> sequenceOf(const YAML::Node& seq) {
  std::vector<scalar> out;
  EXPECT_TRUE(seq.IsSequence());
  for (const auto& item : seq) out.push_back(scalarOf(item));
  return out;
}

// Short forms for the expected tables below: q is a quoted scalar, p a plain one.
scalar q(std::string s) { return {std::move(s), true}; }
scalar p(std::string s) { return {std::move(s), false}; }

class ComposeFile : public ::testing::Test {
 protected:
  // Parsed afresh for each test. A parse error becomes a fatal failure in SetUp, and GoogleTest
  // then leaves out the test body.
  void SetUp() override { ASSERT_NO_THROW(root = YAML::Load(composeText())); }
  YAML::Node service(const std::string& name) { return root["services"][name]; }
  YAML::Node root;
};

TEST_F(ComposeFile, HasServicesThenVolumesAndTheFourServicesInOrder) {
  ASSERT_TRUE(root.IsMap());
  // The key lists are exact, here and below: adding, dropping or moving a key in the Compose file
  // means changing the list as well.
  EXPECT_EQ(keysOf(root), (std::vector<std::string>{"services", "volumes"}));
  EXPECT_EQ(keysOf(root["services"]), (std::vector<std::string>{"postgres", "backend", "frontend", "reverse-proxy"}));
  EXPECT_EQ(keysOf(service("postgres")),
            (std::vector<std::string>{"image", "restart", "environment", "volumes", "healthcheck"}));
  EXPECT_EQ(keysOf(service("backend")), (std::vector<std::string>{"image", "restart", "depends_on", "environment",
                                                                   "volumes", "healthcheck", "ports"}));
  EXPECT_EQ(keysOf(service("frontend")), (std::vector<std::string>{"image", "restart", "depends_on"}));
  EXPECT_EQ(keysOf(service("reverse-proxy")),
            (std::vector<std::string>{"image", "restart", "depends_on", "environment", "ports", "volumes"}));
  for (const char* name : {"postgres", "backend", "frontend", "reverse-proxy"})
    EXPECT_EQ(scalarOf(service(name)["restart"]).text, "unless-stopped") << name;
}

TEST_F(ComposeFile, NamedVolumesAreDeclaredByNameAlone) {
  YAML::Node volumes = root["volumes"];
  EXPECT_EQ(keysOf(volumes), (std::vector<std::string>{"vemra_postgres_data", "vemra_ca_data", "vemra_caddy_data",
                                                       "vemra_caddy_config"}));
  // A name with nothing after its colon parses as null, which leaves the volume with Compose's
  // default settings.
  for (const auto& kv : volumes) EXPECT_TRUE(kv.second.IsNull()) << kv.first.as<std::string>();
}

TEST_F(ComposeFile, Postgres) {
  YAML::Node s = service("postgres");
  EXPECT_EQ(scalarOf(s["image"]).text, "postgres:16");
  // References are compared unresolved. User and database name have defaults, while the password
  // uses :? so that Compose stops when it is missing or empty.
  EXPECT_EQ(mappingOf(s["environment"]),
            (std::vector<std::pair<std::string, scalar>>{
                {"POSTGRES_USER", q("${VEMRA_DB_USER:-vemra}")},
                {"POSTGRES_PASSWORD", q("${VEMRA_DB_PASSWORD:?imposta VEMRA_DB_PASSWORD in .env}")},
                {"POSTGRES_DB", q("${VEMRA_DB_NAME:-vemra}")},
            }));
  EXPECT_EQ(sequenceOf(s["volumes"]), (std::vector<scalar>{p("vemra_postgres_data:/var/lib/postgresql/data")}));
  YAML::Node h = s["healthcheck"];
  EXPECT_EQ(keysOf(h), (std::vector<std::string>{"test", "interval", "timeout", "retries"}));
  // CMD-SHELL runs the command through a shell in the container, but Compose fills in the
  // reference beforehand, so the user name has to match the default of POSTGRES_USER.
  EXPECT_EQ(sequenceOf(h["test"]), (std::vector<scalar>{q("CMD-SHELL"), q("pg_isready -U ${VEMRA_DB_USER:-vemra}")}));
  EXPECT_EQ(scalarOf(h["interval"]).text, "5s");
  EXPECT_EQ(scalarOf(h["timeout"]).text, "5s");
  EXPECT_EQ(h["retries"].as<int>(), 10);
  // A missing key gives an undefined node, which converts to false: the database publishes no port
  // on the host.
  EXPECT_FALSE(s["ports"]);
}

TEST_F(ComposeFile, Backend) {
  YAML::Node s = service("backend");
  EXPECT_EQ(scalarOf(s["image"]).text,
            "${VEMRA_IMAGE_REGISTRY:-ghcr.io/vemra/vemra}-backend:${VEMRA_IMAGE_TAG:-latest}");
  // Long form: wait for the database's healthcheck.
  ASSERT_TRUE(s["depends_on"].IsMap());
  EXPECT_EQ(keysOf(s["depends_on"]), (std::vector<std::string>{"postgres"}));
  EXPECT_EQ(mappingOf(s["depends_on"]["postgres"]),
            (std::vector<std::pair<std::string, scalar>>{{"condition", p("service_healthy")}}));
  // Ports inside the stack are fixed strings and not references. The names set here that also
  // occur in the .env file are passed on explicitly, so a new setting reaches the backend only
  // once it is listed here.
  EXPECT_EQ(mappingOf(s["environment"]),
            (std::vector<std::pair<std::string, scalar>>{
                {"VEMRA_DB_HOST", p("postgres")},
                {"VEMRA_DB_PORT", q("5432")},
                {"VEMRA_DB_USER", q("${VEMRA_DB_USER:-vemra}")},
                {"VEMRA_DB_PASSWORD", q("${VEMRA_DB_PASSWORD:?imposta VEMRA_DB_PASSWORD in .env}")},
                {"VEMRA_DB_NAME", q("${VEMRA_DB_NAME:-vemra}")},
                {"VEMRA_JWT_SECRET", q("${VEMRA_JWT_SECRET:?imposta VEMRA_JWT_SECRET in .env}")},
                {"VEMRA_GRPC_HOST", p("0.0.0.0")},
                {"VEMRA_GRPC_PORT", q("50051")},
                {"VEMRA_GRPC_MTLS_PORT", q("50052")},
                {"VEMRA_SMTP_HOST", q("${VEMRA_SMTP_HOST:-localhost}")},
                {"VEMRA_SMTP_PORT", q("${VEMRA_SMTP_PORT:-587}")},
                {"VEMRA_SMTP_USER", q("${VEMRA_SMTP_USER:-}")},
                {"VEMRA_SMTP_PASSWORD", q("${VEMRA_SMTP_PASSWORD:-}")},
                {"VEMRA_SMTP_USE_TLS", q("${VEMRA_SMTP_USE_TLS:-true}")},
                {"VEMRA_SMTP_USE_SSL", q("${VEMRA_SMTP_USE_SSL:-false}")},
                {"VEMRA_SMTP_FROM_ADDRESS", q("${VEMRA_SMTP_FROM_ADDRESS:-vemra@example.com}")},
                {"VEMRA_ADMIN_NOTIFICATION_EMAIL", q("${VEMRA_ADMIN_NOTIFICATION_EMAIL:-admin@example.com}")},
                {"VEMRA_PUBLIC_FRONTEND_URL", q("${VEMRA_PUBLIC_FRONTEND_URL:-http://localhost}")},
                {"VEMRA_PUBLIC_BACKEND_URL", q("${VEMRA_PUBLIC_BACKEND_URL:-http://localhost}")},
                {"VEMRA_CORS_ORIGINS", q("${VEMRA_CORS_ORIGINS:-http://localhost}")},
            }));
  EXPECT_EQ(sequenceOf(s["volumes"]), (std::vector<scalar>{p("vemra_ca_data:/data/ca")}));
  YAML::Node h = s["healthcheck"];
  EXPECT_EQ(keysOf(h), (std::vector<std::string>{"test", "interval", "timeout", "retries"}));
  // CMD runs python directly, without a shell, so the program text stays one argument. urlopen
  // raises on an HTTP error status or a refused connection, and python then exits with a nonzero
  // code, which marks the check as failed.
  EXPECT_EQ(sequenceOf(h["test"]),
            (std::vector<scalar>{q("CMD"), q("python"), q("-c"),
                                 q("import urllib.request; urllib.request.urlopen('http://localhost:8000/healthz')")}));
  EXPECT_EQ(scalarOf(h["interval"]).text, "10s");
  EXPECT_EQ(scalarOf(h["timeout"]).text, "5s");
  EXPECT_EQ(h["retries"].as<int>(), 10);
  // Only the host side can be changed. VEMRA_GRPC_PORT=6000 in the .env file would give
  // "6000:50051", while the backend goes on listening on the fixed 50051 from its environment.
  EXPECT_EQ(sequenceOf(s["ports"]),
            (std::vector<scalar>{q("${VEMRA_GRPC_PORT:-50051}:50051"), q("${VEMRA_GRPC_MTLS_PORT:-50052}:50052")}));
}

TEST_F(ComposeFile, FrontendAndReverseProxy) {
  YAML::Node f = service("frontend");
  EXPECT_EQ(scalarOf(f["image"]).text,
            "${VEMRA_IMAGE_REGISTRY:-ghcr.io/vemra/vemra}-frontend:${VEMRA_IMAGE_TAG:-latest}");
  // The short form waits only until the backend has been started, not until its healthcheck
  // passes.
  EXPECT_EQ(sequenceOf(f["depends_on"]), (std::vector<scalar>{p("backend")}));

  YAML::Node r = service("reverse-proxy");
  EXPECT_EQ(scalarOf(r["image"]).text, "caddy:2-alpine");
  EXPECT_EQ(sequenceOf(r["depends_on"]), (std::vector<scalar>{p("backend"), p("frontend")}));
  EXPECT_EQ(mappingOf(r["environment"]), (std::vector<std::pair<std::string, scalar>>{
                                             {"VEMRA_PUBLIC_HOSTNAME", q("${VEMRA_PUBLIC_HOSTNAME:-localhost}")}}));
  EXPECT_EQ(sequenceOf(r["ports"]),
            (std::vector<scalar>{q("${VEMRA_HTTP_PORT:-80}:80"), q("${VEMRA_HTTPS_PORT:-443}:443")}));
  std::vector<scalar> volumes = sequenceOf(r["volumes"]);
  // Fatal, because the lines below index the vector.
  ASSERT_EQ(volumes.size(), 3u);
  // The leading ./ makes this a bind mount of the file beside the Compose file, and :ro makes it
  // read-only in the container; the other two entries are named volumes.
  EXPECT_EQ(volumes[0].text, "./Caddyfile:/etc/caddy/Caddyfile:ro");
  EXPECT_EQ(volumes[1].text, "vemra_caddy_data:/data");
  EXPECT_EQ(volumes[2].text, "vemra_caddy_config:/config");
}

// Resolves every string of the Compose file the way Compose does, against
// the variables of an environment file.
class resolved {
 public:
  // In the initialiser the outer vars is the member and the inner one the parameter, which is
  // moved from.
  explicit resolved(std::map<std::string, std::string> vars) : vars(std::move(vars)) {}
  std::string operator()(const YAML::Node& node) {
    std::string out, error;
    // An error comes back as text starting with "ERROR: ", so that tests can compare it like a
    // value. Whatever had been put into out before the failure is dropped.
    if (!compose_env::interpolate(node.Scalar(), vars, out, error)) return "ERROR: " + error;
    return out;
  }

 private:
  std::map<std::string, std::string> vars;
};

std::map<std::string, std::string> variablesOf(const envSettings& s) {
  // Goes through both halves, the installer's writer and the Compose reader, so tests see the
  // values the containers would get rather than the settings as they were set. If a name occurs
  // twice, the later value wins.
  renderedEnvFile env = renderEnvFile(s);
  EXPECT_TRUE(env.ok()) << env.error;
  compose_env::result read = compose_env::read(env.text);
  EXPECT_EQ(read.error, "");
  std::map<std::string, std::string> vars;
  for (const auto& e : read.entries) vars[e.name] = e.value;
  return vars;
}

TEST_F(ComposeFile, WithAnEnvironmentFileTheStackGetsTheSettings) {
  // The SMTP host, port, user and TLS fields are not set here; the checks below depend on what
  // their defaults render to.
  envSettings s;
  s.DBPassword = "q-1Gz_2cV5nX5zU2lS6bH3cW4xE7vX8q";
  s.JWTSecret = "Jw_8-gQ8mZ3yF5vA8iG1qO8hN2vF3aA9cM4aV0oW1zS4_-o3Y2v7A8s6Z5n9T3a3";
  s.Hostname = "localhost";
  s.AdminEmail = "admin@localhost";
  s.PublicURL = "http://localhost:8080";
  s.HTTPPort = "8080";
  s.HTTPSPort = "8443";
  s.SMTPPass = "pa$$ #1";
  resolved value(variablesOf(s));

  // "${VEMRA_HTTP_PORT:-80}:80" with 8080 in the file gives "8080:80": the published port changes,
  // the one inside the container stays 80.
  EXPECT_EQ(value(service("reverse-proxy")["ports"][0]), "8080:80");
  EXPECT_EQ(value(service("reverse-proxy")["ports"][1]), "8443:443");
  EXPECT_EQ(value(service("reverse-proxy")["environment"]["VEMRA_PUBLIC_HOSTNAME"]), "http://localhost");
  EXPECT_EQ(value(service("backend")["ports"][0]), "50051:50051");
  EXPECT_EQ(value(service("backend")["ports"][1]), "50052:50052");
  EXPECT_EQ(value(service("backend")["image"]), "ghcr.io/vemra/vemra-backend:latest");
  EXPECT_EQ(value(service("frontend")["image"]), "ghcr.io/vemra/vemra-frontend:latest");
  EXPECT_EQ(value(service("postgres")["healthcheck"]["test"][1]), "pg_isready -U vemra");

  std::map<std::string, std::string> backend;
  for (const auto& kv : service("backend")["environment"]) backend[kv.first.as<std::string>()] = value(kv.second);
  EXPECT_EQ(backend["VEMRA_DB_PASSWORD"], s.DBPassword);
  EXPECT_EQ(backend["VEMRA_JWT_SECRET"], s.JWTSecret);
  EXPECT_EQ(backend["VEMRA_DB_USER"], "vemra");
  // The password meets interpolation twice: once when the .env file is read and once when
  // ${VEMRA_SMTP_PASSWORD:-} is resolved. The second pass inserts the value without scanning it
  // again, so its $$ is not reduced to $.
  EXPECT_EQ(backend["VEMRA_SMTP_PASSWORD"], "pa$$ #1");
  // Empty SMTP host and port fall back to the stack's own defaults.
  EXPECT_EQ(backend["VEMRA_SMTP_HOST"], "localhost");
  EXPECT_EQ(backend["VEMRA_SMTP_PORT"], "587");
  EXPECT_EQ(backend["VEMRA_SMTP_USER"], "");
  // The Compose file's own default is "true", so "false" shows that the value came from the
  // environment file.
  EXPECT_EQ(backend["VEMRA_SMTP_USE_TLS"], "false");
  EXPECT_EQ(backend["VEMRA_SMTP_FROM_ADDRESS"], "vemra@localhost");
  EXPECT_EQ(backend["VEMRA_ADMIN_NOTIFICATION_EMAIL"], "admin@localhost");
  EXPECT_EQ(backend["VEMRA_PUBLIC_FRONTEND_URL"], "http://localhost:8080");
  EXPECT_EQ(backend["VEMRA_CORS_ORIGINS"], "http://localhost:8080");
  // The backend is told neither the public hostname nor the HTTP(S) ports.
  EXPECT_EQ(backend.count("VEMRA_PUBLIC_HOSTNAME"), 0u);
  EXPECT_EQ(backend.count("VEMRA_HTTP_PORT"), 0u);
  EXPECT_EQ(backend.count("VEMRA_HTTPS_PORT"), 0u);
}

TEST_F(ComposeFile, WithoutSecretsComposeStopsWithTheItalianMessage) {
  // With no variables, each reference falls to its default or its error.
  resolved value({});
  // The text after :? ends the message. Both secrets use this form, so an incomplete .env file
  // stops Compose instead of starting the stack with an empty secret.
  EXPECT_EQ(value(service("postgres")["environment"]["POSTGRES_PASSWORD"]),
            "ERROR: required variable VEMRA_DB_PASSWORD is missing a value: imposta VEMRA_DB_PASSWORD in .env");
  EXPECT_EQ(value(service("backend")["environment"]["VEMRA_JWT_SECRET"]),
            "ERROR: required variable VEMRA_JWT_SECRET is missing a value: imposta VEMRA_JWT_SECRET in .env");
  // Unset, the placeholders of the sender and administrator apply.
  EXPECT_EQ(value(service("backend")["environment"]["VEMRA_SMTP_FROM_ADDRESS"]), "vemra@example.com");
  EXPECT_EQ(value(service("backend")["environment"]["VEMRA_ADMIN_NOTIFICATION_EMAIL"]), "admin@example.com");
  EXPECT_EQ(value(service("reverse-proxy")["ports"][0]), "80:80");
  EXPECT_EQ(value(service("reverse-proxy")["ports"][1]), "443:443");
}

// ---------------------------------------------------------------------------
// The Caddyfile, read by the real Caddy 2.

std::string caddyPath() { return lookPath("caddy", currentPath()); }

// One installation as the page receives it; the .env, the Compose file and
// the announced address follow from it as the install run makes them.
struct installation {
  std::string hostname;
  std::string httpPort;
  std::string httpsPort;

  // The ports matter as well as the name: localhost with 80 and 443 and localhost with 8080 and
  // 8443 are announced under different addresses.
  std::string announced() const { return publicURL(hostname, httpPort, httpsPort); }

  envSettings settings() const {
    envSettings s;
    s.DBPassword = "q-1Gz_2cV5nX5zU2lS6bH3cW4xE7vX8q";
    s.JWTSecret = "Jw_8-gQ8mZ3yF5vA8iG1qO8hN2vF3aA9cM4aV0oW1zS4_-o3Y2v7A8s6Z5n9T3a3";
    s.Hostname = hostname;
    s.AdminEmail = "admin@" + hostname;
    // The address written to the .env file is the announced one, so the tests compare Caddy's
    // answers with the same URL the stack is configured with.
    s.PublicURL = announced();
    s.HTTPPort = httpPort;
    s.HTTPSPort = httpsPort;
    return s;
  }

  /// The reverse-proxy container's environment: every entry of its
  /// "environment" in the Compose file, resolved against the rendered .env.
  std::vector<std::string> proxyEnvironment() const {
    YAML::Node compose = YAML::Load(composeText());
    resolved value(variablesOf(settings()));
    std::vector<std::string> env;
    // Walks the Compose file's entries rather than a fixed list, so a variable added to the proxy
    // there reaches Caddy in these tests without a change here. A reference that fails to resolve
    // would show up as NAME=ERROR: and the reason.
    for (const auto& kv : compose["services"]["reverse-proxy"]["environment"])
      env.push_back(kv.first.as<std::string>() + "=" + value(kv.second));
    return env;
  }
};

const installation onThisComputer{"localhost", "80", "443"};
// Differs from the one above only in its published ports; inside the container Caddy still listens
// on 80.
const installation onThisComputerOtherPorts{"localhost", "8080", "8443"};
const installation publicServer{"vemra.example.org", "80", "443"};

// The Host header a browser sends for an address such as
// "http://localhost:8080".
std::string hostHeaderOf(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  return url.substr(start, url.find('/', start) - start);
}

// `caddy adapt` of the bundled Caddyfile with the given extra environment.
nlohmann::json adapted(const tempDir& dir, const std::vector<std::string>& extraEnv) {
  std::string caddy = caddyPath();
  // Reported and then answered with a JSON null, as ASSERT_* doesn't fit a function with a return
  // value. Callers must check is_object() before they read the configuration.
  EXPECT_FALSE(caddy.empty()) << "caddy is not installed (scripts/packages/bundle.txt lists it)";
  if (caddy.empty()) return nullptr;
  testing_support::writeFile(dir / "Caddyfile", caddyfileText());
  command cmd;
  cmd.path = caddy;
  cmd.args = {"adapt", "--config", dir / "Caddyfile", "--adapter", "caddyfile"};
  // HOME and the XDG directories point into the temporary directory, which keeps Caddy's own files
  // there.
  cmd.env = {"PATH=/usr/bin:/bin", "HOME=" + dir.path(), "XDG_CONFIG_HOME=" + (dir / "config"),
             "XDG_DATA_HOME=" + (dir / "data")};
  cmd.env.insert(cmd.env.end(), extraEnv.begin(), extraEnv.end());
  cmd.dir = dir.path();
  // Caddy logs to standard error; mixed into the output, the log lines would break the JSON parse.
  cmd.output = outputMode::stdoutOnly;
  processResult r = runProcess(cmd);
  EXPECT_TRUE(r.ok()) << r.error;
  // The false turns exceptions off: unreadable output gives a discarded value, which is reported
  // below and isn't an object.
  nlohmann::json config = nlohmann::json::parse(r.output, nullptr, false);
  EXPECT_FALSE(config.is_discarded()) << r.output;
  return config;
}

// The parts of an adapted configuration the site depends on: listen
// addresses, host matcher, the API paths and the upstream of each handle.
struct site {
  nlohmann::json listen;
  nlohmann::json hosts;
  nlohmann::json apiPaths;
  std::vector<std::string> upstreams;
};

site siteOf(const nlohmann::json& config) {
  site s;
  const nlohmann::json& servers = config.at("apps").at("http").at("servers");
  EXPECT_EQ(servers.size(), 1u);
  // Taken by position because the server's name is chosen by Caddy's adapter. The at() calls throw
  // on a missing key, which fails the test instead of reading something else.
  const nlohmann::json& server = servers.begin().value();
  s.listen = server.at("listen");
  const nlohmann::json& routes = server.at("routes");
  EXPECT_EQ(routes.size(), 1u);
  const nlohmann::json& route = routes.at(0);
  // A site that answers for every host has no matcher; hosts is then null and differs from any
  // expected list.
  s.hosts = route.contains("match") ? route["match"].at(0).at("host") : nlohmann::json();
  // The site's routes sit in a subroute under its only route, one for each handle block. The block
  // with a matcher gives the API paths, the catch-all has none, and both give an upstream.
  for (const nlohmann::json& handle : route.at("handle").at(0).at("routes")) {
    if (handle.contains("match")) s.apiPaths = handle["match"].at(0).at("path");
    // Each handle block is itself a subroute around one reverse_proxy, hence the second walk down
    // to the address it dials.
    s.upstreams.push_back(
        handle.at("handle").at(0).at("routes").at(0).at("handle").at(0).at("upstreams").at(0).at("dial"));
  }
  return s;
}

// In the order of the Caddyfile's @api line, since JSON arrays compare element by element.
const nlohmann::json apiPaths = {"/auth*",   "/nodes*",      "/environments*", "/assignments*",    "/users*",
                                 "/audit-log*", "/enrollment*", "/healthz",        "/install-agent.sh"};

// The Caddyfile's own fallback, for a container started without the
// variable (the installer always sets it).
TEST(Caddyfile, CaddyAdaptsItWithoutAHostnameAsLocalhost) {
  tempDir dir;
  // With no variable set, the fallback is "localhost" without a scheme, which Caddy takes as an
  // HTTPS site; this explains :443 here and :80 in the next test.
  nlohmann::json config = adapted(dir, {});
  ASSERT_TRUE(config.is_object());
  site s = siteOf(config);
  EXPECT_EQ(s.listen, nlohmann::json({":443"}));
  EXPECT_EQ(s.hosts, nlohmann::json({"localhost"}));
  EXPECT_EQ(s.apiPaths, apiPaths);
  EXPECT_EQ(s.upstreams, (std::vector<std::string>{"backend:8000", "frontend:80"}));
}

// Automatic HTTPS leaves a server alone when it listens only on the HTTP
// port: no certificate, no redirect.
TEST(Caddyfile, CaddyAdaptsTheLocalhostInstallationToPlainHttpOnPort80) {
  tempDir dir;
  nlohmann::json config = adapted(dir, onThisComputer.proxyEnvironment());
  ASSERT_TRUE(config.is_object());
  site s = siteOf(config);
  EXPECT_EQ(s.listen, nlohmann::json({":80"}));
  EXPECT_EQ(s.hosts, nlohmann::json({"localhost"}));
  EXPECT_EQ(s.apiPaths, apiPaths);
  EXPECT_EQ(s.upstreams, (std::vector<std::string>{"backend:8000", "frontend:80"}));
  EXPECT_FALSE(config["apps"].contains("tls")) << config.dump(2);
  // static_response is the handler that Caddy's redir directive adapts to.
  EXPECT_EQ(config.dump().find("static_response"), std::string::npos) << "a redirect route:\n" << config.dump(2);
}

// On the HTTPS port with a host matcher and nothing disabled, Caddy gets the
// hostname a certificate from its default public authorities and redirects
// HTTP to HTTPS.
TEST(Caddyfile, CaddyAdaptsAPublicHostnameToAutomaticHttps) {
  tempDir dir;
  nlohmann::json config = adapted(dir, publicServer.proxyEnvironment());
  ASSERT_TRUE(config.is_object());
  site s = siteOf(config);
  EXPECT_EQ(s.listen, nlohmann::json({":443"}));
  EXPECT_EQ(s.hosts, nlohmann::json({"vemra.example.org"}));
  EXPECT_EQ(s.apiPaths, apiPaths);
  EXPECT_EQ(s.upstreams, (std::vector<std::string>{"backend:8000", "frontend:80"}));
  // This key would appear if the Caddyfile switched off certificates or redirects for the server.
  EXPECT_FALSE(config["apps"]["http"]["servers"].begin().value().contains("automatic_https")) << config.dump(2);
  EXPECT_FALSE(config["apps"].contains("tls")) << "issuers other than the default:\n" << config.dump(2);
}

// The real Caddy as the reverse-proxy container runs it for one
// installation: the bundled Caddyfile, exactly the container's environment,
// ports 80 and 443, and stand-in upstreams named "backend" and "frontend",
// in namespaces of their own (see caddy_routing). It needs root; CI runs as
// root, so there (CI=true) not being able to run is a failure.
class ProxyContainer : public ::testing::Test {
 protected:
  static bool inCI() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
  }

  void SetUp() override {
    if (geteuid() != 0) {
      // Comes before the skip: in CI the assertion fails and returns, so lack of root can't pass
      // there as a skipped test. Elsewhere GTEST_SKIP also leaves out the test body.
      ASSERT_FALSE(inCI()) << "needs root for private mount and network namespaces, and CI=true";
      GTEST_SKIP() << "needs root for private mount and network namespaces";
    }
    ASSERT_FALSE(caddyPath().empty()) << "caddy is not installed (scripts/packages/bundle.txt lists it)";
  }

  struct answer {
    int status = 0;
    std::string location;
    std::string body;
    bool operator==(const answer&) const = default;
  };

  // Asks Caddy, on its port 80, for each path with the Host header `host`;
  // one answer per path. `cannotRun` says why the namespaces cannot be made.
  std::vector<answer> ask(const installation& inst, const std::string& host, const std::vector<std::string>& paths) {
    tempDir dir;
    testing_support::writeFile(dir / "Caddyfile", caddyfileText());
    command cmd;
    cmd.path = CADDY_ROUTING_HELPER;
    // The helper's arguments are the Caddyfile, a working directory, any number of NAME=value
    // entries, "--", then host and path in pairs. The separator is needed because the number of
    // entries depends on the Compose file.
    cmd.args = {dir / "Caddyfile", dir.path()};
    for (const std::string& e : inst.proxyEnvironment()) cmd.args.push_back(e);
    cmd.args.push_back("--");
    for (const std::string& path : paths) {
      cmd.args.push_back(host);
      cmd.args.push_back(path);
    }
    cmd.env = {"PATH=" + currentPath()};
    cmd.output = outputMode::combined;
    processResult r = runProcess(cmd);
    // Exit code 77 is taken to mean that the namespaces can't be made here, and not that Caddy
    // misbehaved. The result is then empty, so callers must look at cannotRun before they check
    // the number of answers.
    if (r.ending == processEnding::exited && r.code == 77) {
      cannotRun = r.output;
      return {};
    }
    // Filled before the checks so that their messages can include it.
    log = r.output + "\ncaddy log:\n" + readFile(dir / "caddy.log");
    EXPECT_TRUE(r.ok()) << r.error << "\n" << log;

    std::vector<answer> answers;
    for (const std::string& line : testing_support::lines(r.output)) {
      // The output mixes both streams, so only lines that start with "route" and a tab count as
      // answers.
      if (line.rfind("route\t", 0) != 0) continue;
      // route, host, path, status, location, body
      std::vector<std::string> fields;
      // Splits at the first five tabs only, so a body may contain tabs itself. An answer without a
      // redirect has two tabs in a row after the status, which gives an empty location and still
      // six fields.
      for (size_t start = 0;;) {
        size_t tab = line.find('\t', start);
        if (fields.size() == 5 || tab == std::string::npos) {
          fields.push_back(line.substr(start));
          break;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
      }
      if (fields.size() != 6) {
        ADD_FAILURE() << "unreadable line: " << line;
        continue;
      }
      // atoi gives 0 for text that isn't a number, which matches no expected status.
      answers.push_back({std::atoi(fields[3].c_str()), fields[4], fields[5]});
    }
    // Answers are matched to paths by position, so a lost line would shift the ones after it.
    EXPECT_EQ(answers.size(), paths.size()) << log;
    return answers;
  }

  std::string cannotRun;
  std::string log;  ///< the helper's output and Caddy's log, of the last run
};

// A macro because FAIL and GTEST_SKIP return from the function they stand in; inside a helper
// function the test itself would carry on. The do/while makes it a single statement, usable after
// an if.
#define SKIP_UNLESS_CI(why)                                                                                \
  do {                                                                                                     \
    if (inCI()) FAIL() << "private mount and network namespaces cannot be made here, and CI=true: " << why; \
    GTEST_SKIP() << "private mount and network namespaces cannot be made here: " << why;                   \
  } while (false)

// Which upstream answers each path (queries are not part of the path).
const std::vector<std::pair<std::string, std::string>> routes = {
    {"/users", "backend"},
    {"/users/1", "backend"},
    {"/install-agent.sh", "backend"},
    {"/healthz", "backend"},
    {"/auth/login", "backend"},
    {"/nodes", "backend"},
    {"/environments/3", "backend"},
    {"/assignments", "backend"},
    {"/audit-log?page=2", "backend"},
    {"/enrollment/tokens", "backend"},
    {"/healthz/x", "frontend"},
    {"/", "frontend"},
    {"/dashboard/nodes", "frontend"},
    {"/install-agent.sh/x", "frontend"},
    {"/assets/app.js", "frontend"},
};

// For "localhost" the dashboard is announced as a plain HTTP address; what
// the browser sends there reaches Caddy's port 80 (through the published HTTP
// port) and must be answered right there: a redirect would lead to Caddy's
// own certificate authority, which the browser does not trust, and to port
// 443 of the user's computer, not the published HTTPS port.
TEST_F(ProxyContainer, OnThisComputerTheAnnouncedAddressIsServedWithoutRedirects) {
  for (const installation& inst : {onThisComputer, onThisComputerOtherPorts}) {
    SCOPED_TRACE("HTTP port " + inst.httpPort + ", HTTPS port " + inst.httpsPort);
    ASSERT_EQ(inst.announced().rfind("http://", 0), 0u) << inst.announced();
    // "localhost" for the default ports and "localhost:8080" for the others, though both requests
    // go to Caddy's port 80. This covers a Host header whose port is not the one Caddy listens on.
    const std::string host = hostHeaderOf(inst.announced());
    std::vector<std::string> paths;
    for (const auto& r : routes) paths.push_back(r.first);
    std::vector<answer> got = ask(inst, host, paths);
    // Must come before the size check, because a run that couldn't start gives no answers.
    if (!cannotRun.empty()) SKIP_UNLESS_CI(cannotRun);
    ASSERT_EQ(got.size(), routes.size());
    bool allRight = true;
    for (size_t i = 0; i < routes.size(); ++i) {
      // Cuts the query: "/audit-log?page=2" becomes "/audit-log". Without a "?", find gives npos
      // and substr keeps the whole path.
      std::string path = routes[i].first.substr(0, routes[i].first.find('?'));
      // The upstream answers with its name and the path it was asked for, such as "backend
      // /users/1", so the body shows both where the request went and that the path arrived
      // unchanged.
      const answer expected{200, "", routes[i].second + " " + path};
      EXPECT_EQ(got[i].status, expected.status) << "Host " << host << ", " << routes[i].first;
      EXPECT_EQ(got[i].location, expected.location) << "Host " << host << ", " << routes[i].first;
      EXPECT_EQ(got[i].body, expected.body) << "Host " << host << ", " << routes[i].first;
      allRight = allRight && got[i] == expected;
    }
    // Printed once per installation, after the loop, instead of with each mismatch.
    if (!allRight) ADD_FAILURE() << "caddy_routing's output and Caddy's log:\n" << log;
  }
}

// A public hostname is announced as HTTPS; a browser that asks the HTTP port
// is sent there, path and query kept. (The certificate itself would come
// from a public authority, which the namespace cannot reach.)
TEST_F(ProxyContainer, APublicHostnameRedirectsHttpToTheAnnouncedHttpsAddress) {
  const installation& inst = publicServer;
  // Port 443 is the default for HTTPS and doesn't appear in the address, so the redirect targets
  // below carry no port.
  ASSERT_EQ(inst.announced(), "https://vemra.example.org");
  const std::vector<std::string> paths = {"/", "/dashboard/nodes", "/users/1", "/healthz", "/audit-log?page=2"};
  std::vector<answer> got = ask(inst, hostHeaderOf(inst.announced()), paths);
  if (!cannotRun.empty()) SKIP_UNLESS_CI(cannotRun);
  ASSERT_EQ(got.size(), paths.size());
  bool allRight = true;
  for (size_t i = 0; i < paths.size(); ++i) {
    // 308 is a permanent redirect that keeps the request method, so a POST stays a POST.
    EXPECT_EQ(got[i].status, 308) << paths[i];
    EXPECT_EQ(got[i].location, inst.announced() + paths[i]) << paths[i];
    allRight = allRight && got[i].status == 308 && got[i].location == inst.announced() + paths[i];
  }
  if (!allRight) ADD_FAILURE() << "caddy_routing's output and Caddy's log:\n" << log;
}

}  // namespace
