# The HTTP library (cpp-httplib), built here from Debian's source package,
# which scripts/install-deps fetches, checks against pinned digests, unpacks
# and patches (debian/patches, in series order) into build/deps/cpp-httplib.
#
# Built as one static library, like Debian's compiled form of it (split.py
# turns the single header into a header and a source), but:
#  - with this build's flags, so the sanitizer builds instrument it too
#    (ThreadSanitizer sees the library's threads and locks);
#  - without TLS, zlib or brotli: the library serves and fetches plain http
#    only (https goes through libcurl), and no route sends or accepts
#    compressed bodies. Debian's build initialised OpenSSL in a static
#    constructor at every start of the program.
#
# The HTTP facade overrides the library's private per-connection virtual
# (Server::process_and_close_socket) and its socket stream interface: any
# other release may change them without notice, so exactly this one is built.
set(KAVO_HTTPLIB_VERSION 0.11.4)
set(KAVO_HTTPLIB_DEBIAN_VERSION ${KAVO_HTTPLIB_VERSION}+ds-1+deb12u1)
set(KAVO_HTTPLIB_SOURCE_DIR ${CMAKE_SOURCE_DIR}/build/deps/cpp-httplib)

set(httplib_stamp ${KAVO_HTTPLIB_SOURCE_DIR}/.unpacked)
set(httplib_header ${KAVO_HTTPLIB_SOURCE_DIR}/httplib.h)
set(httplib_unpacked "")
set(httplib_header_version "")
if(EXISTS ${httplib_stamp})
  file(STRINGS ${httplib_stamp} httplib_unpacked LIMIT_COUNT 1)
endif()
if(EXISTS ${httplib_header})
  file(STRINGS ${httplib_header} httplib_version_line REGEX "^#define CPPHTTPLIB_VERSION \"[^\"]*\"" LIMIT_COUNT 1)
  string(REGEX REPLACE ".*\"([^\"]*)\".*" "\\1" httplib_header_version "${httplib_version_line}")
endif()
if(NOT httplib_unpacked STREQUAL KAVO_HTTPLIB_DEBIAN_VERSION
   OR NOT httplib_header_version VERSION_EQUAL KAVO_HTTPLIB_VERSION)
  message(FATAL_ERROR
    "cpp-httplib ${KAVO_HTTPLIB_VERSION} (Debian source ${KAVO_HTTPLIB_DEBIAN_VERSION}) is required "
    "in ${KAVO_HTTPLIB_SOURCE_DIR}; found source package '${httplib_unpacked}', header version "
    "'${httplib_header_version}'. Run ./scripts/install-deps to fetch and unpack it. The HTTP facade "
    "overrides private members of this exact release: to move to another one, port "
    "core/facade/httpapi/conn.h and change both this file and scripts/install-deps.")
endif()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(httplib_out ${CMAKE_BINARY_DIR}/httplib)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${httplib_header} ${httplib_stamp})
if(NOT EXISTS ${httplib_out}/httplib.cc OR ${httplib_header} IS_NEWER_THAN ${httplib_out}/httplib.cc)
  file(REMOVE_RECURSE ${httplib_out})
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${KAVO_HTTPLIB_SOURCE_DIR}/split.py --out ${httplib_out}
    RESULT_VARIABLE httplib_split_result OUTPUT_QUIET)
  if(NOT httplib_split_result EQUAL 0 OR NOT EXISTS ${httplib_out}/httplib.cc)
    message(FATAL_ERROR "cpp-httplib: split.py failed (${httplib_split_result})")
  endif()
endif()

add_library(kavo_httplib STATIC ${httplib_out}/httplib.cc)
# SYSTEM: the library's own warnings are not ours to fix.
target_include_directories(kavo_httplib SYSTEM PUBLIC ${httplib_out})
# Debian builds it with poll() in place of select(); no other option.
target_compile_definitions(kavo_httplib PRIVATE CPPHTTPLIB_USE_POLL)
target_compile_options(kavo_httplib PRIVATE -w)
target_link_libraries(kavo_httplib PUBLIC Threads::Threads)
