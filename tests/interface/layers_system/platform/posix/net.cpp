// The platform's sockets: the one layer that includes the system's headers.
#include <sys/socket.h>
#include <unistd.h>
