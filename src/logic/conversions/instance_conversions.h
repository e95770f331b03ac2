// Instances, their install progress and port conflicts, and the install
// stream's updates, between the model and the wire.
#pragma once

#include "logic/conversions/wire_namespaces.h"
#include "models/app_instance.h"
#include "models/install_progress.h"
#include "models/install_progress_update.h"
#include "models/port_conflict.h"

namespace mirn {

// Without a web address the field is left out; otherwise its text.
wire::v1::AppInstance toProto(const AppInstance& instance);
// An absent, empty or unacceptable `web_url` gives no web address; repeated
// dismissed notice ids count once.
AppInstance fromProto(const wire::v1::AppInstance& instance);

wire::v1::InstallProgress toProto(const InstallProgress& progress);
InstallProgress fromProto(const wire::v1::InstallProgress& progress);

// The instance only when the update carries one; the message (a failure's
// text among others) with invalid UTF-8 replaced, so the message encodes.
wire::v1::InstallInstanceUpdate toProto(const InstallProgressUpdate& update);
// The instance only when the update carries one.
InstallProgressUpdate fromProto(const wire::v1::InstallInstanceUpdate& update);

wire::v1::PortConflict toProto(const PortConflict& conflict);
PortConflict fromProto(const wire::v1::PortConflict& conflict);

}  // namespace mirn
