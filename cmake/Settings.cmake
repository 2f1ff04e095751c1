# Build-time settings compiled into the agent. Defaults use reserved example domains.
set(PELLORA_VERSION "${PROJECT_VERSION}" CACHE STRING "Agent version")
set(PELLORA_CLOUD_API_URL "https://api.pellora.example" CACHE STRING "Default cloud control-plane API endpoint")
set(PELLORA_CLOUD_CONSOLE_URL "https://console.pellora.example" CACHE STRING "Default cloud console endpoint")
set(PELLORA_WEB_DOMAIN "pellora.example" CACHE STRING "Product web domain accepted as a sign-in origin")
set(PELLORA_LAUNCHD_LABEL "com.pellora.agent" CACHE STRING "launchd job label")
# The macOS app bundle and its login item carry the label above, this identifier and the version.
set(PELLORA_BUNDLE_ID "com.pellora.agent" CACHE STRING "Bundle identifier of Pellora Agent.app")

add_library(pellora_settings INTERFACE)
target_compile_definitions(pellora_settings INTERFACE
  PELLORA_VERSION="${PELLORA_VERSION}"
  PELLORA_CLOUD_API_URL="${PELLORA_CLOUD_API_URL}"
  PELLORA_CLOUD_CONSOLE_URL="${PELLORA_CLOUD_CONSOLE_URL}"
  PELLORA_WEB_DOMAIN="${PELLORA_WEB_DOMAIN}"
  PELLORA_LAUNCHD_LABEL="${PELLORA_LAUNCHD_LABEL}")

# Warnings apply to our targets only (pellora_options). Sanitizers apply to everything compiled in
# this tree, test libraries included, since instrumented and plain code must not be mixed.
add_library(pellora_options INTERFACE)
# Designated initializers that leave fields at their defaults are intended.
target_compile_options(pellora_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(PELLORA_WERROR)
  target_compile_options(pellora_options INTERFACE -Werror)
endif()
if(PELLORA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
