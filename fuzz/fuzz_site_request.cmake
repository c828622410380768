# Built from the request-side sources of the site only (and the page frame its refusals come
# in): no server, no coroutines.
target_sources(fuzz_site_request PRIVATE ${CMAKE_SOURCE_DIR}/src/httpd/text.cpp
                                         ${CMAKE_SOURCE_DIR}/src/httpd/pages.cpp
                                         ${CMAKE_SOURCE_DIR}/src/httpd/http.cpp
                                         ${CMAKE_SOURCE_DIR}/src/httpd/basic_auth.cpp
                                         ${CMAKE_SOURCE_DIR}/src/httpd/request_checks.cpp
                                         ${CMAKE_SOURCE_DIR}/src/httpd/form_reader.cpp)
target_include_directories(fuzz_site_request PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(fuzz_site_request PRIVATE kv::config kv::mounts kv::util PkgConfig::ARGON2 fmt::fmt)
