target_link_libraries(fuzz_update_version PRIVATE kv::update)
