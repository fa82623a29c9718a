# pelx_module(<name> SOURCES <folder>... INCLUDES <folder>... PRIVATE_INCLUDES <folder>... USES <target>...)
#
# One module of the library. It sees the public headers, its own folders and the INCLUDES of the
# modules that it USES, and nothing else, so an include that points upwards does not compile.
function(pelx_module name)
    cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDES;PRIVATE_INCLUDES;USES" ${ARGN})
    list(TRANSFORM ARG_SOURCES APPEND /*.cpp)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_SOURCES})
    if(NOT sources) # a module whose first file is yet to come
        return()
    endif()

    add_library(${name} OBJECT ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/Include ${ARG_INCLUDES})
    target_include_directories(${name} PRIVATE ${ARG_PRIVATE_INCLUDES})
    target_link_libraries(${name} PUBLIC ${ARG_USES})
    # The target's threads have small stacks, hence the limit on frames.
    target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti -fno-semantic-interposition
                                           -fstack-protector-strong -Wframe-larger-than=32768)
    set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    set_property(GLOBAL APPEND PROPERTY PELX_MODULES ${name})
endfunction()
