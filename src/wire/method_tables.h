// The method tables of the two services, in declaration order: the order of
// route registration and of the operations in every interface.
#pragma once

#include "wire/method_info.h"

#include <array>

namespace mirn::wire {

// The position of a row is its identity: registerRoutes picks rows by index, so inserting or
// moving one shifts every later pairing. Each path has to be "/" + service + "/" + name; row 5
// joins "vantorell.engine.v1.ContainerEngine" and "StartInstance" that way. Too many rows for the
// stated size do not compile, but too few do: the rest would be filled with empty texts and the
// kind unary. The views point at string literals, which last for the whole program, so rows may be
// copied freely.
inline constexpr std::array<MethodInfo, 35> containerEngineMethods{{
    {"vantorell.engine.v1.ContainerEngine", "Ping", "/vantorell.engine.v1.ContainerEngine/Ping", MethodKind::unary},
    {"vantorell.engine.v1.ContainerEngine", "PullImage", "/vantorell.engine.v1.ContainerEngine/PullImage", MethodKind::unary},
    {"vantorell.engine.v1.ContainerEngine", "ImageExists", "/vantorell.engine.v1.ContainerEngine/ImageExists", MethodKind::unary},
    {"vantorell.engine.v1.ContainerEngine", "InstallInstance", "/vantorell.engine.v1.ContainerEngine/InstallInstance", MethodKind::serverStreaming},
    {"vantorell.engine.v1.ContainerEngine", "CreateInstance", "/vantorell.engine.v1.ContainerEngine/CreateInstance", MethodKind::unary},
    {"vantorell.engine.v1.ContainerEngine", "StartInstance", "/vantorell.engine.v1.ContainerEngine/StartInstance", MethodKind::unary},
    {"vantorell.engine.v1.ContainerEngine", "StopInstance", "/vantorell.engine.v1.ContainerEngine/StopInstance", MethodKind::unary},
    {"vantorell.engine.v1.ContainerEngine", "RemoveInstance", "/vantorell.engine.v1.ContainerEngine/RemoveInstance", MethodKind::unary},
    {"vantorell.engine.v1.ContainerEngine", "ListInstances", "/vantorell.engine.v1.ContainerEngine/ListInstances", MethodKind::unary},
    {"vantorell.engine.v1.ContainerEngine", "SetAutoStart", "/vantorell.engine.v1.ContainerEngine/SetAutoStart", MethodKind::unary},
    {"vantorell.engine.v1.ContainerEngine", "RenameInstance", "/vantorell.engine.v1.ContainerEngine/RenameInstance", MethodKind::unary},
    {"vantorell.engine.v1.ContainerEngine", "DismissNotice", "/vantorell.engine.v1.ContainerEngine/DismissNotice", MethodKind::unary},
    {"vantorell.engine.v1.ContainerEngine", "RestoreAllNotices", "/vantorell.engine.v1.ContainerEngine/RestoreAllNotices", MethodKind::unary},
    {"vantorell.engine.v1.ContainerEngine", "SetInstanceOrder", "/vantorell.engine.v1.ContainerEngine/SetInstanceOrder", MethodKind::unary},
    {"vantorell.engine.v1.ContainerEngine", "GetLogs", "/vantorell.engine.v1.ContainerEngine/GetLogs", MethodKind::unary},
    {"vantorell.engine.v1.ContainerEngine", "StreamLogs", "/vantorell.engine.v1.ContainerEngine/StreamLogs", MethodKind::serverStreaming},
    {"vantorell.engine.v1.ContainerEngine", "Exec", "/vantorell.engine.v1.ContainerEngine/Exec", MethodKind::unary},
    {"vantorell.engine.v1.ContainerEngine", "StartProcess", "/vantorell.engine.v1.ContainerEngine/StartProcess", MethodKind::unary},
    {"vantorell.engine.v1.ContainerEngine", "WaitProcess", "/vantorell.engine.v1.ContainerEngine/WaitProcess", MethodKind::unary},
    {"vantorell.engine.v1.ContainerEngine", "ResizeProcess", "/vantorell.engine.v1.ContainerEngine/ResizeProcess", MethodKind::unary},
    {"vantorell.engine.v1.ContainerEngine", "KillProcess", "/vantorell.engine.v1.ContainerEngine/KillProcess", MethodKind::unary},
    {"vantorell.engine.v1.ContainerEngine", "StreamInstanceState", "/vantorell.engine.v1.ContainerEngine/StreamInstanceState", MethodKind::serverStreaming},
    {"vantorell.engine.v1.ContainerEngine", "StreamAllInstancesState", "/vantorell.engine.v1.ContainerEngine/StreamAllInstancesState", MethodKind::serverStreaming},
    {"vantorell.engine.v1.ContainerEngine", "StreamStatistics", "/vantorell.engine.v1.ContainerEngine/StreamStatistics", MethodKind::serverStreaming},
    {"vantorell.engine.v1.ContainerEngine", "GetPortConfiguration", "/vantorell.engine.v1.ContainerEngine/GetPortConfiguration", MethodKind::unary},
    {"vantorell.engine.v1.ContainerEngine", "SetPortConfiguration", "/vantorell.engine.v1.ContainerEngine/SetPortConfiguration", MethodKind::unary},
    {"vantorell.engine.v1.ContainerEngine", "GetEnvConfiguration", "/vantorell.engine.v1.ContainerEngine/GetEnvConfiguration", MethodKind::unary},
    {"vantorell.engine.v1.ContainerEngine", "SetEnvConfiguration", "/vantorell.engine.v1.ContainerEngine/SetEnvConfiguration", MethodKind::unary},
    {"vantorell.engine.v1.ContainerEngine", "GetEnvHistory", "/vantorell.engine.v1.ContainerEngine/GetEnvHistory", MethodKind::unary},
    {"vantorell.engine.v1.ContainerEngine", "RollbackEnvConfiguration", "/vantorell.engine.v1.ContainerEngine/RollbackEnvConfiguration", MethodKind::unary},
    {"vantorell.engine.v1.ContainerEngine", "GetResourceConfiguration", "/vantorell.engine.v1.ContainerEngine/GetResourceConfiguration", MethodKind::unary},
    {"vantorell.engine.v1.ContainerEngine", "SetResourceConfiguration", "/vantorell.engine.v1.ContainerEngine/SetResourceConfiguration", MethodKind::unary},
    {"vantorell.engine.v1.ContainerEngine", "StreamConfigurationChanges", "/vantorell.engine.v1.ContainerEngine/StreamConfigurationChanges", MethodKind::serverStreaming},
    {"vantorell.engine.v1.ContainerEngine", "Shutdown", "/vantorell.engine.v1.ContainerEngine/Shutdown", MethodKind::unary},
    {"vantorell.engine.v1.ContainerEngine", "CheckLocalNetwork", "/vantorell.engine.v1.ContainerEngine/CheckLocalNetwork", MethodKind::unary},
}};

// Same row layout as the table above, with indexes starting again at 0, so an index means nothing
// without its table: row 1 is GetCompose here and PullImage there. The service name belongs to
// another package, vantorell.catalog.v1, which keeps these paths distinct from the engine's even
// if a method name were ever shared. All three rows are unary. The size has to be raised together
// with any added row, and the path has to repeat the service and name exactly.
inline constexpr std::array<MethodInfo, 3> catalogServiceMethods{{
    {"vantorell.catalog.v1.CatalogService", "ListApps", "/vantorell.catalog.v1.CatalogService/ListApps", MethodKind::unary},
    {"vantorell.catalog.v1.CatalogService", "GetCompose", "/vantorell.catalog.v1.CatalogService/GetCompose", MethodKind::unary},
    {"vantorell.catalog.v1.CatalogService", "GetAppIcon", "/vantorell.catalog.v1.CatalogService/GetAppIcon", MethodKind::unary},
}};

}  // namespace mirn::wire
