// 6. What a polling page receives with a large log: the status document
// carries the whole log on every poll; the progress route carries only the
// bytes after the offset the page already has.
#include "figures.h"

namespace bench {
namespace {

struct pollSeries {
  std::vector<double> sizes;  // bytes of each answer, headers included
  double newLogBytes = 0;     // log bytes that appeared between the polls
  double total() const {
    double sum = 0;
    for (double s : sizes) sum += s;
    return sum;
  }
  double mean() const { return sizes.empty() ? 0 : total() / static_cast<double>(sizes.size()); }
  std::string describe() const {
    return bytes(mean()) + " per poll (" + std::to_string(sizes.size()) + " polls, " + bytes(total()) + " in all)";
  }
};

}  // namespace

void pollBytes(const paths& p, const fs::path& home, double logMiB, rows& out) {
  const double pullSeconds = 9;
  progress("6. bytes per poll with a " + fmt("%.0f", logMiB) + " MB log written over " + fmt("%.0f s", pullSeconds));
  const double logBytes = logMiB * 1024 * 1024;
  installer inst;
  std::vector<std::string> env =
      installerEnv(p, home,
                   {"BENCH_PULL_BYTES=" + std::to_string(static_cast<long>(logBytes)),
                    "BENCH_PULL_MS=" + std::to_string(static_cast<long>(pullSeconds * 1000))});
  if (!startRetrying(inst, p, env)) {
    out.push_back({"6. bytes per poll", "installer did not start", "-", "-", "-", "-"});
    return;
  }
  httpClient client(inst.port);
  int accepted = client.request("POST", "/api/install", "{}");

  // Every 1.5 s, as the page polls: the old way, then the new way from the
  // end of the previous progress answer. A round in which the status
  // document grew counts as "growing"; the rounds after the run has ended,
  // with nothing more written, as "still".
  pollSeries statusGrowing, statusStill, progressGrowing, progressStill;
  bool haveProgress = true;
  long from = 0;
  size_t lastStatusBody = 0;
  std::string phase = "installing", body;
  int stillRounds = 0;
  auto t0 = steady::now();
  while (accepted == 202 && stillRounds < 4 && secondsSince(t0) < 90) {
    sleepSeconds(1.5);
    if (client.request("GET", "/api/status", {}, &body) != 200) break;
    size_t statusBytes = client.lastAnswerBytes;
    bool grew = body.size() != lastStatusBody;
    lastStatusBody = body.size();
    phase = jsonString(body, "phase");
    bool still = phase != "installing" && !grew;

    int code = client.request("GET", "/api/progress?from=" + std::to_string(from), {}, &body);
    long logEnd = jsonNumber(body, "logEnd");
    // An installer without the route answers with the page.
    if (code != 200 || body.empty() || body[0] != '{' || logEnd < 0) haveProgress = false;

    if (still) {
      ++stillRounds;
      statusStill.sizes.push_back(static_cast<double>(statusBytes));
      if (haveProgress) progressStill.sizes.push_back(static_cast<double>(client.lastAnswerBytes));
    } else if (grew) {
      statusGrowing.sizes.push_back(static_cast<double>(statusBytes));
      if (haveProgress) {
        progressGrowing.sizes.push_back(static_cast<double>(client.lastAnswerBytes));
        progressGrowing.newLogBytes += static_cast<double>(logEnd - from);
      }
    }
    if (haveProgress) from = logEnd;
  }
  if (accepted != 202 || phase != "done") {
    out.push_back({"6. bytes per poll",
                   "run did not finish (answer " + std::to_string(accepted) + ", phase " + phase + ")", "-", "-", "-",
                   "-"});
    return;
  }
  std::string noRoute = "no such route (the page comes back)";
  out.push_back({"6. bytes per poll, log growing: GET /api/status", statusGrowing.describe(), "-", "-", "-", "-"});
  if (haveProgress) {
    // Beyond the new log bytes: the rest of the document, and JSON's two
    // bytes for each line break (3 % more for 64-byte lines).
    double polls = static_cast<double>(progressGrowing.sizes.size());
    bool onlyNew = progressGrowing.total() <= 1.05 * progressGrowing.newLogBytes + polls * 8 * 1024;
    out.push_back({"6. bytes per poll, log growing: GET /api/progress?from=logEnd", progressGrowing.describe(),
                   "new log bytes " + bytes(progressGrowing.newLogBytes) + "; status " + bytes(statusGrowing.mean()),
                   fmt("%.1f× fewer", statusGrowing.mean() / progressGrowing.mean()),
                   "only the new bytes (≤ 1.05× + 8 kB a poll)", verdict(onlyNew)});
  } else {
    out.push_back({"6. bytes per poll, log growing: GET /api/progress?from=logEnd", noRoute, "-", "-", "-", "-"});
  }
  out.push_back({"6. bytes per poll, log still: GET /api/status", statusStill.describe(), "-", "-", "-", "-"});
  if (haveProgress) {
    out.push_back({"6. bytes per poll, log still: GET /api/progress?from=logEnd", progressStill.describe(),
                   "status " + bytes(statusStill.mean()), fmt("%.0f× fewer", statusStill.mean() / progressStill.mean()),
                   "< 4 kB a poll", verdict(progressStill.mean() < 4 * 1024)});
  } else {
    out.push_back({"6. bytes per poll, log still: GET /api/progress?from=logEnd", noRoute, "-", "-", "-", "-"});
  }
}

}  // namespace bench
