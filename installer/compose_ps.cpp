/*
 * Turns the text of a ps answer into container records and answers simple questions about them.
 * The whole text is tried as one JSON value first, and only if that fails is it read line by line;
 * both routes go through readValue and readContainer. Reading is all or nothing: one value that is
 * not a container empties the list and leaves the answer unusable, so callers must check `usable`
 * before they take an empty list to mean no containers. The running check searches the raw text
 * and does not depend on parsing.
 */
#include "compose_ps.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "json_member.h"

namespace {

using json = nlohmann::json;

// Answers without a "Health" member still tell it inside "Status":
// "Up 5 seconds (healthy)", "Up 2 seconds (health: starting)".
std::string healthFromStatus(const std::string& status) {
  // The opening parenthesis is part of each pattern because "unhealthy" ends in "healthy": without
  // it, "Up 5 seconds (unhealthy)" would match this first test.
  if (status.find("(healthy)") != std::string::npos) return "healthy";
  if (status.find("(unhealthy)") != std::string::npos) return "unhealthy";
  if (status.find("(health: starting)") != std::string::npos) return "starting";
  return "";
}

// One container object; false when it is not one (no string "State").
bool readContainer(const json& o, containerStatus& c) {
  if (!o.is_object()) return false;
  auto state = o.find("State");
  if (state == o.end() || !state->is_string()) return false;
  c.State = state->get<std::string>();
  c.Service = stringMember(o, "Service");
  c.Name = stringMember(o, "Name");
  c.Health = stringMember(o, "Health");
  c.Image = stringMember(o, "Image");
  // An empty "Health" counts like a missing one; a container without a healthcheck ends up with ""
  // either way.
  if (c.Health.empty()) c.Health = healthFromStatus(stringMember(o, "Status"));
  auto exit = o.find("ExitCode");
  if (exit != o.end() && exit->is_number_integer()) c.ExitCode = exit->get<int>();
  auto publishers = o.find("Publishers");
  if (publishers != o.end() && publishers->is_array()) {
    for (const json& p : *publishers) {
      if (!p.is_object()) continue;
      // Answers without "Protocol" list TCP ports only.
      if (std::string protocol = stringMember(p, "Protocol"); !protocol.empty() && protocol != "tcp") continue;
      auto target = p.find("TargetPort");
      auto published = p.find("PublishedPort");
      if (published == p.end() || !published->is_number_integer()) continue;
      // A missing target port is stored as 0 rather than dropping the entry, so publishes() still
      // finds the host port.
      portPublication pub{target != p.end() && target->is_number_integer() ? target->get<int>() : 0,
                          published->get<int>()};
      // Both ports must match to count as a duplicate: {80, 8080} listed twice is kept once, while
      // {80, 8080} and {80, 8081} both stay.
      if (pub.host > 0 && std::find(c.Publishers.begin(), c.Publishers.end(), pub) == c.Publishers.end())
        c.Publishers.push_back(pub);
    }
  }
  return true;
}

// Appends to `answer` as it goes, so a failure at the third element leaves two containers behind;
// the caller has to clear them.
bool readValue(const json& v, psAnswer& answer) {
  if (v.is_array()) {
    for (const json& o : v) {
      containerStatus c;
      if (!readContainer(o, c)) return false;
      answer.containers.push_back(std::move(c));
    }
    return true;
  }
  containerStatus c;
  if (!readContainer(v, c)) return false;
  answer.containers.push_back(std::move(c));
  return true;
}

}  // namespace

bool containerStatus::publishes(int hostPort) const {
  return std::any_of(Publishers.begin(), Publishers.end(), [hostPort](const portPublication& p) { return p.host == hostPort; });
}

// With several host ports for one container port, the first in the answer's order wins.
int containerStatus::hostPortOf(int containerPort) const {
  for (const portPublication& p : Publishers)
    if (p.container == containerPort) return p.host;
  return 0;
}

bool reportsRunningContainer(std::string_view output) {
  return output.find("\"State\":\"running\"") != std::string_view::npos;
}

psAnswer parseComposePs(std::string_view output) {
  psAnswer answer;
  size_t first = output.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    answer.usable = true;
    return answer;
  }
  // One JSON array (Compose up to 2.20) or a single object.
  json whole = json::parse(output.begin(), output.end(), nullptr, false);
  // Parsing without exceptions yields a discarded value on bad syntax. Two objects on two lines
  // are not one JSON value, so they land in the loop below, whereas "[]" stops here as usable and
  // empty.
  if (!whole.is_discarded()) {
    answer.usable = readValue(whole, answer);
    if (!answer.usable) answer.containers.clear();
    return answer;
  }
  // One object per line (Compose 2.21 and later).
  size_t pos = 0;
  while (pos < output.size()) {
    size_t nl = output.find('\n', pos);
    std::string_view line = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? output.size() : nl + 1;
    // Blank lines, such as the one after a final newline, must not reach the parser, which would
    // reject them and void the whole answer.
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    json v = json::parse(line.begin(), line.end(), nullptr, false);
    if (v.is_discarded() || !readValue(v, answer)) {
      answer.containers.clear();
      return answer;
    }
  }
  answer.usable = true;
  return answer;
}
