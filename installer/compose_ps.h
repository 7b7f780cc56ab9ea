#pragma once

#include <string>
#include <string_view>
#include <vector>

/// A TCP port of a container that Docker publishes at a port of the host.
struct portPublication {
  int container = 0;  ///< Compose's "TargetPort"
  int host = 0;       ///< "PublishedPort"
  bool operator==(const portPublication&) const = default;
};

/// One container as "docker compose ps --all --format json" describes it.
struct containerStatus {
  std::string Service;  ///< the Compose service, e.g. "backend"
  std::string Name;     ///< e.g. "vemra-backend-1"
  std::string State;    ///< created, running, restarting, exited, paused, dead, removing
  std::string Health;   ///< "" (no healthcheck), starting, healthy, unhealthy
  int ExitCode = 0;
  /// Its published TCP ports, each once (Docker lists one for IPv4 and one
  /// for IPv6); ports it exposes unpublished are left out.
  std::vector<portPublication> Publishers;
  std::string Image;  ///< the image reference it was created from, as the Compose file names it
  bool operator==(const containerStatus&) const = default;
  /// Whether it publishes the host's `port`.
  bool publishes(int hostPort) const;
  /// The host port that publishes its `containerPort`; 0 for none.
  int hostPortOf(int containerPort) const;
};

/// What a ps answer said.
struct psAnswer {
  bool usable = false;  ///< a JSON answer with per-container fields
  std::vector<containerStatus> containers;
};

/// Reads the standard output of "docker compose ps --format json" in either
/// shape: one JSON array (Compose up to 2.20) or one object per line (2.21
/// and later). An empty output is usable and lists no container; text that
/// is not JSON, or objects without a "State" member, are not usable.
psAnswer parseComposePs(std::string_view output);

/// Whether the output of "docker compose ps --format json" tells of a
/// running container: it holds "State":"running" written exactly so, as
/// Compose writes it (no spaces). This is the readiness watch's first sign
/// of life, and deliberately no more than that marker: it also holds for
/// answers the parser cannot use.
bool reportsRunningContainer(std::string_view output);
