/*
 * Feeds Compose output and ps answers to runProgress and checks what it then tells: each service's
 * pull and container, the overall percentage, the bytes so far and who is still awaited. Text goes
 * through parseComposeLine to apply, or through parseComposePs to applyPs, while setStep moves the
 * run's steps separately. The percentage depends on both: a step's state picks its band, and the
 * events place the figure within it. Each case builds its own runProgress, so none depends on
 * another; the order of lines within a case matters, because a layer is assigned by the pulls
 * under way when it is first seen.
 */
#include "run_action.h"
#include "run_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Applies the output line by line, in order, as if it had just arrived. It sets no step: a test
// that needs the download or start band must call setStep itself.
void feed(runProgress& p, const std::string& output) {
  for (const std::string& line : testing_support::lines(output)) p.apply(parseComposeLine(line));
}

// The result points into p, so it lives no longer than p does, and a test can keep it and read the
// new values after a later feed.
const serviceProgress& service(const runProgress& p, const std::string& name) {
  for (const serviceProgress& s : p.services())
    if (s.name == name) return s;
  // Static because the function returns a reference: a plain local would be gone by the time the
  // caller read it. ADD_FAILURE marks the test failed but lets it go on, so something valid must
  // still be returned.
  static serviceProgress none;
  ADD_FAILURE() << "no service " << name;
  return none;
}

// The order matters: services() is compared with it index by index, and waitingFor() as a whole
// vector.
const std::vector<std::string> all = {"postgres", "backend", "frontend", "reverse-proxy"};

// A run at the start of its download: files are done, so the figure begins at 5, and the download
// step's band reaches up to 75.
runProgress downloading() {
  runProgress p;
  p.setStep(runStep::files, stepState::done);
  p.setStep(runStep::download, stepState::running);
  return p;
}

TEST(RunProgress, StartsWithTheFourServicesWaiting) {
  runProgress p;
  // An assertion rather than an expectation, since the loop below indexes services() by the
  // positions of all.
  ASSERT_EQ(p.services().size(), 4u);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(p.services()[i].name, all[i]);
    EXPECT_EQ(p.services()[i].downloadState, "waiting");
  }
  EXPECT_EQ(p.waitingFor(), all);
  // With no step begun the figure is a plain 0, not nullopt: nullopt is for a running download
  // whose size cannot be told.
  EXPECT_EQ(p.percent(), 0);
  EXPECT_EQ(p.failedStep(), std::nullopt);
  for (runStep s : {runStep::files, runStep::download, runStep::start, runStep::ready})
    EXPECT_EQ(p.stepOf(s), stepState::pending);
}

// The recorded first pull into an empty image store: Compose pulls the four
// services at once, so no layer can be told for one service; the overall
// figure still adds up, and at the end every service is pulled.
TEST(RunProgressRecorded, AParallelPullEndsWithEveryServicePulled) {
  runProgress p = downloading();
  std::vector<std::string> lines = testing_support::lines(testing_support::fixture("compose-2.26/pull-empty-store.txt"));
  ASSERT_FALSE(lines.empty());
  // No percentage can be -1, so if no line ever gave a figure the check for 74 after the loop
  // fails too.
  int last = -1;
  bool sawFigure = false;
  for (const std::string& line : lines) {
    p.apply(parseComposeLine(line));
    std::optional<int> pc = p.percent();
    // Lines without a figure are allowed here and skip every check below, the comparison of bytes
    // included.
    if (!pc) continue;
    sawFigure = true;
    EXPECT_GE(*pc, 5) << line;
    // 75 belongs to the finished step. While the download is still running the figure stays below
    // it, even with every byte in.
    EXPECT_LT(*pc, 75) << line;
    last = *pc;
    for (const serviceProgress& s : p.services()) EXPECT_LE(s.bytesDone, s.bytesTotal) << s.name;
  }
  EXPECT_TRUE(sawFigure);
  // All pulls are over but the step is still running, so the full band, 5 + 70 = 75, is held at
  // 74.
  EXPECT_EQ(last, 74);
  for (const serviceProgress& s : p.services()) {
    EXPECT_EQ(s.downloadState, "pulled") << s.name;
    // The layers were first seen with several pulls under way, so none was credited to a service,
    // and the services' byte totals stay at zero although the overall figure counted them.
    EXPECT_EQ(s.layersSeen, 0) << s.name;
    EXPECT_EQ(s.bytesTotal, 0u) << s.name;
  }
  // Only the step's own end releases the last point: the events alone stopped at 74.
  p.setStep(runStep::download, stepState::done);
  EXPECT_EQ(p.percent(), 75);
}

