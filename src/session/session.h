// The administrator session: networking start and stop, the manager probe,
// and the unload step.
#pragma once

#include <cstddef>
#include <cstdint>

bool StartNetworking();
bool StopNetworking();
bool ProbeManager(const uint8_t *managerIp);

// The version rule: with rule selector 1 the manager must be at least
// 6.0.0.5; with any other selector its first version byte must be at least 3.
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
