# Fails when PROGRAM imports a DLL other than Windows' own: the MinGW runtime (libstdc++,
# libgcc, winpthread) and the libraries must all be linked in.
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE dump COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${dump}")
list(TRANSFORM imports REPLACE "DLL Name: " "")
if(NOT imports)
  message(FATAL_ERROR "no imports found in ${PROGRAM}")
endif()
set(foreign ${imports})
list(FILTER foreign INCLUDE REGEX "^[Ll][Ii][Bb]|protobuf|curl|crypto|ssl|gtest")
if(foreign)
  message(FATAL_ERROR "${PROGRAM} needs DLLs that Windows does not have: ${foreign}")
endif()
message(STATUS "imports: ${imports}")
