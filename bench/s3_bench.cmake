# The object-storage client's upload, download and listing beside the curl CLI, against s3rver.
add_executable(s3_bench s3_bench.cc)
target_include_directories(s3_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(s3_bench PRIVATE platform_s3 platform_s3_s3test OpenSSL::Crypto)
