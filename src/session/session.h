// The administrator session: networking start and stop, the manager probe,
// and the unload step.
#pragma once

#include <cstddef>
#include <cstdint>

bool StartNetworking();
bool StopNetworking();
bool ProbeManager(const uint8_t *managerIp);

// The version rule of the probe reply (PROBE_RULE_STRICT and the minimum
// versions in wire/frame.h).
bool ManagerVersionAccepted(uint8_t rule, const uint8_t version[4]);

// Module notifications, as the platform's loader reports them.
enum ModuleNotification : uint32_t {
    MODULE_PROCESS_DETACH = 0,
    MODULE_PROCESS_ATTACH = 1,
    MODULE_THREAD_ATTACH = 2,
    MODULE_THREAD_DETACH = 3,
};
// On process detach shuts the platform's sockets down once and gives back
// the cipher's kept context; changes no field.
// Returns true for the four known notifications.
bool ModuleEntry(uint32_t notification);