TEST(RunProgressRecorded, NoFigureWhileALayerOfUnknownSizeIsWaiting) {
  runProgress p = downloading();
  // The first lines of the recording: every pull under way, three layers
  // announced, one of them sized.
  std::vector<std::string> lines = testing_support::lines(testing_support::fixture("compose-2.26/pull-empty-store.txt"));
  // Stops on purpose in the middle of the recording: with two announced layers still unsized the
  // total is unknown, and a percentage of the sized one alone would fall back as soon as the
  // others showed their size.
  for (size_t i = 0; i < 8; ++i) p.apply(parseComposeLine(lines[i]));
  EXPECT_EQ(p.percent(), std::nullopt);
}

// While the overall figure cannot be told, the bytes known so far can: from
// the first layer whose size shows, over every layer, whoever pulls it.
TEST(RunProgressRecorded, TheBytesKnownSoFarShowBeforeTheFigure) {
  runProgress p = downloading();
  EXPECT_EQ(p.downloadSoFar(), downloadBytes{});
  // Turns true at the first Downloading line and stays so. The check in the loop therefore works
  // both ways: no bytes known before that line, and never back to zero after it.
  bool sized = false;
  int onlyBytes = 0;  // lines after which the bytes tell what the figure cannot
  for (const std::string& line : testing_support::lines(testing_support::fixture("compose-2.26/pull-empty-store.txt"))) {
    p.apply(parseComposeLine(line));
    // Set after the line is applied and before the bytes are read, so the very line that brings
    // the first size must already show in downloadSoFar().
    if (line.find("Downloading") != std::string::npos) sized = true;
    downloadBytes b = p.downloadSoFar();
    EXPECT_EQ(b.known > 0, sized) << line;
    EXPECT_LE(b.done, b.known) << line;
    if (!p.percent() && b.known > 0) ++onlyBytes;
  }
  // Without this the test would pass even if the percentage and the bytes always appeared
  // together, which is not what it is about.
  EXPECT_GT(onlyBytes, 0);
  downloadBytes end = p.downloadSoFar();
  EXPECT_GT(end.known, 0u);
  EXPECT_EQ(end.done, end.known);
}

TEST(RunProgress, TheBytesKnownSoFarCountEveryLayerOfKnownSize) {
  runProgress p = downloading();
  feed(p,
       " postgres Pulling \n"
       " backend Pulling \n"
       " aaaaaaaaaaa1 Pulling fs layer \n"
       " aaaaaaaaaaa2 Pulling fs layer \n"
       " aaaaaaaaaaa3 Waiting \n");
  // Layers announced, none sized: nothing known yet.
  EXPECT_EQ(p.downloadSoFar(), downloadBytes{});
  feed(p,
       " aaaaaaaaaaa1 Downloading [=>      ]  1MB/4MB\n"
       " aaaaaaaaaaa2 Downloading [=>      ]  500kB/2MB\n");
  // Two pulls under way: the layers belong to no service, yet they count.
  EXPECT_EQ(p.percent(), std::nullopt);
  // Sizes are decimal: 1MB + 500kB is 1,500,000 done, and 4MB + 2MB is 6,000,000 known. The third
  // layer is only waiting and adds nothing to either.
  EXPECT_EQ(p.downloadSoFar(), (downloadBytes{1500000, 6000000}));
  // The completion line carries no size, so the layer is counted at the total seen earlier:
  // 4,000,000 + 500,000 = 4,500,000 done, with the known total unchanged.
  feed(p, " aaaaaaaaaaa1 Download complete \n");
  EXPECT_EQ(p.downloadSoFar(), (downloadBytes{4500000, 6000000}));
}

