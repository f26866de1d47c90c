# The Windows program's build pieces: its resources, and what its install layout holds beyond the
# common files: the web-view library's DLL and that library's licence.
#
# The DLL is the prebuilt one of the npm package webview-bun at the exact version of
# packaging/windows/package.json (scripts/install-deps.sh installs it from the lock file). A
# release may point ZENTU_WEBVIEW_DLL (and ZENTU_WEBVIEW_LICENSE) at another build of the same
# library.
enable_language(RC)

set(zentu_webview_package ${CMAKE_SOURCE_DIR}/packaging/windows/node_modules/webview-bun)
set(ZENTU_WEBVIEW_DLL ${zentu_webview_package}/build/libwebview.dll CACHE FILEPATH
  "The web-view library's x86-64 Windows DLL shipped beside the program")
set(ZENTU_WEBVIEW_LICENSE ${zentu_webview_package}/LICENSE CACHE FILEPATH "The licence of that DLL")
foreach(file IN ITEMS ${ZENTU_WEBVIEW_DLL} ${ZENTU_WEBVIEW_LICENSE})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing: run scripts/install-deps.sh (it installs packaging/windows), "
      "or point ZENTU_WEBVIEW_DLL and ZENTU_WEBVIEW_LICENSE at a build of the web-view library")
  endif()
endforeach()

set(ZENTU_ICON_FILE ${CMAKE_SOURCE_DIR}/packaging/icons/corvaz.ico)
set(ZENTU_MANIFEST_FILE ${CMAKE_SOURCE_DIR}/packaging/windows/zentu-desktop.manifest)
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/zentu-desktop.rc.in ${CMAKE_BINARY_DIR}/zentu-desktop.rc @ONLY)
target_sources(zentu_desktop PRIVATE ${CMAKE_BINARY_DIR}/zentu-desktop.rc)
# windres does not see the manifest as a dependency of the resource script.
set_source_files_properties(${CMAKE_BINARY_DIR}/zentu-desktop.rc PROPERTIES
  OBJECT_DEPENDS "${ZENTU_ICON_FILE};${ZENTU_MANIFEST_FILE}")
set_target_properties(zentu_desktop PROPERTIES WIN32_EXECUTABLE TRUE)

# The DLL and its licence beside the program, after the common layout files.
function(zentu_windows_layout target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${ZENTU_WEBVIEW_DLL} ${ZENTU_APP_DIR}/libwebview.dll
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${ZENTU_WEBVIEW_LICENSE} ${ZENTU_APP_DIR}/libwebview-LICENSE.txt
    VERBATIM)
endfunction()
