# One static library per folder of src/, named pelmora_<folder>. Each lists the folders it
# builds on, and nothing else: a call that runs against that order (common calling into
# terminals, say) is left unresolved at link time instead of growing a hidden cycle.
#
#   common  <-  http, programs  <-  access, terminals, personalisation  <-  remote
#           <-  backup, files  <-  app

set(PELMORA_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/../src)
cmake_path(NORMAL_PATH PELMORA_SOURCE_ROOT)

# pelmora_folder(<folder> [USES folder...] [LIBRARIES target...])
function(pelmora_folder folder)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "USES;LIBRARIES")
  file(GLOB sources CONFIGURE_DEPENDS ${PELMORA_SOURCE_ROOT}/${folder}/*.cpp)
  list(REMOVE_ITEM sources ${PELMORA_SOURCE_ROOT}/app/main.cpp)
  add_library(pelmora_${folder} STATIC ${sources})
  list(TRANSFORM arg_USES PREPEND pelmora_)
  target_link_libraries(pelmora_${folder} PUBLIC ${arg_USES} ${arg_LIBRARIES})
  if(NOT folder STREQUAL "common")
    target_precompile_headers(pelmora_${folder} REUSE_FROM pelmora_common)
  endif()
endfunction()

find_package(PkgConfig REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(LIBCRYPT REQUIRED IMPORTED_TARGET libcrypt)
pkg_check_modules(LIBQRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)

pelmora_folder(common LIBRARIES
  Boost::url Threads::Threads OpenSSL::SSL OpenSSL::Crypto spdlog::spdlog nlohmann_json::nlohmann_json)
target_include_directories(pelmora_common PUBLIC ${PELMORA_SOURCE_ROOT})
target_compile_definitions(pelmora_common PUBLIC BOOST_ASIO_NO_DEPRECATED SPDLOG_FMT_EXTERNAL)
target_precompile_headers(pelmora_common PUBLIC
  <boost/asio.hpp> <boost/beast.hpp> <nlohmann/json.hpp> <spdlog/spdlog.h>
  <string> <vector> <filesystem> <optional> <functional>)

pelmora_folder(http USES common LIBRARIES ZLIB::ZLIB)
pelmora_folder(programs USES common)
pelmora_folder(access USES http programs common LIBRARIES PkgConfig::LIBCRYPT PkgConfig::LIBQRENCODE)
pelmora_folder(terminals USES http programs common)
pelmora_folder(personalisation USES http programs common LIBRARIES ${CMAKE_DL_LIBS})
# libcurl's header only: the library is opened on the first image download (image_download.cpp).
target_include_directories(pelmora_personalisation PRIVATE ${CURL_INCLUDE_DIRS})
pelmora_folder(remote USES terminals http programs common LIBRARIES PkgConfig::LIBSSH PkgConfig::LIBARCHIVE)
pelmora_folder(backup USES remote access http programs common)
pelmora_folder(files USES remote terminals http programs common)
pelmora_folder(app USES files backup remote personalisation terminals access http programs common)