TEST(RunProgressRecorded, PullOfPresentImagesCompletesTheBand) {
  runProgress p = downloading();
  std::vector<std::string> lines = testing_support::lines(testing_support::fixture("compose-2.26/pull-all-present.txt"));
  // Until every pull has at least begun, there is no honest figure.
  p.apply(parseComposeLine(lines[0]));
  EXPECT_EQ(p.percent(), std::nullopt);
  // The loop begins again at the first line, which was already applied above, so a repeated
  // Pulling event must do no harm.
  for (const std::string& line : lines) p.apply(parseComposeLine(line));
  for (const serviceProgress& s : p.services()) EXPECT_EQ(s.downloadState, "pulled") << s.name;
  // No layer has to be downloaded, so there are no bytes to divide. The ended pulls alone fill the
  // band, held at 74 while the step is running.
  EXPECT_EQ(p.percent(), 74);
}

TEST(RunProgressRecorded, FirstUpStartsEveryContainer) {
  runProgress p = downloading();
  p.setStep(runStep::download, stepState::done);
  p.setStep(runStep::start, stepState::running);
  EXPECT_EQ(p.percent(), 75);
  std::vector<std::string> lines = testing_support::lines(testing_support::fixture("compose-2.26/up-first.txt"));
  // Starts at the lower end of the start band, so the first line may not take the figure below 75
  // either.
  int previous = 75;
  for (const std::string& line : lines) {
    p.apply(parseComposeLine(line));
    // Unlike the download, the start step must have a figure after every line. The assertion also
    // guards the dereference below.
    ASSERT_TRUE(p.percent().has_value()) << line;
    EXPECT_GE(*p.percent(), previous) << line;
    previous = *p.percent();
  }
  EXPECT_EQ(service(p, "postgres").container, "healthy");
  EXPECT_EQ(service(p, "postgres").health, "healthy");
  for (const char* name : {"backend", "frontend", "reverse-proxy"}) EXPECT_EQ(service(p, name).container, "started");
  // All four containers have started, which would give 75 + 15 = 90, but the step has not been set
  // done, so it stops one short.
  EXPECT_EQ(p.percent(), 89);
  // Started is not yet known to be running: the ready step asks ps.
  EXPECT_EQ(p.waitingFor(), (std::vector<std::string>{"backend", "frontend", "reverse-proxy"}));
}

TEST(RunProgressRecorded, AFailedPullFailsEveryServiceItCancelled) {
  // Both recordings must end alike, whether the image does not exist or the registry cannot be
  // reached. Each gets a fresh runProgress, and the trace names the one that failed.
  for (const char* name : {"pull-image-missing.txt", "pull-registry-unreachable.txt"}) {
    SCOPED_TRACE(name);
    runProgress p = downloading();
    feed(p, testing_support::fixture(std::string("compose-2.26/") + name));
    // Checked before the step is set to failed, so the services' failure comes from the output
    // lines alone.
    for (const serviceProgress& s : p.services()) EXPECT_EQ(s.downloadState, "failed") << s.name;
    p.setStep(runStep::download, stepState::failed);
    EXPECT_EQ(p.failedStep(), runStep::download);
    // Nothing downloaded: the figure stays where the download began.
    EXPECT_EQ(p.percent(), 5);
  }
}

