// 9. From a log line written by the child to the page knowing of it. The
// stand-in's pull writes lines "stamp T", T the moment of the write on the
// monotonic clock this process reads too; the benchmark follows the run as
// a page does and takes, for each stamp, the moment the bytes holding it
// arrived. With the event stream (GET /api/events) that is as soon as the
// installer sends them; an installer without it is polled every 1.5 s on
// GET /api/progress?from=N, as its page does, and the figure is when such a
// page would see the line.
#include <cstdlib>

#include "figures.h"

namespace bench {
namespace {

constexpr int stampLines = 40;
constexpr double pullSeconds = 8;  // one line every 200 ms
constexpr double pollInterval = 1.5;

double nowNs() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch()).count());
}

// The delays of the stamps in `text`, seen at `seenNs`.
void addStamps(const std::string& text, double seenNs, std::vector<double>& delays) {
  for (size_t at = text.find("stamp "); at != std::string::npos; at = text.find("stamp ", at + 6)) {
    double written = std::atof(text.c_str() + at + 6);
    if (written > 0) delays.push_back((seenNs - written) / 1e9);
  }
}

struct followed {
  std::vector<double> delays;  // seconds, one per stamp
  int answers = 0;             // events or poll answers
  std::string phase = "?";
};

// Reads the event stream until an event says the run has ended. Each event
// is taken at the moment its last bytes arrived.
followed followEvents(httpClient& stream, int port, int& accepted) {
  followed f;
  httpClient control(port);
  accepted = control.request("POST", "/api/install", "{}");
  std::string buffer;
  auto t0 = steady::now();
  while (accepted == 202 && secondsSince(t0) < pullSeconds + 30) {
    if (!stream.receive(buffer, 1.0)) break;
    double seen = nowNs();
    size_t end;
    bool ended = false;
    while ((end = buffer.find("\n\n")) != std::string::npos) {
      std::string event = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      size_t data = event.find("data: ");
      if (data == std::string::npos) continue;
      ++f.answers;
      std::string json = event.substr(data + 6);
      addStamps(json, seen, f.delays);
      f.phase = jsonString(json, "phase");
      if (jsonNumber(json, "run") > 0 && f.phase != "installing") ended = true;
    }
    if (ended) break;
  }
  return f;
}

// As a polling page: GET /api/progress from the end of the previous answer.
followed followPolls(int port, int& accepted) {
  followed f;
  httpClient client(port);
  accepted = client.request("POST", "/api/install", "{}");
  long from = 0;
  std::string body;
  auto t0 = steady::now();
  while (accepted == 202 && secondsSince(t0) < pullSeconds + 30) {
    sleepSeconds(pollInterval);
    if (client.request("GET", "/api/progress?from=" + std::to_string(from), {}, &body) != 200) break;
    double seen = nowNs();
    ++f.answers;
    addStamps(body, seen, f.delays);
    long logEnd = jsonNumber(body, "logEnd");
    if (logEnd >= 0) from = logEnd;
    f.phase = jsonString(body, "phase");
    if (f.phase != "installing") break;
  }
  return f;
}

}  // namespace

void eventLatency(const paths& p, const fs::path& home, rows& out) {
  progress("9. log line to the page: " + std::to_string(stampLines) + " stamped lines over " +
           fmt("%.0f s", pullSeconds));
  const std::string label = "9. log line written → seen by the page (median)";
  installer inst;
  std::vector<std::string> env = installerEnv(
      p, home,
      {"BENCH_PULL_STAMPS=" + std::to_string(stampLines),
       "BENCH_PULL_MS=" + std::to_string(static_cast<long>(pullSeconds * 1000))});
  if (!startRetrying(inst, p, env)) {
    out.push_back({label, "installer did not start", "-", "-", "-", "-"});
    return;
  }
  // The stream opens before the run starts, so that every stamp is pushed
  // as it is written rather than sent in the stream's first event.
  httpClient stream(inst.port);
  std::string type;
  int code = stream.openStream("/api/events", &type);
  bool haveEvents = code == 200 && type.find("text/event-stream") != std::string::npos;
  int accepted = 0;
  followed f;
  if (haveEvents) {
    f = followEvents(stream, inst.port, accepted);
  } else {
    stream.disconnect();
    f = followPolls(inst.port, accepted);
  }
  if (accepted != 202 || f.phase != "done") {
    out.push_back({label, "run did not finish (answer " + std::to_string(accepted) + ", phase " + f.phase + ")", "-",
                   "-", "-", "-"});
    return;
  }
  double med = median(f.delays);
  std::string how = haveEvents ? std::to_string(f.answers) + " events on GET /api/events"
                               : "no event stream: GET /api/progress every 1.5 s, " + std::to_string(f.answers) +
                                     " polls";
  out.push_back({label,
                 ms(med) + ", p90 " + ms(percentile(f.delays, 0.9)) + ", max " + ms(percentile(f.delays, 1.0)) + " (" +
                     std::to_string(f.delays.size()) + " of " + std::to_string(stampLines) + " lines; " + how + ")",
                 "a line every 200 ms", "-", "≤ 50 ms",
                 verdict(haveEvents && f.delays.size() == stampLines && med <= 0.050)});
}

}  // namespace bench
