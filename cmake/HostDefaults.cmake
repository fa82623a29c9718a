# Where the library looks for its servers until QOVA_SDK_Set_Host_Config says otherwise. Script
# applications cannot make that call. No name under .invalid resolves, so these defaults reach nobody.

set(PELX_REALM "" CACHE STRING "The deployment's name or, with a point in it, its whole domain")
set(PELX_STANDALONE_MASTERS "" CACHE STRING "Up to ten masters named outright: region=host;region=host")
option(PELX_GATEWAY_FROM_CONFIG "Name the gateway by the realm and masters above" OFF)
set(PELX_HOST_SUFFIX_NORMAL ".pelx.invalid" CACHE STRING "Ends a host name that neither other suffix ends")
set(PELX_HOST_SUFFIX_MASTER ".pelx-master.invalid" CACHE STRING "Ends the client and device masters' names")
set(PELX_HOST_SUFFIX_CN ".pelx-cn.invalid" CACHE STRING "Ends every host name of the region cn")

set(PELX_STANDALONE_MASTER_ROWS "")
foreach(master IN LISTS PELX_STANDALONE_MASTERS)
    if(NOT master MATCHES "^([^=]+)=([^=]+)$")
        message(FATAL_ERROR "PELX_STANDALONE_MASTERS: '${master}' is not region=host")
    endif()
    string(APPEND PELX_STANDALONE_MASTER_ROWS "{\"${CMAKE_MATCH_1}\", \"${CMAKE_MATCH_2}\"}, ")
endforeach()

configure_file(${PROJECT_SOURCE_DIR}/Src/QOVAGlobal/host_defaults.h.in
               ${PROJECT_BINARY_DIR}/generated/host_defaults.h @ONLY)