// "up" pulls the two missing images at once; the layer seen after the
// frontend's pull ended can only be the backend's.
TEST(RunProgressRecorded, UpThatPullsMissingImagesTellsOnlyWhatItCan) {
  // No step is set here: the services follow the output whatever state the steps are in, which is
  // why an "up" can report pulls too.
  runProgress p;
  feed(p, testing_support::fixture("compose-2.26/up-backend-unhealthy.txt"));
  EXPECT_EQ(service(p, "backend").downloadState, "pulled");
  EXPECT_EQ(service(p, "frontend").downloadState, "pulled");
  // The frontend's pull ran only alongside the backend's, so none of the layers could be told to
  // be its own.
  EXPECT_EQ(service(p, "frontend").layersSeen, 0);
  EXPECT_EQ(service(p, "backend").layersSeen, 1);
  EXPECT_EQ(service(p, "backend").layersDone, 1);
  // This "up" did not pull postgres, and a container coming up does not change the download state.
  EXPECT_EQ(service(p, "postgres").downloadState, "waiting");
  EXPECT_EQ(service(p, "backend").container, "started");
}

// Here too the steps are left pending. The byte check holds for a service with no layers of its
// own as well, as 0 against 0.
TEST(RunProgressRecorded, UpThatPullsEverythingEndsStarted) {
  runProgress p;
  feed(p, testing_support::fixture("compose-2.26/up-backend-exits.txt"));
  for (const serviceProgress& s : p.services()) {
    EXPECT_EQ(s.downloadState, "pulled") << s.name;
    EXPECT_LE(s.bytesDone, s.bytesTotal) << s.name;
  }
  EXPECT_EQ(service(p, "postgres").container, "healthy");
  for (const char* name : {"backend", "frontend", "reverse-proxy"}) EXPECT_EQ(service(p, name).container, "started");
}

// A container that "up" finds already running is told apart from one it has just started:
// "running" here, "started" in the first up.
TEST(RunProgressRecorded, UpOfARunningStackShowsItRunning) {
  runProgress p;
  feed(p, testing_support::fixture("compose-2.26/up-running.txt"));
  EXPECT_EQ(service(p, "postgres").container, "healthy");
  for (const char* name : {"backend", "frontend", "reverse-proxy"}) EXPECT_EQ(service(p, name).container, "running");
}

struct psCase {
  const char* file;
  std::vector<std::string> waitingFor;
  std::string backendContainer;
  std::string backendHealth;
};

TEST(RunProgressRecorded, PsAnswersSayWhoIsStillAwaited) {
  // The container value merges state and health: a running backend reads "healthy" or "unhealthy"
  // once its check has decided, and "running" while it is still starting. A restarting one reads
  // "restarting" whatever its health, which may be empty.
  const std::vector<psCase> cases = {
      {"ps-all-starting.json", {"backend"}, "running", "starting"},
      {"ps-all-healthy.json", {}, "healthy", "healthy"},
      {"ps-healthy.json", {}, "healthy", "healthy"},
      {"ps-all-backend-health-starting.json", {"backend"}, "running", "starting"},
      {"ps-all-backend-unhealthy.json", {"backend"}, "unhealthy", "unhealthy"},
      {"ps-all-backend-restarting.json", {"backend"}, "restarting", "starting"},
      {"ps-backend-restarting.json", {"backend"}, "restarting", ""},
  };
  for (const psCase& c : cases) {
    SCOPED_TRACE(c.file);
    runProgress p;
    // Applied to a fresh runProgress with no earlier events, so a single ps answer must be enough
    // to tell every service's state.
    p.applyPs(parseComposePs(testing_support::fixture(std::string("compose-2.26/") + c.file)));
    EXPECT_EQ(p.waitingFor(), c.waitingFor);
    EXPECT_EQ(service(p, "backend").container, c.backendContainer);
    EXPECT_EQ(service(p, "backend").health, c.backendHealth);
    EXPECT_EQ(service(p, "postgres").container, "healthy");
    EXPECT_EQ(service(p, "frontend").container, "running");
    // The frontend reports no health, so running is enough for it to count as up; the backend,
    // which does report one, is awaited until it is healthy.
    EXPECT_EQ(service(p, "frontend").health, "");
    EXPECT_EQ(service(p, "reverse-proxy").container, "running");
  }
}

