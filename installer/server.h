#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_server.h"
#include "launch_secret.h"
#include "state.h"

/// The ports the local server tries, in order: 7777 to 7796.
inline constexpr int firstPort = 7777;
inline constexpr int portCount = 20;

/// Install requests with a larger body are refused before any run starts.
inline constexpr size_t maxRequestBody = 64 * 1024;

/// The local web application on 127.0.0.1: the routes under /api/ (an
/// unknown one is 404) and the page on every other path, for GET and HEAD
/// (docs/api.md), for the installer's own user only.
class localServer {
 public:
  localServer(state& st, std::string workDir);
  ~localServer();
  localServer(const localServer&) = delete;
  localServer& operator=(const localServer&) = delete;

  /// Binds the first free port of the range; returns it, or 0 when every
  /// port is taken.
  int bindFirstFreePort();

  /// What the browser opens to reach the installer at `url`, once a port is
  /// bound: `url` itself where the owner of a connection to the installer
  /// can be told (a connection this process makes to itself shows it);
  /// elsewhere the link file of a launch secret, written into the
  /// installer's folder, after which a connection whose owner cannot be
  /// told is served only with the secret's cookie.
  std::string browserEntry(const std::string& url);

  /// Serves on the bound port until the installer is closed (from the
  /// page, or by itself after idleLimit with no page open and no run under
  /// way), then returns "" once no run is under way; or until the server
  /// fails, and returns the reason.
  std::string serve();

 private:
  state& st;
  const std::string workDir;
  const std::vector<uid_t> users;
  int port = 0;
  /// Set by browserEntry where owners cannot be told, before serving.
  std::unique_ptr<launchSecret> launch;
  std::atomic<bool> closing{false};
  const std::function<void()> closeServer = [this] { close(); };
  httpServer http;

  routing route(const httpRequest& req);
  /// POST launchPath: the launch secret for its cookie.
  httpResponse tradeLaunchSecret(const httpRequest& req);
  /// Whether a page is open (an event stream) or a run is under way.
  bool inUse();
  /// Ends serve(); any thread may call it.
  void close();
};

/// The users whose connections the installer answers: the one it runs as
/// and, when that is root and `sudoUID` (the SUDO_UID variable, may be
/// null) names a user, the user who started it through sudo, whose browser
/// opens the page.
std::vector<uid_t> installerUsers(uid_t uid, const char* sudoUID);

/// The identity under which a connection whose owner cannot be told is
/// served while a launch secret is in use; no user has it.
inline constexpr uint32_t unknownOwner = UINT32_MAX;

/// Whether, and as whom, a connection whose peer is owned by `owner` (empty
/// when that cannot be told) is served: as its owner when that is one of
/// `users`; as unknownOwner when the owner cannot be told and a launch
/// secret is in use; else not at all.
std::optional<uint32_t> admittedPeer(std::optional<uid_t> owner, const std::vector<uid_t>& users,
                                     bool launchSecretInUse);

/// Whether a Host header names the loopback address the server is bound
/// to ("127.0.0.1:PORT" or "localhost:PORT"). Anything else may be a web
/// site reaching the installer through DNS rebinding.
bool hostAllowed(std::string_view host, int port);

/// Whether a request comes from the installer's own page or from a client
/// that is not a browser page: a Sec-Fetch-Site of "same-origin" or "none",
/// or, without that header, no Origin or an Origin that matches the Host.
bool sameOriginRequest(const std::string* secFetchSite, const std::string* origin, std::string_view host);
