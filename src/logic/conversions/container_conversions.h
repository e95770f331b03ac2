// Images and the parts of a container's configuration that travel on the
// wire: volumes, exposed ports, resource limits and health checks.
#pragma once

#include "logic/conversions/wire_namespaces.h"
#include "models/container_config.h"
#include "models/exposed_port.h"
#include "models/health_check.h"
#include "models/image_info.h"

namespace mirn {

wire::v1::ImageInfo toProto(const ImageInfo& image);
ImageInfo fromProto(const wire::v1::ImageInfo& image);

wire::v1::VolumeMount toProto(const VolumeMount& volume);
VolumeMount fromProto(const wire::v1::VolumeMount& volume);

// An empty description is written as such but reads back as none.
wire::v1::ExposedPort toProto(const ExposedPort& port);
ExposedPort fromProto(const wire::v1::ExposedPort& port);

wire::v1::ResourceLimits toProto(const ResourceLimits& limits);
ResourceLimits fromProto(const wire::v1::ResourceLimits& limits);

// The wire carries only a command check: it reads as one described
// "Container health check", following redirects, with its command list
// present even when empty.
HealthCheckConfig fromProto(const wire::v1::HealthCheck& check);

}  // namespace mirn
