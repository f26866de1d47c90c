# Self-update build settings: the manifest signing key and the update server of each build
# environment. The defaults trust no key (every manifest fails verification and the check ends
# cleanly) and name no server; a release build sets all four.
set(ZENTU_MANIFEST_PUBKEY "" CACHE STRING
  "Ed25519 public key that signs the update manifests: 44 characters of standard base64 (empty: no manifest verifies)")
set(ZENTU_UPDATE_URL_DEV "" CACHE STRING "Update channel base URL of the dev environment (https, no trailing /)")
set(ZENTU_UPDATE_URL_STAGE "" CACHE STRING "Update channel base URL of the stage environment (https, no trailing /)")
set(ZENTU_UPDATE_URL_PROD "" CACHE STRING "Update channel base URL of the prod environment (https, no trailing /)")
set(ZENTU_WIN_PUBLISHER_EKU "" CACHE STRING
  "Windows: dotted OID of the enhanced key usage of the maker's code-signing certificate (empty: publisher rule off)")

# Named from this file's own place, so that a small project that includes it (the release-settings
# test) compiles the same file with the same values.
cmake_path(SET ZENTU_UPDATER_SETTINGS_SOURCE NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/../src/core/updater/settings.cpp")
# In the program the file belongs to zentu_core, whose folder holds its properties.
set(zentu_settings_scope "")
if(TARGET zentu_core)
  set(zentu_settings_scope TARGET_DIRECTORY zentu_core)
endif()
set_source_files_properties(${ZENTU_UPDATER_SETTINGS_SOURCE} ${zentu_settings_scope} PROPERTIES COMPILE_DEFINITIONS
  "ZENTU_MANIFEST_PUBKEY=\"${ZENTU_MANIFEST_PUBKEY}\";ZENTU_UPDATE_URL_DEV=\"${ZENTU_UPDATE_URL_DEV}\";ZENTU_UPDATE_URL_STAGE=\"${ZENTU_UPDATE_URL_STAGE}\";ZENTU_UPDATE_URL_PROD=\"${ZENTU_UPDATE_URL_PROD}\";ZENTU_WIN_PUBLISHER_EKU=\"${ZENTU_WIN_PUBLISHER_EKU}\"")

# A key that is set must be one Ed25519 public key in standard base64: 32 bytes are 43 characters
# and one "=", and the last character before it carries two padding bits that must be zero.
# Anything else would silently trust nothing. (CMake's expressions have no {n} counts, so the
# length is tested apart.)
if(NOT ZENTU_MANIFEST_PUBKEY STREQUAL "")
  string(LENGTH "${ZENTU_MANIFEST_PUBKEY}" zentu_pubkey_length)
  if(NOT zentu_pubkey_length EQUAL 44 OR NOT ZENTU_MANIFEST_PUBKEY MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
    message(FATAL_ERROR "ZENTU_MANIFEST_PUBKEY must be 44 characters of standard base64 (a 32-byte Ed25519 public key)")
  endif()
endif()
