# Built from the parser's own sources: it needs no library that links in the whole service.
target_sources(fuzz_mounts PRIVATE ${CMAKE_SOURCE_DIR}/src/mounts/mount_table.cpp
                                   ${CMAKE_SOURCE_DIR}/src/util/read_file.cpp
                                   ${CMAKE_SOURCE_DIR}/src/util/unicode.cpp)
target_include_directories(fuzz_mounts PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(fuzz_mounts PRIVATE kv::json PkgConfig::ICU)
