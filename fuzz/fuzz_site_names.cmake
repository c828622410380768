# The name helpers of the site's Nextcloud pages alone.
target_sources(fuzz_site_names PRIVATE ${CMAKE_SOURCE_DIR}/src/httpd/nc_names.cpp)
target_include_directories(fuzz_site_names PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(fuzz_site_names PRIVATE kv::event kv::json kv::util Boost::url fmt::fmt)
