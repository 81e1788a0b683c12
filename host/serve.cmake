# `torq-webapi serve` and its child side `run-request`, included by this
# folder's CMakeLists.txt.
find_package(PkgConfig REQUIRED)
# Debian's cpp-httplib is a compiled library; its header must see the same
# feature macros as the library was built with, which pkg-config gives.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# What `torq-webapi` itself needs of serving: the child side of a request
# and the serve options, without any HTTP code, so that it starts fast.
add_library(torq_serve_child STATIC
  serve_args.cc
  serve_child.cc
  serve_request.cc)
target_include_directories(torq_serve_child PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(torq_serve_child
  PUBLIC torq_host torq_common jsoncpp_lib PRIVATE Threads::Threads torq_warnings)
target_link_libraries(torq-webapi PRIVATE torq_serve_child)

add_library(torq_serve STATIC
  serve.cc
  serve_http.cc
  serve_user.cc
  token.cc)
target_include_directories(torq_serve PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(torq_serve
  PUBLIC torq_serve_child torq_host torq_common jsoncpp_lib
  PRIVATE torq_panel kel_taskstore PkgConfig::HTTPLIB Threads::Threads torq_warnings)

add_executable(torq-webapi-serve torq_webapi_serve_main.cc)
target_link_libraries(torq-webapi-serve PRIVATE torq_serve torq_warnings)
# `torq-webapi serve` starts it, and it starts `torq-webapi` for each request.
add_dependencies(torq-webapi torq-webapi-serve)

# A module that answers, crashes or hangs on demand, in a directory of its own.
set(serve_test_module_dir ${CMAKE_CURRENT_BINARY_DIR}/serve_test_modules)
add_library(torq_serve_test_module MODULE serve_testdata/serve_test_module.cc)
set_target_properties(torq_serve_test_module PROPERTIES
  OUTPUT_NAME serve_test PREFIX "" SUFFIX ".so" LIBRARY_OUTPUT_DIRECTORY ${serve_test_module_dir})
target_link_libraries(torq_serve_test_module PRIVATE torq_host_api torq_warnings)

torq_add_test(serve_unit_test SOURCES serve_args_test.cc serve_http_test.cc serve_user_test.cc token_test.cc
  LIBS torq_serve PkgConfig::HTTPLIB)

torq_add_test(serve_test SOURCES serve_test.cc
  LIBS torq_serve_process torq_e2e_support torq_serve kel_taskstore torq_testsupport jsoncpp_lib PkgConfig::HTTPLIB Threads::Threads
  LABELS e2e)
target_compile_definitions(serve_test PRIVATE
  TORQ_WEBAPI_BIN="$<TARGET_FILE:torq-webapi>"
  TORQ_BACKGROUND_MODULE="$<TARGET_FILE:torq_background_module>"
  TORQ_SERVE_TEST_MODULE="$<TARGET_FILE:torq_serve_test_module>")
add_dependencies(serve_test torq-webapi torq_background_module torq_serve_test_module)
