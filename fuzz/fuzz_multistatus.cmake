# Built from the reader's own sources (no libcurl or walks needed).
target_sources(fuzz_multistatus PRIVATE ${CMAKE_SOURCE_DIR}/src/nextcloud/multistatus.cpp
                                        ${CMAKE_SOURCE_DIR}/src/event/text.cpp
                                        ${CMAKE_SOURCE_DIR}/src/util/unicode.cpp)
target_include_directories(fuzz_multistatus PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(fuzz_multistatus PRIVATE fmt::fmt PkgConfig::EXPAT PkgConfig::ICU)
