#pragma once

#include <chrono>

/// Whether something answers HTTP on this machine's loopback at `port`
/// within `limit`: a connection is taken, a request sent, and the first
/// bytes back begin a status line ("HTTP/"). Any status counts, a redirect
/// or an error page too: the question is whether a web server is there.
/// A port that takes the connection and closes it unanswered (as Docker's
/// port forwarding does while the container behind it is not yet
/// listening) does not answer.
bool answersHTTP(int port, std::chrono::milliseconds limit);
