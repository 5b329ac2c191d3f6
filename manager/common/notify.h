// Telling the service manager (systemd) how the manager fares: readiness
// once the listener takes connections, and the start of a stop. The service
// manager names its datagram socket in NOTIFY_SOCKET, a path or, starting
// with '@', an abstract socket name; each state is one datagram of text.
#pragma once

// The name of the variable that holds the service manager's socket.
constexpr const char NOTIFY_SOCKET_SETTING[] = "NOTIFY_SOCKET";
// The states sent.
constexpr const char NOTIFY_READY[] = "READY=1";
constexpr const char NOTIFY_STOPPING[] = "STOPPING=1";

// Takes the socket from the environment, before any thread exists, and
// removes the variable, so that no process the manager starts inherits it.
// Absent, nothing will be sent; set to something that names no socket, a
// warning on stderr says so and nothing will be sent.
void TakeNotifySocket();

// Sends state to the socket taken, if any; safe from any thread. False when
// a socket was taken and the datagram could not be sent.
bool NotifyServiceManager(const char *state);