TEST(RunProgress, ReadyStepCountsServicesUp) {
  runProgress p;
  // The earlier steps must be done for the ready band to start at 90.
  for (runStep s : {runStep::files, runStep::download, runStep::start}) p.setStep(s, stepState::done);
  p.setStep(runStep::ready, stepState::running);
  p.applyPs(parseComposePs(testing_support::fixture("compose-2.26/ps-all-starting.json")));
  // 90 + 10 * 3/4 = 97.5, cut down to 97 rather than rounded.
  EXPECT_EQ(p.percent(), 97);  // three of four up
  p.applyPs(parseComposePs(testing_support::fixture("compose-2.26/ps-all-healthy.json")));
  EXPECT_EQ(p.percent(), 99);  // all up, the step not yet over
  p.setStep(runStep::ready, stepState::done);
  EXPECT_EQ(p.percent(), 100);
}

TEST(RunProgress, PsAnswersReplaceWhatWasKnown) {
  runProgress p;
  // Starts from a stack that is fully up, so that both keeping the state and replacing it can be
  // seen below.
  p.applyPs(parseComposePs(testing_support::fixture("compose-2.26/ps-all-healthy.json")));
  // An unusable answer changes nothing.
  p.applyPs(parseComposePs("Cannot connect to the Docker daemon at unix:///var/run/docker.sock."));
  EXPECT_TRUE(p.waitingFor().empty());
  // A service the answer does not list has no container any more.
  p.applyPs(parseComposePs(
      "{\"Service\":\"postgres\",\"Name\":\"vemra-postgres-1\",\"State\":\"exited\",\"Health\":\"\",\"ExitCode\":1}\n"
      "{\"Service\":\"backend\",\"Name\":\"vemra-backend-1\",\"State\":\"running\",\"Health\":\"unhealthy\"}\n"
      "{\"Service\":\"frontend\",\"Name\":\"vemra-frontend-1\",\"State\":\"created\",\"Health\":\"\"}\n"));
  EXPECT_EQ(service(p, "postgres").container, "exited");
  EXPECT_EQ(service(p, "backend").container, "unhealthy");
  EXPECT_EQ(service(p, "backend").health, "unhealthy");
  EXPECT_EQ(service(p, "frontend").container, "created");
  EXPECT_EQ(service(p, "reverse-proxy").container, "");
  // Each service is awaited for a different reason: postgres exited, the backend is unhealthy, the
  // frontend is only created, and reverse-proxy has no container.
  EXPECT_EQ(p.waitingFor(), all);
}

// One pull at a time: every layer is that pull's, and its bytes add up.
TEST(RunProgress, LayersOfTheOnlyPullUnderWayAreItsOwn) {
  runProgress p = downloading();
  feed(p,
       " postgres Pulling \n"
       " aaaaaaaaaaa1 Pulling fs layer \n"
       " aaaaaaaaaaa2 Pulling fs layer \n"
       " aaaaaaaaaaa1 Downloading [=>      ]  1MB/4MB\n"
       " aaaaaaaaaaa2 Downloading [=>      ]  500kB/1MB\n");
  // Kept across the next feed on purpose: the later checks read the updated values through this
  // same reference.
  const serviceProgress& pg = service(p, "postgres");
  EXPECT_EQ(pg.downloadState, "downloading");
  EXPECT_EQ(pg.layersSeen, 2);
  EXPECT_EQ(pg.layersDone, 0);
  // 1MB + 500kB of the 4MB + 1MB known, both layers being credited to postgres because no other
  // pull had begun.
  EXPECT_EQ(pg.bytesDone, 1500000u);
  EXPECT_EQ(pg.bytesTotal, 5000000u);
  // The other services' pulls have not begun: no honest overall figure.
  EXPECT_EQ(p.percent(), std::nullopt);

  feed(p,
       " aaaaaaaaaaa1 Download complete \n"
       " aaaaaaaaaaa1 Extracting [>      ]  32.77kB/4MB\n"
       " aaaaaaaaaaa1 Pull complete \n"
       " aaaaaaaaaaa2 Already exists \n"
       " postgres Pulled \n"
       " backend Pulling \n"
       " bbbbbbbbbbb1 Downloading [=>      ]  2MB/8MB\n");
  EXPECT_EQ(pg.downloadState, "pulled");
  // "Pull complete" and "Already exists" both end a layer. The second layer had shown only 500kB,
  // yet it now counts in full: 4MB + 1MB = 5,000,000.
  EXPECT_EQ(pg.layersDone, 2);
  EXPECT_EQ(pg.bytesDone, 5000000u);
  // Postgres's pull has ended, so the backend's is the only one under way and the new layer is its
  // own.
  EXPECT_EQ(service(p, "backend").bytesDone, 2000000u);
  EXPECT_EQ(service(p, "backend").bytesTotal, 8000000u);

  feed(p,
       " frontend Skipped - Image is already being pulled by backend \n"
       " reverse-proxy Pulling \n");
  // Every pull begun or ended; bytes: 5 MB + 2 MB of 13 MB, all layers sized.
  // 5 + 70 * 7/13 = 42.7
  EXPECT_EQ(p.percent(), 42);
}

