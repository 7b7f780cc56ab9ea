// Does nothing, but is linked with the same shared libraries as the
// installer: what starting the installer and keeping it resident would cost
// if its own code cost nothing. With the argument "wait" it waits for a
// signal instead of ending.
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "wait") == 0) pause();
  return 0;
}
