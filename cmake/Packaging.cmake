# What a user gets: the agent, its systemd unit and service helper, the configuration template,
# the man page and the README; on macOS also "Pellora Agent.app" and its login item. All of it is
# the install component "agent", which `cmake --install` puts under any prefix and CPack packs
# into the .deb.
include(GNUInstallDirs)

set(PELLORA_SERVICE_DRAIN_TIMEOUT 600 CACHE STRING "Drain limit of the systemd service, seconds")
set(PELLORA_APP_DIR "/Applications" CACHE STRING "Folder that holds Pellora Agent.app (its login item points there)")
# The stop limit covers the drain, the agent's 10 s shutdown after it, and the engine commands'
# own clean-up.
math(EXPR PELLORA_SERVICE_STOP_TIMEOUT "${PELLORA_SERVICE_DRAIN_TIMEOUT} + 60")

set(pkg_src ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(pkg_out ${CMAKE_BINARY_DIR}/packaging)
set(pkg_libexec ${CMAKE_INSTALL_LIBEXECDIR}/pellora-agent)

# The unit and the helper name installed paths, which are known only when installing (CPack
# installs under /usr, a source build under its prefix): they are written then, straight to their
# place, so that two installs of one build tree to different prefixes do not share a file.
function(pellora_install_configured template destination permissions)
  install(CODE "
    set(PELLORA_AGENT_BIN \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/pellora-agent\")
    set(PELLORA_SERVICE_HELPER \"\${CMAKE_INSTALL_PREFIX}/${pkg_libexec}/pellora-agent-service\")
    set(PELLORA_SERVICE_DRAIN_TIMEOUT ${PELLORA_SERVICE_DRAIN_TIMEOUT})
    set(PELLORA_SERVICE_STOP_TIMEOUT ${PELLORA_SERVICE_STOP_TIMEOUT})
    set(out \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}\")
    message(STATUS \"Installing: \${out}\")
    configure_file(\"${template}\" \"\${out}\" @ONLY FILE_PERMISSIONS ${permissions})
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${out}\")
  " COMPONENT agent)
endfunction()

if(TARGET pellora-agent)
  install(TARGETS pellora-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT agent)
endif()
pellora_install_configured(${pkg_src}/pellora-agent-service.in ${pkg_libexec}/pellora-agent-service
  "OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE")
install(FILES ${pkg_src}/agent.env DESTINATION ${CMAKE_INSTALL_DATADIR}/pellora-agent COMPONENT agent)
install(FILES ${pkg_src}/pellora-agent.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT agent)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/pellora-agent COMPONENT agent)
if(NOT APPLE)
  pellora_install_configured(${pkg_src}/pellora-agent.service.in lib/systemd/system/pellora-agent.service
    "OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ")
endif()

# The macOS property lists are written on every platform, so that the tests parse them here.
configure_file(${pkg_src}/macos/Info.plist.in ${pkg_out}/Info.plist @ONLY)
configure_file(${pkg_src}/macos/launch-agent.plist.in ${pkg_out}/${PELLORA_LAUNCHD_LABEL}.plist @ONLY)

if(APPLE AND TARGET pellora-agent)
  # Pellora Agent.app: the same executable at Contents/MacOS, which makes it run as the desktop
  # app (log file, desktop state, launchd job removal on quit).
  set(app "${CMAKE_BINARY_DIR}/Pellora Agent.app")
  add_custom_command(
    OUTPUT "${app}/Contents/MacOS/pellora-agent"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${app}/Contents/MacOS" "${app}/Contents/Resources"
    COMMAND ${CMAKE_COMMAND} -E copy ${pkg_out}/Info.plist "${app}/Contents/Info.plist"
    COMMAND ${CMAKE_COMMAND} -E copy ${pkg_out}/${PELLORA_LAUNCHD_LABEL}.plist "${app}/Contents/Resources/"
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:pellora-agent> "${app}/Contents/MacOS/pellora-agent"
    DEPENDS pellora-agent ${pkg_out}/Info.plist ${pkg_out}/${PELLORA_LAUNCHD_LABEL}.plist
    VERBATIM)
  add_custom_target(pellora_app ALL DEPENDS "${app}/Contents/MacOS/pellora-agent")
  install(DIRECTORY "${app}" DESTINATION . USE_SOURCE_PERMISSIONS COMPONENT agent)
  install(FILES ${pkg_out}/${PELLORA_LAUNCHD_LABEL}.plist DESTINATION ${CMAKE_INSTALL_DATADIR}/pellora-agent
          COMPONENT agent)
endif()

# The .deb (./dev package): version and dependencies from the build, an engine recommended.
set(CPACK_PACKAGE_NAME pellora-agent)
set(CPACK_PACKAGE_VERSION ${PELLORA_VERSION})
set(CPACK_PACKAGE_VENDOR Pellora)
set(CPACK_PACKAGE_CONTACT "Pellora <support@pellora.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Runner agent of the Pellora workflow-automation service")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};agent;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "docker.io | podman")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${pkg_src}/debian/postinst ${pkg_src}/debian/prerm ${pkg_src}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(PELLORA_BUILD_TESTS AND TARGET pellora-agent AND TARGET pellora-devcp AND NOT APPLE)
  add_subdirectory(tests/package)
endif()