// The owner is settled when a layer is first seen and is not worked out again when the number of
// running pulls drops, or bytes would jump to whichever pull happened to be left.
TEST(RunProgress, LayersSeenWhileSeveralPullsAreUnderWayBelongToNone) {
  runProgress p = downloading();
  feed(p,
       " postgres Pulling \n"
       " backend Pulling \n"
       " aaaaaaaaaaa1 Downloading [=>      ]  1MB/4MB\n"
       " backend Pulled \n"
       // Seen before, while two pulls were under way: still nobody's.
       " aaaaaaaaaaa1 Downloading [====>   ]  2MB/4MB\n"
       // First seen now that only postgres is being pulled: postgres's.
       " aaaaaaaaaaa2 Downloading [=>      ]  1MB/2MB\n");
  EXPECT_EQ(service(p, "postgres").layersSeen, 1);
  // Only the second layer's 2MB: the first one's 4MB stays out of postgres's total.
  EXPECT_EQ(service(p, "postgres").bytesTotal, 2000000u);
  EXPECT_EQ(service(p, "backend").layersSeen, 0);
  EXPECT_EQ(service(p, "backend").bytesTotal, 0u);
}

// A layer may belong to more than one service when the pulls run one after the other. For the
// frontend it is seen and done at once, by the single "Already exists" line.
TEST(RunProgress, ALayerSharedWithAnEarlierPullCountsForTheLaterOneToo) {
  runProgress p = downloading();
  feed(p,
       " backend Pulling \n"
       " aaaaaaaaaaa1 Downloading [=>      ]  1MB/1MB\n"
       " aaaaaaaaaaa1 Pull complete \n"
       " backend Pulled \n"
       " frontend Pulling \n"
       " aaaaaaaaaaa1 Already exists \n");
  EXPECT_EQ(service(p, "backend").layersSeen, 1);
  EXPECT_EQ(service(p, "frontend").layersSeen, 1);
  EXPECT_EQ(service(p, "frontend").layersDone, 1);
}

TEST(RunProgress, DownloadedBytesNeverGoBack) {
  // Compose 5.0.0 shows a layer's extraction as a bar without its phase,
  // after the download's.
  runProgress p = downloading();
  feed(p,
       " Image postgres:16 Pulling \n"
       " 63a26ae4e8a8  \n"
       " 63a26ae4e8a8 [>                                                  ]   6.89kB/599.9kB \n"
       " 63a26ae4e8a8 [==================================================>]  599.9kB/599.9kB \n"
       " 63a26ae4e8a8  \n"
       " 63a26ae4e8a8 [==>                                                ]  32.77kB/599.9kB \n");
  // The last bar says 32.77kB, but the highest value seen, 599.9kB, is kept: a smaller number for
  // a known layer is its extraction, not a download that lost ground.
  EXPECT_EQ(service(p, "postgres").bytesDone, 599900u);
  EXPECT_EQ(service(p, "postgres").layersDone, 0);
  feed(p, " Image postgres:16 Pulled \n");
  EXPECT_EQ(service(p, "postgres").downloadState, "pulled");
  // No line ever said the layer was complete, and a full bar did not count as that. It is the end
  // of the pull that closes the layers still open.
  EXPECT_EQ(service(p, "postgres").layersDone, 1);
}

