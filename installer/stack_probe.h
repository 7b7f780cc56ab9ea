#pragma once

#include <optional>
#include <string>

#include "existing_install.h"
#include "stack_document.h"

/// The hostname the deletion of an installation's data must be confirmed
/// with: the public hostname written in its ".env" ("localhost" for a local
/// install).
std::string confirmationHostname(const existingInstall& existing);

/// The installation in `workDir` as the manage view shows it (GET
/// /api/stack). A folder without an installation (existing_install) is
/// answered at once, without asking Docker anything. Otherwise Docker is
/// asked, each question with a time limit and the independent ones at the
/// same time: the containers ("compose ps --all"), then the images they run
/// ("image inspect"); the disk the project's volumes use ("system df -v");
/// and the backups folder gives the newest backup. What Docker does not
/// answer is left unknown; a question that passes its limit also says
/// that Docker does not answer (stackView::dockerAnswers).
stackView probeStack(const std::string& workDir);
