#include "command_log.h"

#include <string_view>

#include "compose_progress.h"
#include "docker.h"

namespace {

std::string joinArgs(const std::vector<std::string>& args) {
  std::string joined;
  for (const std::string& a : args) {
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  return joined;
}

// A command's output on its way into the log: it goes in as it arrives, a
// line at a time, so the page sees a long pull as it happens; each line is
// also read for progress. At the end the entry is closed with a newline, so
// the log holds exactly the output followed by one newline.
class streamedOutput {
 public:
  streamedOutput(state& st, bool readProgress) : st(st), readProgress(readProgress) {}

  void take(std::string_view piece) {
    pending.append(piece);
    keepRecent(piece);
    size_t end = pending.rfind('\n');
    if (end != std::string::npos)
      flush(end + 1);
    else if (pending.size() >= longestHeldLine)
      flush(pending.size());  // no line break in sight: let the page see it anyway
  }

  // Closes the entry; returns the end of the output, for the diagnosis.
  std::string finish() {
    flush(pending.size());
    st.appendLogBytes("\n");
    return recent;
  }

 private:
  static constexpr size_t longestHeldLine = 64 * 1024;
  static constexpr size_t recentLimit = 256 * 1024;

  state& st;
  const bool readProgress;
  std::string pending;
  std::string recent;
  bool inCutLine = false;  // the start of the current line was flushed unread

  void keepRecent(std::string_view piece) {
    recent.append(piece);
    if (recent.size() > 2 * recentLimit) recent.erase(0, recent.size() - recentLimit);
  }

  void flush(size_t n) {
    if (n == 0) return;
    std::string_view chunk(pending.data(), n);
    if (readProgress) readLines(chunk);
    st.appendLogBytes(chunk);
    pending.erase(0, n);
  }

  void readLines(std::string_view chunk) {
    std::vector<composeEvent> events;
    size_t start = 0;
    while (start < chunk.size()) {
      size_t end = chunk.find('\n', start);
      if (end == std::string_view::npos) {
        // A partial line flushed because it grew too long is not progress.
        inCutLine = true;
        break;
      }
      if (!inCutLine) {
        composeEvent e = parseComposeLine(chunk.substr(start, end - start));
        if (e.what != composeEvent::kind::none) events.push_back(std::move(e));
      }
      inCutLine = false;
      start = end + 1;
    }
    if (!events.empty())
      st.updateProgress([&events](runProgress& p) {
        for (const composeEvent& e : events) p.apply(e);
      });
  }
};

}  // namespace

loggedCommand runLogged(state& st, const std::string& workDir, dockerCall call, const std::vector<std::string>& args,
                        bool readProgress) {
  st.appendLog("$ docker [" + joinArgs(args) + "]");
  command cmd = dockerCommand(call, workDir, args);
  cmd.output = outputMode::combined;
  streamedOutput out(st, readProgress);
  processResult result = runProcess(cmd, [&out](std::string_view piece) { out.take(piece); });
  std::string recent = out.finish();
  // A call that passed its limit says so in the run's own words.
  if (result.ending == processEnding::timedOut) result.error = noAnswerText(result);
  return {std::move(result), std::move(recent)};
}