// The service has to be found from the image reference: a registry host, even one with a port, a
// tag and a digest must not get in the way. The caddy image stands for reverse-proxy, and redis,
// which is no service's image, is ignored.
TEST(RunProgress, Compose5NamesPullsByImage) {
  runProgress p = downloading();
  feed(p,
       " Image postgres:16 Pulling \n"
       " Image ghcr.io/vemra/vemra-backend:latest Pulling \n"
       " Image 127.0.0.1:5000/vemra/vemra-frontend:1.4 Pulling \n"
       " Image docker.io/library/caddy:2-alpine@sha256:0123 Pulling \n"
       " Image ghcr.io/vemra/vemra-backend:latest Pulled \n"
       " Image 127.0.0.1:5000/vemra/vemra-frontend:1.4 Error \n"
       " Image redis:7 Pulled \n");
  EXPECT_EQ(service(p, "postgres").downloadState, "pulling");
  EXPECT_EQ(service(p, "backend").downloadState, "pulled");
  EXPECT_EQ(service(p, "frontend").downloadState, "failed");
  EXPECT_EQ(service(p, "reverse-proxy").downloadState, "pulling");
}

TEST(RunProgress, FailedAndSkippedPullsEndThePull) {
  runProgress p = downloading();
  feed(p,
       " postgres Pulling \n"
       " backend Pulling \n"
       " backend Error \n"
       // Only postgres is left: its layers are told.
       " aaaaaaaaaaa1 Downloading [=>      ]  1MB/4MB\n"
       " frontend Skipped - Image is already being pulled by backend \n");
  EXPECT_EQ(service(p, "backend").downloadState, "failed");
  EXPECT_EQ(service(p, "frontend").downloadState, "skipped");
  // The backend's error ended its pull, so just one was under way when this layer appeared. Had
  // the failed pull still counted, the layer would belong to nobody.
  EXPECT_EQ(service(p, "postgres").layersSeen, 1);
  p.setStep(runStep::download, stepState::failed);
  EXPECT_EQ(p.failedStep(), runStep::download);
}

TEST(RunProgress, ContainerEventsOfOtherProjectsAreIgnored) {
  runProgress p;
  feed(p,
       " Container other-backend-1  Started\n"
       " Container vemra-backend-1  Created\n"
       " Container vemra-postgres-1  Waiting\n"
       " Container vemra-postgres-1  Error\n");
  EXPECT_EQ(service(p, "backend").container, "created");
  // Waiting and Error say nothing about the state of the container itself, so the field stays
  // empty.
  EXPECT_EQ(service(p, "postgres").container, "");
}

// The states are listed in step order: files, download, start, ready. An empty percent means that
// no figure may be shown.
struct bandCase {
  const char* name;
  std::vector<stepState> steps;
  std::optional<int> percent;
};

TEST(RunProgress, EachStepHasItsBand) {
  using s = stepState;
  // A step that is running with nothing counted yet, or that failed, leaves the figure where its
  // band begins: 75 for start, 5 for a failed download. Only a running download without events has
  // no figure.
  const std::vector<bandCase> cases = {
      {"nothing yet", {s::pending, s::pending, s::pending, s::pending}, 0},
      {"writing files", {s::running, s::pending, s::pending, s::pending}, 0},
      {"files written", {s::done, s::pending, s::pending, s::pending}, 5},
      {"download without events", {s::done, s::running, s::pending, s::pending}, std::nullopt},
      {"downloaded", {s::done, s::done, s::pending, s::pending}, 75},
      {"starting, nothing started", {s::done, s::done, s::running, s::pending}, 75},
      {"started", {s::done, s::done, s::done, s::pending}, 90},
      {"waiting, nothing up", {s::done, s::done, s::done, s::running}, 90},
      {"start failed", {s::done, s::done, s::failed, s::pending}, 75},
      {"download failed", {s::done, s::failed, s::pending, s::pending}, 5},
      {"all done", {s::done, s::done, s::done, s::done}, 100},
  };
  for (const bandCase& c : cases) {
    runProgress p;
    // The cast relies on the first four values of runStep being files, download, start and ready,
    // in this order; inserting a step among them would shift every row.
    for (int i = 0; i < 4; ++i) p.setStep(static_cast<runStep>(i), c.steps[i]);
    EXPECT_EQ(p.percent(), c.percent) << c.name;
  }
}

