target_link_libraries(fuzz_storage_names PRIVATE kv::autoradio kv::fsops)
