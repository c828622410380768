target_link_libraries(fuzz_ha_reply PRIVATE kv::homeassistant)