// Every action's run has its own steps; the bands scale to that list, and
// a step the run turns to late (a rollback) joins the end of it.
TEST(RunProgress, AnActionsStepsHaveBandsOfTheirOwn) {
  using s = stepState;
  // The moves are applied in order to a run built for the action; steps not named in them stay
  // pending.
  struct actionCase {
    const char* name;
    runAction action;
    bool withBackup;
    std::vector<std::pair<runStep, stepState>> moves;
    std::optional<int> percent;
  };
  // A figure is the weight of the finished steps over the weight of the whole list, cut down:
  // 70/125 = 56 and 100/125 = 80 for the update. The install with a backup adds 30 to the usual
  // 100, so 30/130 = 23. The failed restore stays where its band begins.
  const std::vector<actionCase> cases = {
      {"stop, under way", runAction::stop, false, {{runStep::stop, s::running}}, 0},
      {"stop, done", runAction::stop, false, {{runStep::stop, s::done}}, 100},
      {"backup, under way", runAction::backup, false, {{runStep::backup, s::running}}, 0},
      // start 15, ready 10: the start's band is 0-60.
      {"start, started", runAction::start, false, {{runStep::start, s::done}}, 60},
      // download 70, backup 30, start 15, ready 10 (125 in all).
      {"update, downloaded", runAction::update, false, {{runStep::download, s::done}}, 56},
      {"update, backed up", runAction::update, false, {{runStep::download, s::done}, {runStep::backup, s::done}}, 80},
      {"install with a backup first, backed up", runAction::install, true, {{runStep::backup, s::done}}, 23},
      {"restore failed at its restore", runAction::restore, false,
       {{runStep::verify, s::done}, {runStep::stop, s::done}, {runStep::restore, s::failed}}, 26},
  };
  for (const actionCase& c : cases) {
    runProgress p(runSteps(c.action, c.withBackup));
    for (auto [step, to] : c.moves) p.setStep(step, to);
    EXPECT_EQ(p.percent(), c.percent) << c.name;
  }

  runProgress update(runSteps(runAction::update));
  update.setStep(runStep::ready, stepState::failed);
  update.setStep(runStep::rollback, stepState::running);
  // The update's own four steps and the rollback, which setStep appended because it was not in the
  // list.
  ASSERT_EQ(update.steps().size(), 5u);
  EXPECT_EQ(update.steps().back().step, runStep::rollback);
  EXPECT_EQ(update.stepOf(runStep::rollback), stepState::running);
  // A rollback under way does not hide the failure that led to it.
  EXPECT_EQ(update.failedStep(), runStep::ready);
  EXPECT_EQ(update.stepOf(runStep::files), stepState::pending);  // not among its steps
}

// These functions return C strings, so the text is compared with EXPECT_STREQ; EXPECT_EQ would
// compare the pointers.
TEST(RunProgress, StepNames) {
  EXPECT_STREQ(stepId(runStep::files), "files");
  EXPECT_STREQ(stepId(runStep::download), "download");
  EXPECT_STREQ(stepId(runStep::start), "start");
  EXPECT_STREQ(stepId(runStep::ready), "ready");
  EXPECT_STREQ(stepId(runStep::rollback), "rollback");
  EXPECT_STREQ(stepId(runStep::remove), "remove");
  EXPECT_STREQ(stepStateName(stepState::pending), "pending");
  EXPECT_STREQ(stepStateName(stepState::running), "running");
  EXPECT_STREQ(stepStateName(stepState::done), "done");
  EXPECT_STREQ(stepStateName(stepState::failed), "failed");
}

}  // namespace
