#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state.h"

/// What POST /api/uninstall asks for. Every member is optional and false
/// (or empty) when missing.
struct uninstallReq {
  bool deleteData = false;    ///< also remove the data volumes (database, certificate authority, proxy)
  bool removeImages = false;  ///< also remove the stack's images
  bool backupFirst = false;   ///< take a last backup before anything is removed
  std::string confirm;        ///< with deleteData: the public hostname written in .env
};

/// Reads the body {"deleteData":bool,"removeImages":bool,"backupFirst":bool,
/// "confirm":string}; nullopt when it is not one JSON object or a member
/// has another type.
std::optional<uninstallReq> decodeUninstallRequest(std::string_view body);

/// Why `req` may not go ahead on an installation whose public hostname is
/// `hostname` (Italian, for the page), or "" when it may: deleting the data
/// needs `confirm` to be that hostname (letters in either case).
std::string uninstallRefusal(const uninstallReq& req, const std::string& hostname);

/// The Compose command that removes the stack: "compose down", with
/// "--volumes" when the data goes too and "--rmi all" when the images do.
std::vector<std::string> downArgs(const uninstallReq& req);

/// Removes the stack in `workDir` as `req` says (after a last backup when
/// asked for one) and tells in the log what was kept and how to bring it
/// back. The work folder's ".env" and templates and the backups folder are
/// never removed: the install form is prefilled from them and a backup can
/// be restored. The caller has begun the run (runSteps(runAction::uninstall,
/// req.backupFirst)).
void runUninstall(state& st, const std::string& workDir, const uninstallReq& req);

