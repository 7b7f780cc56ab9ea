/*
 * Sorts Docker's error text into permission trouble, an engine that does not answer, or neither,
 * by searching it for known phrases. engineTroubleIn tries the permission phrases first and
 * returns at the first group that matches.
 */
#include "docker_errors.h"

#include <algorithm>
#include <initializer_list>

namespace {

bool containsAnyNoCase(std::string_view text, std::initializer_list<std::string_view> needles) {
  // Folds ASCII letters alone, so the result does not depend on the locale and other bytes compare
  // as they are.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::string_view needle : needles)
    if (std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                    [&](char a, char b) { return lower(a) == lower(b); }) != text.end())
      return true;
  return false;
}

}  // namespace

engineTrouble engineTroubleIn(std::string_view text) {
  // The needles are in lower case.
  if (containsAnyNoCase(text, {"permission denied while trying to connect to the docker daemon socket",
                               "got permission denied", "permission denied while trying to connect to the docker api"}))
    return engineTrouble::permission;
  if (containsAnyNoCase(text, {"cannot connect to the docker daemon", "is the docker daemon running",
                               "error during connect"}))
    return engineTrouble::notRunning;
  return engineTrouble::none;
}
