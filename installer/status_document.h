#pragma once

#include <string>
#include <string_view>

#include "state.h"

/// The status document: one JSON object with the members dockerOk, phase,
/// log, url and error in that order, no whitespace, and a trailing newline.
/// Strings are escaped so the document is safe to embed in HTML: <, > and &
/// as \u003c, \u003e, \u0026, U+2028 and U+2029 as \u2028 and \u2029, and
/// every byte that is not part of valid UTF-8 as \ufffd.
std::string statusDocument(const stateView& view);

/// The phase as the status and progress documents write it: "check",
/// "installing", "done" or "error".
const char* phaseName(installPhase phase);

/// Appends `s` to `out` as a JSON string literal with the escaping above.
void appendJSONString(std::string& out, std::string_view s);
