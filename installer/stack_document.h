#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backup_catalogue.h"
#include "compose_ps.h"
#include "image_inspect.h"

/// One service of the installed stack, as the manage view shows it.
struct installedService {
  std::string name;       ///< the Compose service, e.g. "backend"
  std::string container;  ///< its container's state, as the progress document tells it; "" when it has none
  std::string health;     ///< "", starting, healthy, unhealthy
  std::string image;      ///< the reference it runs, e.g. "postgres:16"; "" when unknown
  std::string tag;        ///< e.g. "16"
  std::string digest;     ///< the repository digest "sha256:…" where Docker knows one, else the image ID
  std::string created;    ///< when the image was made, UTC, "2026-12-15T12:10:09Z"
  bool operator==(const installedService&) const = default;
};

/// The stack's services in their order (postgres, backend, frontend,
/// reverse-proxy), from a "docker compose ps --all --format json" answer and
/// a "docker image inspect" answer for the images its containers name. A
/// service without a container, or whose image the inspect answer lacks,
/// has the parts that are known and "" for the rest.
std::vector<installedService> installedServices(const psAnswer& ps, const imageInspectAnswer& images);

/// Everything the stack document tells.
struct stackView {
  bool installed = false;
  std::string url;      ///< the dashboard's address
  std::string workDir;
  std::vector<installedService> services;
  std::optional<uint64_t> dataBytes;     ///< the disk the stack's volumes use; empty when unknown
  std::optional<backupFile> lastBackup;  ///< the newest backup, if any
  bool dockerAnswers = true;             ///< false: a question to Docker passed its limit
};

/// The stack document (GET /api/stack): {"installed":bool,"url","workDir",
/// "services":[{"name","container","health","image","tag","digest",
/// "created"}],"dataBytes":number or null,"lastBackup":{"name","createdAt"}
/// or null,"dockerAnswers":bool}. One JSON object and a newline; bytes that are not valid UTF-8
/// become U+FFFD.
std::string stackDocument(const stackView& view);
