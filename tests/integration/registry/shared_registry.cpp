/*
 * Starts a registry on the first call and fills it with both sets of images before returning it.
 */
#include "registry/shared_registry.h"

#include "platform/uuid.h"
#include "registry/crafted_images.h"
#include "registry/tool_images.h"

namespace mirn::testing {

SharedRegistry& sharedRegistry() {
  static SharedRegistry shared{TestRegistry{}, Uuid::random().text()};
  // A static's initialiser runs once even with several threads; if a push throws, the next call
  // tries again.
  static const bool pushed = [] {
    pushToolImages(shared.registry.host());
    pushCraftedImages(shared.registry.host(), shared.escapeToken);
    return true;
  }();
  (void)pushed;
  return shared;
}

}  // namespace mirn::testing
