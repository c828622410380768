target_link_libraries(fuzz_ipc PRIVATE kv::ipc)
