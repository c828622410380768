target_link_libraries(fuzz_config PRIVATE kv::config)
