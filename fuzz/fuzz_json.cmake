target_link_libraries(fuzz_json PRIVATE kv::json kv::config)
