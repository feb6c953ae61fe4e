# The server's code as one static library per source folder, so that each folder builds and is
# tested on its own. The main build and the fuzz build (fuzz/) both take them from here. Each
# library names the libraries whose headers it includes.
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH cfs_source_root)

# What every target of the project is compiled with, and so everything that links one of the
# libraries: the warnings, and on 32-bit targets (i686, armhf, armel) a 64-bit off_t and time_t,
# without which a run log past 2 GiB could not be opened and the clock would stop in 2038.
add_library(cfs_build_options INTERFACE)
target_compile_options(cfs_build_options INTERFACE -Wall -Wextra -Wpedantic)
target_compile_definitions(cfs_build_options INTERFACE _FILE_OFFSET_BITS=64 _TIME_BITS=64)

# Asio, for the socket side only. Asio picks aligned_alloc or operator new for its handler memory
# by whether the C++ library's configuration was read before its own, which differs from file to
# file with the order of the includes; the one choice for all keeps every block freed the way it
# was allocated. A cross build is shown Asio's headers alone (CFS_ASIO_INCLUDE), never the host's
# C library headers.
add_library(cfs_asio INTERFACE)
target_compile_definitions(cfs_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
  ASIO_DISABLE_STD_ALIGNED_ALLOC)
if(CFS_ASIO_INCLUDE)
  target_include_directories(cfs_asio SYSTEM INTERFACE ${CFS_ASIO_INCLUDE})
endif()

function(cfs_library name folder)
  file(GLOB sources CONFIGURE_DEPENDS
    ${cfs_source_root}/src/${folder}/*.cpp ${cfs_source_root}/src/${folder}/*.hpp)
  # Only the socket side speaks to Asio: the protocol, the status and the pages are pure code.
  # A native build finds Asio's headers on the system's path anyway, so the rule is checked here.
  if(NOT folder STREQUAL "server")
    foreach(source IN LISTS sources)
      file(STRINGS ${source} asio_includes REGEX "^#include [<\"]asio")
      if(asio_includes)
        message(FATAL_ERROR "${source} includes Asio, which only src/server may use")
      endif()
    endforeach()
  endif()
  add_library(${name} STATIC ${sources})
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX)
  target_include_directories(${name} PUBLIC ${cfs_source_root}/src)
  target_link_libraries(${name} PUBLIC cfs_build_options ${ARGN})
endfunction()

cfs_library(cfs_common common)
cfs_library(cfs_status status cfs_common)
cfs_library(cfs_http http cfs_common)
cfs_library(cfs_server server cfs_asio cfs_http cfs_common Threads::Threads)
cfs_library(cfs_web web cfs_status cfs_http cfs_common)
# The command line fills the App record of the status folder.
cfs_library(cfs_cli cli cfs_status cfs_common)
