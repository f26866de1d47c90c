# Adds two drives to the tests' Wine prefix before any Windows test runs: T: a fixed disk (a
# folder of the build tree), N: the same kind of folder registered as a network drive. Wine reads
# its drive list when the wine server starts, so the server is stopped afterwards; the next test
# program starts a fresh one. The prefix also gets Wine's null display driver, so that windows
# (the web-view host's, the program's message box) exist without an X display.
#   cmake -DWINE=<wine64 loader> -DWINESERVER=<wineserver> -DPREFIX=<prefix> -DDRIVES=<folder> -P wine_drives.cmake
foreach(var WINE WINESERVER PREFIX DRIVES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
set(ENV{WINEPREFIX} ${PREFIX})
set(ENV{WINEDEBUG} -all)
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
if(NOT EXISTS ${PREFIX}/dosdevices)
  # A prefix of its own on first use (the build normally made it already).
  execute_process(COMMAND ${WINE} wineboot --init RESULT_VARIABLE rc)
  execute_process(COMMAND ${WINESERVER} -w)
endif()
foreach(letter t n)
  file(MAKE_DIRECTORY ${DRIVES}/${letter})
  file(REMOVE ${PREFIX}/dosdevices/${letter}:)
  file(CREATE_LINK ${DRIVES}/${letter} ${PREFIX}/dosdevices/${letter}: SYMBOLIC)
endforeach()
execute_process(COMMAND ${WINE} reg add "HKLM\\Software\\Wine\\Drives" /v n: /d network /f
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not register N: as a network drive (reg add: ${rc})")
endif()
execute_process(COMMAND ${WINE} reg add "HKCU\\Software\\Wine\\Drivers" /v Graphics /d null /f
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not choose Wine's null display driver (reg add: ${rc})")
endif()
execute_process(COMMAND ${WINESERVER} -k)
execute_process(COMMAND ${WINESERVER} -w)
