target_link_libraries(fuzz_push PRIVATE kv::push kv::nextcloud)
