# The wallet broadcast's JSON-RPC endpoint per build environment: settings of the build, given
# only to the one source file that reads them.
set(ZENTU_RPC_DEV "https://api.devnet.solana.com" CACHE STRING "JSON-RPC endpoint of dev builds (developer network)")
set(ZENTU_RPC_STAGE "https://api.mainnet-beta.solana.com" CACHE STRING "JSON-RPC endpoint of stage builds (main network)")
set(ZENTU_RPC_PROD "https://api.mainnet-beta.solana.com" CACHE STRING "JSON-RPC endpoint of prod builds (main network)")
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/core/wallet/rpc.cpp TARGET_DIRECTORY zentu_core APPEND PROPERTY
  COMPILE_DEFINITIONS
  "ZENTU_RPC_DEV=\"${ZENTU_RPC_DEV}\""
  "ZENTU_RPC_STAGE=\"${ZENTU_RPC_STAGE}\""
  "ZENTU_RPC_PROD=\"${ZENTU_RPC_PROD}\"")
