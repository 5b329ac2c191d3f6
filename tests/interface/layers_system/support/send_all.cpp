// A support file that sends on a socket itself: the socket header is the
// platform's. Its standard header and its wiping header are allowed.
#include <cstddef>
#include <string.h>
#include <sys/socket.h>
