// Catalog manifests as the catalog service sends them, read into the model.
#pragma once

#include <optional>

#include "logic/conversions/wire_namespaces.h"
#include "models/app_link.h"
#include "models/app_manifest.h"

namespace mirn {

// As the catalog service sends it: web port, scheme and path only when the
// manifest has them (a web port outside the wire's int32 range is left out),
// links without their label, the category by its display name.
wire::catalog_v1::CatalogManifest toProto(const AppManifest& manifest);

// The URL as its text and the type as its raw value; the label stays behind.
wire::catalog_v1::CatalogLink toProto(const AppLink& link);

// An unknown category (case matters) reads as `utilities`; links that cannot
// be read are left out, the others keep their order.
AppManifest fromProto(const wire::catalog_v1::CatalogManifest& manifest);

// Nothing for a URL text that is not one (the empty text included); an
// unknown type (case matters) reads as `website`. The wire has no label.
std::optional<AppLink> fromProto(const wire::catalog_v1::CatalogLink& link);

}  // namespace mirn
