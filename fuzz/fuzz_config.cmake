target_sources(fuzz_config PRIVATE ${CMAKE_SOURCE_DIR}/src/httpd/form_reader.cpp)
target_link_libraries(fuzz_config PRIVATE kv::config kv::records)
