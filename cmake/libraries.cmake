# The server's code as one static library per source folder, so that each folder builds and is
# tested on its own. The main build and the fuzz build (fuzz/) both take them from here. Each
# library names the libraries whose headers it includes.
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH cfs_source_root)

function(cfs_library name folder)
  file(GLOB sources CONFIGURE_DEPENDS
    ${cfs_source_root}/src/${folder}/*.cpp ${cfs_source_root}/src/${folder}/*.hpp)
  add_library(${name} STATIC ${sources})
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX)
  target_include_directories(${name} PUBLIC ${cfs_source_root}/src)
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

cfs_library(cfs_common common)
cfs_library(cfs_status status cfs_common)
cfs_library(cfs_http http cfs_common)
cfs_library(cfs_server server cfs_http cfs_common Threads::Threads)
# Asio picks aligned_alloc or operator new for its handler memory by whether the C++ library's
# configuration was read before its own, which differs from file to file with the order of the
# includes; the one choice for all keeps every block freed the way it was allocated.
target_compile_definitions(cfs_server PUBLIC ASIO_STANDALONE ASIO_NO_DEPRECATED
  ASIO_DISABLE_STD_ALIGNED_ALLOC)
cfs_library(cfs_web web cfs_status cfs_http cfs_common)
# The command line fills the App record of the status folder.
cfs_library(cfs_cli cli cfs_status cfs_common)
