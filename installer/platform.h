#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

/// The operating system's primitives that differ between macOS and the
/// other POSIX systems: the user's directories, pipes and descriptors for
/// the process runner, the allocator. It depends on nothing else of the
/// installer. The desktop commands built on top of it are in desktop.h.
namespace platform {

/// The user's configuration directory (on macOS ~/Library/Application
/// Support); empty when it cannot be determined.
std::string configDir();

/// The user's home directory; empty when it cannot be determined.
std::string homeDir();

/// This system's name as the page knows it: "macos" or "linux".
std::string name();

/// The absolute path of this process's executable, links resolved; empty
/// when it cannot be told.
std::string executablePath();

/// Tunes the memory allocator so that large blocks (a long log and the
/// status documents made from it) go back to the system once freed.
void tuneAllocator();

/// Creates a pipe whose two ends are closed on exec.
bool makePipe(int fds[2]);

/// Creates a TCP socket of `family` (AF_INET or AF_INET6) that is closed on
/// exec; -1 with errno when it cannot.
int makeStreamSocket(int family);

/// Asks for a pipe that holds `bytes` (Linux; a bigger request than the
/// system allows, or another system, leaves the pipe as it is): a stream of
/// data through it then wakes its reader and writer less often, and neither
/// waits for the other as soon as one is late.
void widenPipe(int fd, int bytes);

/// Starts writing the file `fd`'s bytes [offset, offset + bytes) out to the
/// disk without waiting for them (Linux; elsewhere nothing), so that a
/// later fsync of a file written over a long time has little left to do.
void startWriteback(int fd, uint64_t offset, uint64_t bytes);

/// Renames `from` to `to` unless `to` exists, in one step: 0 when renamed,
/// EEXIST when `to` was there (both are left as they were), ENOTSUP when
/// the file system cannot rename so (the caller then links and unlinks),
/// else the errno of the failure.
int renameWithoutReplacing(const char* from, const char* to);

/// Makes a spawned child close every descriptor but standard input, output
/// and error, so it inherits none of the server's sockets.
void closeOtherDescriptors(posix_spawn_file_actions_t* actions, posix_spawnattr_t* attr);

/// A descriptor (close-on-exec) that turns readable once the child `pid` of
/// this process has ended, for an event loop to watch in place of a thread
/// waiting for it; reading it is never needed, and it does not reap the
/// child. -1 with errno when the system cannot give one.
int childExitDescriptor(pid_t pid);

/// The user owning the other end of `connectedSocket`, a TCP connection
/// between two sockets of this machine: the owner of the peer's socket as
/// the kernel's socket table records it. Empty when it cannot be told.
std::optional<uid_t> loopbackPeerOwner(int connectedSocket);

}  // namespace platform
