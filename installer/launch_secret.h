#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

/// The way in for the installer's own user on a system that cannot tell who
/// owns a connection: a one-time secret, handed to the browser through a
/// file that only this user can read (never through a process's arguments),
/// and traded once for a session cookie that every request then carries.
/// No text of this class's secrets is ever logged.

/// The path that trades the secret: a POST of the form field "secret".
inline constexpr std::string_view launchPath = "/launch";

/// The name of the file, in the installer's folder, that holds the link.
inline constexpr std::string_view launchFileName = "apri-installer.html";

/// The link file in the installer's folder `dir`.
std::string launchFileIn(const std::string& dir);

/// The link file that a running installer for `dir` wrote and whose secret
/// is still to be traded; empty when there is none.
std::string pendingLaunchFile(const std::string& dir);

/// The page of the link file: a form that posts `secret` to the installer
/// on `port` as soon as the browser opens it (a button where scripts do
/// not run).
std::string launchFilePage(int port, std::string_view secret);

/// The page that answers a trade: it moves the browser on to the
/// installer's page with a navigation of its own, so that the new cookie
/// (SameSite=Strict) goes with it.
std::string launchedPage();

/// The value of the cookie `name` in a Cookie header ("a=1; b=2"); empty
/// when the header has none.
std::string cookieValue(std::string_view cookieHeader, std::string_view name);

class launchSecret {
 public:
  /// A fresh secret and session for the installer on `port`, from
  /// libsodium's random source; null when that source cannot start.
  static std::unique_ptr<launchSecret> make(int port);

  /// Removes the link file, if this object wrote it and it is still there.
  ~launchSecret();
  launchSecret(const launchSecret&) = delete;
  launchSecret& operator=(const launchSecret&) = delete;

  /// Writes the link file into `dir`, readable and writable by its owner
  /// only (replacing one an earlier installer left there). Empty, or an
  /// Italian error naming the file.
  std::string writeLinkFile(const std::string& dir);
  /// The link file's path once written; empty before.
  const std::string& linkFile() const { return file; }

  /// How a trade of the secret ended.
  enum class trade { traded, refused };
  /// The first offer equal to the secret is traded, and the link file
  /// removed; every other offer, and every one after that, is refused.
  /// Compared in constant time. Any thread may call it.
  trade offer(std::string_view offered);

  /// Whether a request whose Cookie header is `cookieHeader` carries the
  /// session. Compared in constant time. Any thread may call it.
  bool admits(std::string_view cookieHeader) const;

  /// The Set-Cookie value that hands the session to the browser: for this
  /// installer's port only, for its whole site, out of scripts' reach and
  /// never sent along from another site.
  std::string setCookie() const;

 private:
  launchSecret(int port, std::string secret, std::string session);
  void removeLinkFile();

  const std::string cookieName;
  const std::string secret;
  const std::string session;
  const int port;
  std::string file;
  std::atomic<bool> traded{false};
};
