# The direct peers: Debian's libwebp archive as it is (the library's copy
# has its names changed, so the two never meet) and stb_image compiled here.
target_link_libraries(image_bench PRIVATE /usr/lib/x86_64-linux-gnu/libwebp.a)
target_compile_definitions(image_bench PRIVATE NUVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
